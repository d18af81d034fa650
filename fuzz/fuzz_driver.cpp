// The diagnostics and the scan step on arbitrary driver replies. Every call of
// the stand-in driver is answered from the input: a result code and bytes
// written into the call's record, never beyond the size the call gives the
// driver (the library's side of the contract). Lengths and counts are kept
// small (or, for the blacklist, at the very top of the 32-bit range where the
// module must refuse them), so that a run measures the module and not the
// sanitizer's allocator, which copies a growing memory stream on every write.
// The package holds only the members of the dumps, every handle is closed
// again, and the scan rates stay numbers of at least 0.
//
// The input is read up front: the mode (diagnostics or scan step), the scan
// step's first-run flag and time step, then operation by operation in the
// order of the table below each call's reply: result code, number of writes,
// and per write the field (or an offset and a width) and its bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FilterExports.h"
#include "FuzzSupport.h"
#include "SystemHealthInternal.h"
#include "ZqiStandIn.h"

namespace {

// How a length or count field of a reply is kept in bounds.
enum FieldKind {
    kRaw,              // any value
    kBlacklistLength,  // 32 bits: below kMaxBlacklistLength, or so close to UINT32_MAX
                       // that the record (a 44-byte head and that many bytes) cannot be sized
    kProfileLength,    // 32 bits: below kMaxProfileLength
    kCount             // 16 bits: below kMaxCount
};

// The formatters print a line per address or connection, each copying the
// growing stream under the sanitizer: a few thousand lines at most.
const uint32_t kMaxBlacklistLength = 1u << 14;
const uint16_t kMaxCount = 1024;
// Larger blocks cost the sanitizer's allocator page faults, not the module work.
const uint32_t kMaxProfileLength = 1u << 16;
// Lengths above this cannot be sized with the 44-byte blacklist head.
const uint32_t kUnsizable = UINT32_MAX - 44;
// A write at an offset of its own lands in the first bytes of the record.
const uint32_t kAnyOffsetLimit = 256;

// A field of a reply worth writing: byte offset, width and kind.
struct Field {
    uint32_t offset;
    uint32_t width;
    FieldKind kind;
};

// How the replies of an operation are made.
enum ReplyKind {
    kRecord,        // result code and writes into the record
    kAvailability,  // zqi_driver_available: the number it answers
    kErrorText      // zqi_get_error: bytes of text, not always terminated
};

// A driver operation, the fields of its record and how many of its calls one
// run answers.
struct Operation {
    const char* name;
    ReplyKind kind;
    std::vector<Field> fields;
    int calls;
};

// The operations the run answers, in the order their replies are read
// (fuzz/seeds.py writes its seeds in this order too).
const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"zqi_get_stats",
         kRecord,
         {{24, 2, kRaw}, {26, 2, kRaw}, {28, 2, kRaw}, {30, 2, kRaw}, {40, 8, kRaw}},
         1},
        {"zqi_get_conntrack", kRecord, {{4, 2, kCount}, {0, 4, kRaw}, {12, 1, kRaw}}, 3},
        {"zqi_get_blacklist", kRecord, {{36, 4, kBlacklistLength}, {4, 4, kRaw}}, 2},
        {"zqi_get_profile_stats", kRecord, {{0, 4, kProfileLength}}, 2},
        {"zqi_get_scan_metrics",
         kRecord,
         {{12, 4, kRaw}, {20, 4, kRaw}, {72, 8, kRaw}, {80, 8, kRaw}, {88, 8, kRaw}, {96, 8, kRaw}},
         1},
        {"zqi_get_conn_states", kRecord, {{0, 4, kRaw}}, 1},
        {"zqi_get_var", kRecord, {{4, 4, kRaw}}, 1},
        {"zqi_set_scan_monitoring", kRecord, {}, 1},
        {"zqi_driver_available", kAvailability, {}, 8},
        {"zqi_get_error", kErrorText, {}, 8},
        {"zqi_get_varv", kRecord, {{4, 4, kRaw}, {0, 4, kRaw}}, 173},
    };
    return operations;
}

const char* const kMembers[] = {"zqa_stats.txt",     "zqa_variables.txt",   "zqa_conn_track.txt",
                                "zqa_blacklist.txt", "zqa_conn_states.txt", "zqa.tpf"};

// One write of a reply: bytes at an offset (clipped to the record).
struct Write {
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

// One call's answer.
struct Reply {
    int rc = 0;
    std::vector<Write> writes;
};

// The result code of one reply: mostly success, sometimes a failure the
// module knows, sometimes any number.
int ResultCode(FuzzedDataProvider& in) {
    const uint8_t choice = in.ConsumeIntegral<uint8_t>();
    if (choice < 224) return 0;
    switch (choice % 4) {
        case 0:
            return -1;
        case 1:
            return ZQI_VAR_END;
        case 2:
            return -19;
        default:
            return in.ConsumeIntegral<int>();
    }
}

// Reads one call's reply for `op` from the input.
Reply ReadReply(FuzzedDataProvider& in, const Operation& op) {
    Reply reply;
    if (op.kind == kAvailability) {
        const uint8_t choice = in.ConsumeIntegral<uint8_t>();
        reply.rc = choice < 240 ? 1 : int(int8_t(choice));
        return reply;
    }
    if (op.kind == kErrorText) {
        const size_t length = in.ConsumeIntegralInRange<size_t>(0, 96);
        reply.writes.push_back(Write{0, in.ConsumeBytes<uint8_t>(length)});
        return reply;
    }
    reply.rc = ResultCode(in);
    const int writes = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < writes; ++i) {
        const size_t pick = in.ConsumeIntegralInRange<size_t>(0, op.fields.size());
        Write write;
        uint32_t width;
        if (pick < op.fields.size()) {
            write.offset = op.fields[pick].offset;
            width = op.fields[pick].width;
        } else {
            write.offset = in.ConsumeIntegralInRange<uint32_t>(0, kAnyOffsetLimit - 1);
            width = in.ConsumeIntegralInRange<uint32_t>(1, 8);
        }
        write.bytes = in.ConsumeBytes<uint8_t>(width);
        reply.writes.push_back(write);
    }
    return reply;
}

// Keeps a length or count field of the record within its kind's bounds.
void Bound(uint8_t* record, uint32_t size, const Field& field) {
    if (field.kind == kRaw || field.offset + field.width > size) return;
    if (field.kind == kCount) {
        uint16_t count;
        std::memcpy(&count, record + field.offset, 2);
        count %= kMaxCount;
        std::memcpy(record + field.offset, &count, 2);
        return;
    }
    uint32_t value;
    std::memcpy(&value, record + field.offset, 4);
    if (field.kind == kProfileLength)
        value %= kMaxProfileLength;
    else if (value <= kUnsizable)
        value %= kMaxBlacklistLength;
    std::memcpy(record + field.offset, &value, 4);
}

// Answers one call: the writes within the record's size, then the bounds.
int Answer(const Operation& op, const Reply& reply, void* record, uint32_t size) {
    uint8_t* bytes = static_cast<uint8_t*>(record);
    if (bytes == nullptr) return reply.rc;
    for (const Write& write : reply.writes) {
        if (write.offset >= size) continue;
        const size_t n = std::min<size_t>(write.bytes.size(), size - write.offset);
        if (n > 0) std::memcpy(bytes + write.offset, write.bytes.data(), n);
    }
    for (const Field& field : op.fields) Bound(bytes, size, field);
    return reply.rc;
}

// Programs every call of the run with its reply from the input.
void Program(FuzzedDataProvider& in) {
    for (const Operation& op : Operations()) {
        for (int call = 0; call < op.calls; ++call) {
            auto reply = std::make_shared<const Reply>(ReadReply(in, op));
            ZqiStandIn::OnNext(op.name, [&op, reply](void* record, uint32_t size) {
                return Answer(op, *reply, record, size);
            });
        }
    }
}

// The whole diagnostic package and the connection states into a package in memory.
void RunDiagnostics() {
    ZqaStandIn::Dom dom;
    ZqaStandIn::Zip zip("");
    zqi_handle_ops_s* handle = zqi_open();
    FUZZ_REQUIRE(handle != nullptr);
    FUZZ_REQUIRE(Filter::Diagnostics::AddDriverContent(&dom, handle, zip));
    Filter::Diagnostics::AddDriverConnStates(&dom, handle, zip);
    zqi_close(handle);
    std::set<std::string> names;
    for (const ZqaStandIn::Member& member : zip.Members()) {
        FUZZ_REQUIRE(names.insert(member.name).second);
        bool known = false;
        for (const char* name : kMembers) known = known || member.name == name;
        FUZZ_REQUIRE(known);
    }
}

// One scan step of a cycle (configuring the port first when `first`) and the
// rates it makes after `delta_t` seconds.
void RunScanStep(bool first, double delta_t) {
    first_run = first ? 1 : 0;
    zqa_get_scan_metric_s metrics;
    const bool read = runScanStep(&metrics);
    wxCriticalSectionLocker lock(g_syshealth_cs);
    if (read) updateScanRates(metrics, delta_t);
    for (double rate : scan_rates) FUZZ_REQUIRE(rate >= 0.0);
}

}  // namespace

// One input: the mode and the replies of every driver call of one run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool traced = TraceOn({"diagnostics", "SysHealth.scan", "SysHealth.eng"});
    (void)traced;
    const double kDeltas[] = {0.0, 0.5, 1.0, 30.0, 45.0};
    FuzzedDataProvider in(data, size);
    const bool scan = in.ConsumeBool();
    const bool first = in.ConsumeBool();
    const double delta_t = kDeltas[in.ConsumeIntegralInRange<size_t>(0, 4)];
    Program(in);
    if (scan)
        RunScanStep(first, delta_t);
    else
        RunDiagnostics();
    FUZZ_REQUIRE(ZqiStandIn::OpenHandles() == 0);
    ZqiStandIn::Reset();
    ZqaStandIn::Clear();
    return 0;
}
