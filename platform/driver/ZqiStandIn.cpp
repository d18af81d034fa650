// Stand-in driver interface library: the simulated driver, its calls and the
// control surface of ZqiStandIn.h.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "ZqiInternal.h"

// Answers each driver library call from one in-memory state, so callers run without a real driver.
// A zqi_ call first goes through Begin, which logs it and takes the oldest answer programmed for
// that name; if there is one it decides the result, otherwise a Sim function answers from the
// state. The ZqiStandIn functions at the end change that state, queue answers and read the log.
// Everything in State is reached under one non-recursive lock, so helpers that take it must run
// before or after a locked block, never inside it.
struct zqi_handle_ops_s {
    uint64_t serial;
};

namespace {

using ZqiStandIn::Call;
using ZqiStandIn::Hook;

const char kNoError[] = "no error";
const char kNotAvailable[] = "driver not available";
const int kBadRequest = -22;
const int kNoRoom = -28;
const int kNoDriver = -19;

// Bytes of each scan counter added after every read.
const uint64_t kScanStep[ZQA_SCAN_COUNTERS] = {20, 2, 16, 1, 0, 0, 65536, 32768, 0, 0};
const uint64_t kScanStart[ZQA_SCAN_COUNTERS] = {1000, 100, 800, 10, 0, 0, 1u << 20, 1u << 19, 0, 0};

// The simulated driver and what tests programmed. Guarded by Mutex().
struct State {
    bool available = true;
    bool open_fails = false;
    // Keeps the text of the last failure: a later successful call does not clear it, only another
    // Fail, SetErrorText or a reset replaces it.
    std::string error_text = kNoError;
    std::vector<Call> calls;
    // Programmed answers by call name, oldest first; Begin takes from the front and OnNext adds at
    // the back.
    std::map<std::string, std::deque<Hook>> hooks;
    bool host_conntrack = true;
    std::vector<zqa_conntrack_entry_s> udp, tcp;
    std::string blacklist;
    uint32_t blacklist_addrs = 0;
    std::string profile;
    uint32_t variables[ZqiSim::kVariableCount] = {};
    uint64_t scan[ZQA_SCAN_COUNTERS] = {};
    uint64_t stats_reads = 0;
    // A trace level belongs to the handle it was set on, and FireTrace looks only at the level of
    // the handle that installed the handler.
    std::map<uint64_t, int> levels;  // by handle serial
    int last_level = 0;
    zqi_trace_handler_fn handler = nullptr;
    // Serial 0 stands for a null handle or for no handler yet; real handles start at 1, so the two
    // cannot be confused.
    uint64_t handler_handle = 0;
    std::set<uint64_t> open;  // serials of the handles not yet closed
    uint64_t next_serial = 1;
};

// These two live outside State, so Reset leaves them as they are and they are read without the
// lock.
std::atomic<int> g_profilerRegistrations{0};
std::atomic<bool> g_profilerHooksOwn{false};

// The process's one lock of the simulation; never destroyed, so calls made
// while the process exits stay safe.
std::mutex& Mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

void SetDefaults(State& s);

// The simulation state, set to the defaults on first use; the caller holds
// Mutex().
State& S() {
    // The state is allocated once and never freed, like the mutex. The initializer calls
    // SetDefaults directly because the caller already holds the lock.
    static State* state = [] {
        State* s = new State;
        SetDefaults(*s);
        return s;
    }();
    return *state;
}

// The blob the default profile answers with: a small binary record set.
std::string DefaultProfileBlob() {
    static const unsigned char blob[] = {
        'Z', 'T', 'P', 'F', 1,    0,    0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0, 0,
        2,   0,   0,   0,   0xe8, 0x03, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0x05, 0,    0, 0, 0, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(blob), sizeof blob);
}

// Puts every simulated table back to its default; the caller holds Mutex().
void SetDefaults(State& s) {
    // Assigning a fresh State first also drops the log, queued answers, trace handler, levels,
    // open serials and next serial. Reset has to save the last two before it calls this.
    s = State();
    static const unsigned char addrs[] = {192, 0, 2, 1, 198, 51, 100, 7, 203, 0, 113, 9};
    s.blacklist.assign(reinterpret_cast<const char*>(addrs), sizeof addrs);
    s.blacklist_addrs = 3;
    s.profile = DefaultProfileBlob();
    // Each variable starts at ten times its id, so a value read back shows which id it came from:
    // variable 5 holds 50. Variable 62 is the exception and starts at 1 instead of 620.
    for (uint32_t id = 0; id < ZqiSim::kVariableCount; ++id) s.variables[id] = id * 10;
    s.variables[62] = 1;
    std::copy(std::begin(kScanStart), std::end(kScanStart), s.scan);
}

// Sets the driver's last error text and returns rc.
int Fail(int rc, const char* text) {
    // Takes the lock itself, so a caller must not hold it: the mutex is not recursive and the
    // thread would block on itself. That is why the Sim functions make their Fail calls outside
    // their locked blocks.
    std::lock_guard<std::mutex> lock(Mutex());
    S().error_text = text;
    return rc;
}

// True while the simulated driver is available; its queries fail otherwise.
bool Available() {
    // The lock is released again on return, so the answer is a snapshot; another thread may switch
    // availability before the caller goes on.
    std::lock_guard<std::mutex> lock(Mutex());
    return S().available;
}

std::string Bytes(const void* p, size_t n) {
    // A null pointer gives an empty string whatever n is, so calls made with null records can
    // still be logged.
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

uint64_t Serial(const zqi_handle_ops_s* handle) { return handle ? handle->serial : 0; }

using EntryTable = std::vector<zqa_conntrack_entry_s>;

// Runs `use` on the simulated table of `protocol` (6 or 17): the one a test
// set, under Mutex() and without copying it, or the host's sockets of that
// protocol as read now. `use` must not take Mutex().
template <class Use>
void WithConnTable(uint8_t protocol, Use use) {
    {
        std::lock_guard<std::mutex> lock(Mutex());
        if (!S().host_conntrack) {
            use(protocol == 17 ? S().udp : S().tcp);
            return;
        }
    }
    // Reached only after the block above has released the lock, so reading the host's sockets does
    // not hold up other calls. The temporary table lives until use returns.
    use(ZqiSim::HostSockets(protocol));
}

// Runs `use` on both simulated tables (UDP, TCP) as they stand at one time:
// a test's under Mutex() and without copying them, or the host's sockets as
// read now. `use` must not take Mutex().
template <class Use>
void WithConnTables(Use use) {
    {
        std::lock_guard<std::mutex> lock(Mutex());
        if (!S().host_conntrack) {
            use(S().udp, S().tcp);
            return;
        }
    }
    use(ZqiSim::HostSockets(17), ZqiSim::HostSockets(6));
}

// ---- the simulated answers

bool StatsLayoutOk(const zqa_stats_v2_s* s) {
    // The caller must have filled in the layout words and pointed each section into this same
    // record. FillCounters writes through those pointers, so a record copied from another one,
    // with pointers still aimed at the old copy, is refused here rather than written through.
    static const uint32_t words[6] = {12, 6, 0, 6431, 1, 64};
    const uint8_t* base = reinterpret_cast<const uint8_t*>(s);
    return std::memcmp(s->desc_word, words, sizeof words) == 0 && s->layout_id == 275 &&
           s->layout_sections == 30 && s->layout_revision == 1 && s->layout_width == 32 &&
           s->section[0] == base + ZQA_STATS_SECTION1_OFFSET &&
           s->section[1] == base + ZQA_STATS_SECTION2_OFFSET &&
           s->section[2] == base + ZQA_STATS_SECTION3_OFFSET;
}

// Fills a section's 64-bit counters through the record's own section address.
void FillCounters(uint8_t* section, size_t bytes, uint64_t reads, uint64_t which) {
    for (size_t i = 0; i < bytes / 8; ++i) {
        // The value depends on the read, the position and the section, so it grows with each read
        // and differs between sections. On the second read, the third counter of section 2 is 2 *
        // 3 * 2 = 12. Bytes after the last full group of eight are left alone.
        uint64_t v = reads * (i + 1) * which;
        std::memcpy(section + 8 * i, &v, sizeof v);
    }
}

int SimStats(zqa_stats_v2_s* stats, unsigned int size) {
    if (!Available()) return Fail(kNoDriver, kNotAvailable);
    if (!stats || size < sizeof(zqa_stats_v2_s))
        return Fail(kBadRequest, "statistics record too small");
    // The size check has to come first, because the layout check reads fields throughout the
    // record.
    if (!StatsLayoutOk(stats)) return Fail(kBadRequest, "statistics layout not supported");
    uint64_t reads;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        // Counted only after all checks pass, so refused calls do not advance the counters. The
        // number is copied out so that the record is filled without the lock.
        reads = ++S().stats_reads;
    }
    FillCounters(stats->section[0], ZQA_STATS_SECTION1_SIZE, reads, 1);
    FillCounters(stats->section[1], ZQA_STATS_SECTION2_SIZE, reads, 2);
    FillCounters(stats->section[2], ZQA_STATS_SECTION3_SIZE, reads, 3);
    return 0;
}

// Answers a count request (protocol 0) or the request for one table.
// Entries go straight from the simulated table into the caller's block: a
// table a test set is read under Mutex(), never copied; the host's sockets
// are read for the protocol asked for only.
int SimConnTrack(zqa_dump_conntrack_s* header, unsigned int size, uint32_t* word) {
    if (!Available()) return Fail(kNoDriver, kNotAvailable);
    if (!header || size < sizeof(zqa_dump_conntrack_s))
        return Fail(kBadRequest, "conntrack request too small");
    if (header->first_word != 3)
        return Fail(kBadRequest, "conntrack request version not supported");
    if (header->protocol == 0) {
        if (header->entry_ct != 0)
            return Fail(kBadRequest, "conntrack count request with a capacity");
        size_t total = 0;
        WithConnTables(
            [&](const EntryTable& udp, const EntryTable& tcp) { total = udp.size() + tcp.size(); });
        // The header's count has 16 bits and is capped, while the optional word carries the larger
        // total. With 65535 UDP and 65535 TCP entries the header says 65535 and the word says
        // 131070.
        header->entry_ct = static_cast<uint16_t>(std::min<size_t>(total, 65535));
        if (word) *word = static_cast<uint32_t>(std::min<size_t>(total, UINT32_MAX));
        return 0;
    }
    if (header->protocol != 6 && header->protocol != 17)
        return Fail(kBadRequest, "conntrack protocol not supported");
    size_t room = (size - sizeof(zqa_dump_conntrack_s)) / sizeof(zqa_conntrack_entry_s);
    size_t n = 0;
    WithConnTable(header->protocol, [&](const EntryTable& table) {
        // Three limits apply: the capacity the caller states, the whole entries that fit behind
        // the header, and the table itself. A capacity of 10, room for 4 and a table of 7 copy 4
        // entries. The size check above keeps the subtraction for room from wrapping.
        n = std::min<size_t>({header->entry_ct, room, table.size()});
        if (n) std::memcpy(header + 1, table.data(), n * sizeof(zqa_conntrack_entry_s));
    });
    // The capacity field is reused for the number of entries written, so it may be overwritten
    // only after the copy has used it.
    header->entry_ct = static_cast<uint16_t>(n);
    if (word) *word = static_cast<uint32_t>(n);
    return 0;
}

// Writes the blacklist into the caller's record straight from the simulated
// one, under Mutex(); a record with room (length word) for fewer bytes than
// the list holds is refused.
int SimBlacklist(zqa_blacklist_get_addrs_s* list) {
    if (!Available()) return Fail(kNoDriver, kNotAvailable);
    if (!list) return Fail(kBadRequest, "no blacklist record");
    // Read before the memset below clears the record, length word included.
    const uint32_t room = list->data_len;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        const std::string& data = S().blacklist;
        const uint32_t length = static_cast<uint32_t>(data.size());
        // A zero length word asks for the size only: the header is filled in and no bytes are
        // copied. With the default 12-byte list, room for 12 gets the data, and room for 8 falls
        // through to the failure with the record unchanged.
        if (room == 0 || room >= length) {
            std::memset(list, 0, sizeof(zqa_blacklist_get_addrs_s));
            list->version = 1;
            list->addr_ct = S().blacklist_addrs;
            list->data_len = length;
            if (room != 0 && length != 0) std::memcpy(list->data, data.data(), length);
            return 0;
        }
    }
    return Fail(kNoRoom, "blacklist record too small");
}

// Counts the simulated table's entries by state, without copying it.
int SimConnStates(zqa_get_conn_states_s* states) {
    if (!Available()) return Fail(kNoDriver, kNotAvailable);
    if (!states) return Fail(kBadRequest, "no connection state record");
    std::memset(states, 0, sizeof *states);
    states->state_ct = 12;
    WithConnTables([states](const EntryTable& udp, const EntryTable& tcp) {
        // Slot 0 holds the number of UDP entries whatever their state; slots 1 to 11 count TCP
        // entries by state. A TCP entry with a state outside that range is not counted anywhere.
        states->count[0] = udp.size();
        for (const zqa_conntrack_entry_s& e : tcp)
            if (e.state >= 1 && e.state <= 11) ++states->count[e.state];
    });
    return 0;
}

int SimGetVar(uint32_t id, zqa_filter_variable_s* var) {
    if (!Available()) return Fail(kNoDriver, kNotAvailable);
    if (!var) return Fail(kBadRequest, "no variable record");
    // An id past the end, 173 or higher, is not treated as a failure: the record and the last
    // error text stay as they were, and only the return value tells.
    if (id >= ZqiSim::kVariableCount) return ZQI_VAR_END;
    std::lock_guard<std::mutex> lock(Mutex());
    var->id = id;
    var->value = S().variables[id];
    return 0;
}

int SimSetVar(uint32_t id, uint32_t value) {
    if (!Available()) return Fail(kNoDriver, kNotAvailable);
    if (id >= ZqiSim::kVariableCount) return ZQI_VAR_END;
    std::lock_guard<std::mutex> lock(Mutex());
    S().variables[id] = value;
    return 0;
}

// Answers the blob's length to a zero length word, else at most that many of
// its bytes, written straight from the simulated blob under Mutex().
int SimProfile(uint32_t* request) {
    if (!Available()) return Fail(kNoDriver, kNotAvailable);
    if (!request) return Fail(kBadRequest, "no profile request");
    std::lock_guard<std::mutex> lock(Mutex());
    const std::string& blob = S().profile;
    // A caller can ask twice: with 0 to learn the length, then with that length to get the bytes.
    // For the default 48-byte blob the first call writes 48 into the word; asking for 16 copies
    // the first 16 bytes behind the word and leaves 16 in it.
    if (*request == 0) {
        *request = static_cast<uint32_t>(blob.size());
        return 0;
    }
    uint32_t n = std::min<uint32_t>(*request, static_cast<uint32_t>(blob.size()));
    std::memcpy(reinterpret_cast<uint8_t*>(request) + sizeof(uint32_t), blob.data(), n);
    *request = n;
    return 0;
}

int SimSetScan(const zqa_scan_monitor_config_s* config) {
    if (!Available()) return Fail(kNoDriver, kNotAvailable);
    // The configuration is only checked, not stored, so it has no effect on the counters
    // SimGetScan reports.
    if (!config || config->version != 1)
        return Fail(kBadRequest, "scan monitoring configuration not supported");
    return 0;
}

int SimGetScan(zqa_get_scan_metric_s* metrics, unsigned int size) {
    if (!Available()) return Fail(kNoDriver, kNotAvailable);
    if (!metrics || size < sizeof(zqa_get_scan_metric_s))
        return Fail(kBadRequest, "scan metric record too small");
    std::lock_guard<std::mutex> lock(Mutex());
    metrics->counter_ct = ZQA_SCAN_COUNTERS;
    metrics->entry_ct = 1;
    for (int i = 0; i < ZQA_SCAN_COUNTERS; ++i) {
        // The current value is reported before the step is added, so counters given to
        // SetScanCounters come back exactly on the next read. By default the first counter reads
        // 1000, then 1020, then 1040.
        metrics->counter[i] = S().scan[i];
        S().scan[i] += kScanStep[i];
    }
    return 0;
}

// Writes the error text into buffer, truncated, always terminated.
int SimError(char* buffer, unsigned int size) {
    // Returns the code without going through Fail, so a bad buffer does not replace the text the
    // caller was trying to read.
    if (!buffer || size == 0) return kBadRequest;
    std::lock_guard<std::mutex> lock(Mutex());
    // One byte is kept for the terminator, and size is at least 1 here, so the subtraction cannot
    // wrap. A 4-byte buffer gets the first 3 characters.
    size_t n = std::min<size_t>(S().error_text.size(), size - 1);
    std::memcpy(buffer, S().error_text.data(), n);
    buffer[n] = '\0';
    return 0;
}

// One per thread, so dumps running on different threads do not print into each other's sink.
thread_local tb_dump_s* t_currentDump = nullptr;

}  // namespace

namespace ZqiSim {

Hook Begin(const char* op, std::vector<int64_t> args, const void* record, const void* in,
           uint32_t in_size, uint32_t size) {
    Call call;
    call.name = op;
    call.args = std::move(args);
    call.in = Bytes(in, std::min(in_size, ZqiStandIn::kCallInLimit));
    call.size = size;
    call.record = record;
    // The call is built before the lock is taken. Logging it and taking its answer then happen
    // under one lock, so calls from several threads take answers in the order in which they are
    // logged.
    std::lock_guard<std::mutex> lock(Mutex());
    S().calls.push_back(std::move(call));
    auto it = S().hooks.find(op);
    if (it == S().hooks.end() || it->second.empty()) return Hook();
    Hook hook = std::move(it->second.front());
    it->second.pop_front();
    // The answer is handed back rather than run here, so it runs without the lock and may itself
    // use the control functions.
    return hook;
}

void Answer(const char* op, const void* record, int result, uint32_t size) noexcept {
    try {
        std::string out = Bytes(record, std::min(size, ZqiStandIn::kCallInLimit));
        std::lock_guard<std::mutex> lock(Mutex());
        // Searches from the newest call backwards, because other threads may have logged calls
        // since Begin. Name and record address together pick the right entry; the address is
        // compared, never followed.
        for (auto it = S().calls.rbegin(); it != S().calls.rend(); ++it) {
            if (it->name != op || it->record != record) continue;
            it->answered = true;
            it->result = result;
            it->out = std::move(out);
            return;
        }
    } catch (...) {
        // No memory to keep the answer: the call stands, unanswered in the log.
    }
}

void Record(const char* op, std::vector<int64_t> args) {
    // Begin's result is dropped, so an answer queued under this name is used up without being run.
    Begin(op, std::move(args), nullptr, nullptr, 0, 0);
}

void SetCurrentDump(tb_dump_s* dump) { t_currentDump = dump; }

}  // namespace ZqiSim

// ---- the library's calls

extern "C" {

// The two profiler functions do nothing; their addresses matter, since zqi_set_profiler compares
// the registered hooks with them.
void profiler_blockfilter(void) {}

void profiler_running(void) {}

zqi_handle_ops_s* zqi_open(void) {
    Hook hook = ZqiSim::Begin("zqi_open", {}, nullptr, nullptr, 0, 0);
    // A programmed answer outranks the open_fails switch: nonzero gives null, and 0 opens a handle
    // even while the switch is on.
    if (hook && hook(nullptr, 0) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(Mutex());
    if (!hook && S().open_fails) return nullptr;
    uint64_t serial = S().next_serial++;
    S().open.insert(serial);
    return new zqi_handle_ops_s{serial};
}

void zqi_close(zqi_handle_ops_s* handle) {
    try {
        ZqiSim::Record("zqi_close", {});
    } catch (...) {
        // a close that cannot be recorded still closes
    }
    if (!handle) return;
    {
        // The serial is removed before the handle is freed, because both erasures read it from the
        // handle.
        std::lock_guard<std::mutex> lock(Mutex());
        S().open.erase(handle->serial);
        // The handle holding the handler keeps its level: the handler stays
        // installed as long as the library lives.
        if (handle->serial != S().handler_handle) S().levels.erase(handle->serial);
    }
    delete handle;
}

int zqi_driver_available(zqi_handle_ops_s*) {
    Hook hook = ZqiSim::Begin("zqi_driver_available", {}, nullptr, nullptr, 0, 0);
    if (hook) return hook(nullptr, 0);
    std::lock_guard<std::mutex> lock(Mutex());
    return S().available ? 1 : 0;
}

int zqi_get_error(zqi_handle_ops_s*, char* buffer, unsigned int size) {
    Hook hook = ZqiSim::Begin("zqi_get_error", {size}, buffer, nullptr, 0, size);
    if (hook) return hook(buffer, size);
    return SimError(buffer, size);
}

int zqi_get_stats(zqi_handle_ops_s*, zqa_stats_v2_s* stats, unsigned int size) {
    uint32_t in = std::min<uint32_t>(size, sizeof(zqa_stats_v2_s));
    Hook hook = ZqiSim::Begin("zqi_get_stats", {size}, stats, stats, in, size);
    if (hook) return hook(stats, size);
    return SimStats(stats, size);
}

int zqi_get_conntrack(zqi_handle_ops_s*, zqa_dump_conntrack_s* header, unsigned int size,
                      uint32_t* word) {
    uint32_t in = header && size >= sizeof *header ? sizeof *header : 0;
    Hook hook = ZqiSim::Begin("zqi_get_conntrack", {size}, header, header, in, size);
    if (hook) return hook(header, size);
    return SimConnTrack(header, size, word);
}

int zqi_get_blacklist(zqi_handle_ops_s*, zqa_blacklist_get_addrs_s* list) {
    // Added in 64 bits and capped, since a large length word plus the header would wrap in 32 bits
    // and give the hook a size far too small.
    uint32_t size = list ? static_cast<uint32_t>(std::min<uint64_t>(
                               uint64_t(sizeof *list) + list->data_len, UINT32_MAX))
                         : 0;
    Hook hook = ZqiSim::Begin("zqi_get_blacklist", {}, list, list, list ? sizeof *list : 0, size);
    if (hook) return hook(list, size);
    return SimBlacklist(list);
}

int zqi_get_conn_states(zqi_handle_ops_s*, zqa_get_conn_states_s* states) {
    uint32_t size = states ? sizeof *states : 0;
    Hook hook = ZqiSim::Begin("zqi_get_conn_states", {}, states, states, size, size);
    if (hook) return hook(states, size);
    return SimConnStates(states);
}

int zqi_get_varv(zqi_handle_ops_s*, zqa_filter_variable_s* var) {
    uint32_t size = var ? sizeof *var : 0;
    Hook hook = ZqiSim::Begin("zqi_get_varv", {var ? int64_t(var->id) : -1}, var, var, size, size);
    if (hook) return hook(var, size);
    return var ? SimGetVar(var->id, var) : Fail(kBadRequest, "no variable record");
}

int zqi_get_var(zqi_handle_ops_s*, uint32_t id, zqa_filter_variable_s* var) {
    uint32_t size = var ? sizeof *var : 0;
    Hook hook = ZqiSim::Begin("zqi_get_var", {id}, var, var, size, size);
    if (hook) return hook(var, size);
    return SimGetVar(id, var);
}

int zqi_set_var(zqi_handle_ops_s*, uint32_t id, uint32_t value) {
    Hook hook = ZqiSim::Begin("zqi_set_var", {id, value}, nullptr, nullptr, 0, 8);
    if (hook) {
        // The hook gets a temporary record, so what it writes there is lost, and the simulated
        // variable keeps its value when an answer is programmed.
        zqa_filter_variable_s var = {id, value};
        return hook(&var, sizeof var);
    }
    return SimSetVar(id, value);
}

int zqi_get_profile_stats(zqi_handle_ops_s*, uint32_t* request) {
    uint32_t word = request ? *request : 0;
    uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(4) + word, UINT32_MAX));
    Hook hook = ZqiSim::Begin("zqi_get_profile_stats", {word}, request, request, request ? 4 : 0,
                              request ? size : 0);
    if (hook) return hook(request, size);
    return SimProfile(request);
}

int zqi_set_profiler(zqi_profiler_fn blockfilter, zqi_profiler_fn running) {
    Hook hook = ZqiSim::Begin("zqi_set_profiler", {}, nullptr, nullptr, 0, 0);
    if (hook) return hook(nullptr, 0);
    g_profilerHooksOwn = blockfilter == &profiler_blockfilter && running == &profiler_running;
    ++g_profilerRegistrations;
    return 0;
}

int zqi_set_trace_level(zqi_handle_ops_s* handle, int level) {
    Hook hook = ZqiSim::Begin("zqi_set_trace_level", {level}, nullptr, nullptr, 0, 4);
    if (hook) return hook(&level, sizeof level);
    std::lock_guard<std::mutex> lock(Mutex());
    S().levels[Serial(handle)] = level;
    S().last_level = level;
    return 0;
}

int zqi_set_trace_handler(zqi_handle_ops_s* handle, zqi_trace_handler_fn handler) {
    Hook hook = ZqiSim::Begin("zqi_set_trace_handler", {}, nullptr, nullptr, 0, sizeof handler);
    if (hook) return hook(&handler, sizeof handler);
    std::lock_guard<std::mutex> lock(Mutex());
    // A closed handle's level was kept only for the handler it held.
    uint64_t previous = S().handler_handle;
    // If handle 1 installs a handler and is closed, its level stays; when handle 2 then installs
    // one, nothing needs that level any more and it is removed. A previous handle that is still
    // open keeps its level.
    if (previous != Serial(handle) && !S().open.count(previous)) S().levels.erase(previous);
    S().handler = handler;
    S().handler_handle = Serial(handle);
    return 0;
}

int zqi_set_scan_monitoring(zqi_handle_ops_s*, zqa_scan_monitor_config_s* config) {
    uint32_t size = config ? sizeof *config : 0;
    Hook hook = ZqiSim::Begin("zqi_set_scan_monitoring", {}, config, config, size, size);
    if (hook) return hook(config, size);
    return SimSetScan(config);
}

int zqi_get_scan_metrics(zqi_handle_ops_s*, zqa_get_scan_metric_s* metrics, unsigned int size) {
    uint32_t in = metrics ? std::min<uint32_t>(size, sizeof *metrics) : 0;
    Hook hook = ZqiSim::Begin("zqi_get_scan_metrics", {size}, metrics, metrics, in, size);
    const int rc = hook ? hook(metrics, size) : SimGetScan(metrics, size);
    // The answer is stored for programmed and simulated replies alike, and must come after the
    // call so that the logged output shows the record as the caller will see it.
    ZqiSim::Answer("zqi_get_scan_metrics", metrics, rc, in);
    return rc;
}

}  // extern "C"

// ---- control surface

namespace ZqiStandIn {

void Reset() {
    std::lock_guard<std::mutex> lock(Mutex());
    // Open handles and the serial counter survive the reset. Otherwise a new handle could get the
    // serial of one still open, and closing either would remove the other's entry.
    std::set<uint64_t> open = S().open;  // handles still open stay open
    uint64_t serial = S().next_serial;
    SetDefaults(S());
    S().open = open;
    S().next_serial = serial;
}

void SetAvailable(bool on) {
    std::lock_guard<std::mutex> lock(Mutex());
    S().available = on;
}

void SetOpenFails(bool on) {
    std::lock_guard<std::mutex> lock(Mutex());
    S().open_fails = on;
}

void SetErrorText(const std::string& text) {
    std::lock_guard<std::mutex> lock(Mutex());
    S().error_text = text;
}

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(Mutex());
    return S().calls;
}

std::vector<std::string> CallNames() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> names;
    names.reserve(S().calls.size());
    for (const Call& call : S().calls) names.push_back(call.name);
    return names;
}

void ClearCalls() {
    std::lock_guard<std::mutex> lock(Mutex());
    S().calls.clear();
}

void OnNext(const std::string& op, Hook hook) {
    std::lock_guard<std::mutex> lock(Mutex());
    // Answers for one name are used in the order queued. A name that is never called keeps its
    // answers, and Pending goes on counting them.
    S().hooks[op].push_back(std::move(hook));
}

void FailNext(const std::string& op, int rc) {
    OnNext(op, [rc](void*, uint32_t) { return rc; });
}

void ReplyNext(const std::string& op, int rc, const std::string& bytes, uint32_t offset) {
    OnNext(op, [rc, bytes, offset](void* record, uint32_t size) {
        // Writes stop at the end of the caller's record: 10 bytes at offset 4 into an 8-byte
        // record write 4. A null record or an offset at or past the end writes nothing, but rc is
        // still returned.
        if (record && offset < size) {
            size_t n = std::min<size_t>(bytes.size(), size - offset);
            std::memcpy(static_cast<char*>(record) + offset, bytes.data(), n);
        }
        return rc;
    });
}

int Pending() {
    std::lock_guard<std::mutex> lock(Mutex());
    int n = 0;
    for (const auto& entry : S().hooks) n += static_cast<int>(entry.second.size());
    return n;
}

void DumpPrint(const std::string& text) {
    tb_dump_s* dump = t_currentDump;
    // The text is passed as an argument, not as the format, so percent signs in it are printed as
    // they are.
    if (dump && dump->print) dump->print(dump, "%s", text.c_str());
}

void SetConnTrack(const std::vector<zqa_conntrack_entry_s>& udp,
                  const std::vector<zqa_conntrack_entry_s>& tcp) {
    std::lock_guard<std::mutex> lock(Mutex());
    S().host_conntrack = false;
    S().udp = udp;
    S().tcp = tcp;
}

void UseHostConnTrack() {
    std::lock_guard<std::mutex> lock(Mutex());
    S().host_conntrack = true;
    S().udp.clear();
    S().tcp.clear();
}

void SetBlacklist(const std::string& data, uint32_t addr_count) {
    std::lock_guard<std::mutex> lock(Mutex());
    S().blacklist = data;
    S().blacklist_addrs = addr_count;
}

void SetProfileBlob(const std::string& blob) {
    std::lock_guard<std::mutex> lock(Mutex());
    S().profile = blob;
}

void SetVariable(uint32_t id, uint32_t value) {
    if (id >= ZqiSim::kVariableCount) return;
    std::lock_guard<std::mutex> lock(Mutex());
    S().variables[id] = value;
}

uint32_t Variable(uint32_t id) {
    if (id >= ZqiSim::kVariableCount) return 0;
    std::lock_guard<std::mutex> lock(Mutex());
    return S().variables[id];
}

void SetScanCounters(const uint64_t (&counters)[ZQA_SCAN_COUNTERS]) {
    std::lock_guard<std::mutex> lock(Mutex());
    std::copy(std::begin(counters), std::end(counters), S().scan);
}

int OpenHandles() {
    std::lock_guard<std::mutex> lock(Mutex());
    return static_cast<int>(S().open.size());
}

int TraceLevel() {
    std::lock_guard<std::mutex> lock(Mutex());
    return S().last_level;
}

zqi_trace_handler_fn TraceHandler() {
    std::lock_guard<std::mutex> lock(Mutex());
    return S().handler;
}

bool FireTrace(int number, const char* source, const char* function, int line,
               const char* message) {
    zqi_trace_handler_fn handler;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        // The handler is copied out and called after the lock is released, so it can call back
        // into the library without blocking on itself.
        handler = S().handler;
        auto level = S().levels.find(S().handler_handle);
        if (!handler || level == S().levels.end() || level->second <= 0) return false;
    }
    const char* text = message ? message : "";
    // The handler receives a writable message, so it gets a private copy, terminator included,
    // that lasts only for the duration of the call.
    std::vector<char> copy(text, text + std::strlen(text) + 1);
    handler(number, source ? source : "", function ? function : "", line, copy.data());
    return true;
}

int ProfilerRegistrations() { return g_profilerRegistrations.load(); }

bool ProfilerHooksAreOwn() { return g_profilerHooksOwn.load(); }

}  // namespace ZqiStandIn

// The recorded calls are gone afterwards, as after ZqiStandIn::ClearCalls.
extern "C" void zqi_standin_clear_calls(void) { ZqiStandIn::ClearCalls(); }
