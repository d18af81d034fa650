// Driver diagnostics: the text dump sink, the table, statistics and
// rule-profile dumps, and the diagnostic package assembly. The driver
// queries they read through are in DriverAccess.cpp.
#include "FilterExports.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <wx/mstream.h>
#include <wx/txtstrm.h>

#include "DiagnosticsInternal.h"
#include "core/DecimalAndUtf8.h"
#include "core/MallocBlock.h"
#include "core/Trace.h"

const wchar_t* Filter::s_Trace = L"diagnostics";
const wxString Filter::s_EmptyString;

namespace {

using Filter::MallocBlock;
using Filter::s_Trace;
using Filter::Diagnostics::kProfileLabel;
using Filter::Diagnostics::kSource;
using Filter::Diagnostics::kStatsLabel;
using ZqaCore::CDom;
using ZqaCore::CZipOutputStream;

const unsigned kPrintBufferSize = 1024;

const wchar_t kStatsMember[] = L"zqa_stats.txt";
const wchar_t kVariablesMember[] = L"zqa_variables.txt";
const wchar_t kConnTrackMember[] = L"zqa_conn_track.txt";
const wchar_t kBlacklistMember[] = L"zqa_blacklist.txt";
const wchar_t kConnStatesMember[] = L"zqa_conn_states.txt";
const wchar_t kProfileMember[] = L"zqa.tpf";

// The statistics layout descriptor (offsets 0..31; the section addresses
// follow at 40, 48 and 56).
const uint32_t kStatsWords[6] = {12, 6, 0, 6431, 1, 64};
const uint16_t kStatsLayoutId = 275;
const uint16_t kStatsLayoutSections = 30;
const uint16_t kStatsLayoutRevision = 1;
const uint16_t kStatsLayoutWidth = 32;
const int kStatsLayoutChanged = -1;

// A member's pages: address space reserved at first.
const size_t kFirstReservation = size_t(1) << 20;

const unsigned kVariableCount = 173;
const uint32_t kProfileFlagVariable = 62;

// Adds the `length` bytes at `bytes` as the member `name`; the package's
// answer. The package reads them through a memory stream over them, which
// it may seek anywhere in their length and read again for as long as it
// holds the stream: nothing is copied for it, and the bytes stay until the
// stream is gone.
bool addMember(CZipOutputStream& zip, const char* bytes, size_t length, bool text,
               const wchar_t* name) {
    // A member of no bytes has no buffer to read from.
    static const char kNothing[] = "";
    wxMemoryInputStream in(length ? bytes : kNothing, length);
    return zip.AddFromStream(in, text, name, Filter::s_EmptyString);
}

// Adds what `memory` holds as the member `name`; the package's answer.
bool addMember(CZipOutputStream& zip, wxMemoryOutputStream& memory, bool text,
               const wchar_t* name) {
    size_t length = static_cast<size_t>(memory.GetLength());
    const char* bytes =
        length ? static_cast<const char*>(memory.GetOutputStreamBuffer()->GetBufferStart())
               : nullptr;
    return addMember(zip, bytes, length, text, name);
}

// Anonymous pages mapped for the bytes of one member. They grow in place
// (the kernel moves the mapping, never the bytes) and are all held until
// the member is gone.
class MemberPages {
public:
    MemberPages() = default;
    MemberPages(const MemberPages&) = delete;
    MemberPages& operator=(const MemberPages&) = delete;
    ~MemberPages() {
        if (base_) munmap(base_, capacity_);
    }

    // Makes room for `size` bytes in all; throws std::bad_alloc when the
    // system has no more, as a wx stream does.
    void reserve(size_t size) {
        if (size <= capacity_) return;
        size_t capacity = std::max(capacity_, kFirstReservation);
        while (capacity < size) {
            if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
            capacity *= 2;
        }
        void* pages = base_ ? mremap(base_, capacity_, capacity, MREMAP_MAYMOVE)
                            : mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<char*>(pages);
        capacity_ = capacity;
    }

    char* base() const { return base_; }
    size_t capacity() const { return capacity_; }

private:
    char* base_ = nullptr;
    size_t capacity_ = 0;
};

void printToMember(tb_dump_s* dump, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A text member in the making: a memory stream over pages mapped for the
// member, and the dump sink bound to it. The sink writes the bytes that a
// text stream in native line-end mode with the automatic converter wrote for
// the same print (see append), without making wide text.
class TextDump {
public:
    TextDump() {
        // The stream's buffer is the member's pages; it never reallocates them.
        memory_.GetOutputStreamBuffer()->Fixed(true);
        sink_.print = &printToMember;
        sink_.context = this;
    }
    TextDump(const TextDump&) = delete;
    TextDump& operator=(const TextDump&) = delete;

    tb_dump_s* sink() { return &sink_; }

    // Appends one print's text, up to its terminating zero, as the text
    // stream wrote it: every byte taken as the character of that value (so a
    // byte above 127 stands for U+0080..U+00FF) in UTF-8, a line feed kept.
    void append(const char* text) {
        const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
        size_t n = 0, high = 0;
        for (; in[n]; ++n) high += in[n] >> 7;
        if (high == 0) {
            write(text, n);
            return;
        }
        char utf8[2 * kPrintBufferSize];
        size_t m = 0;
        for (size_t i = 0; i < n && m + 2 <= sizeof utf8; ++i)
            m += Filter::putUtf8(in[i], utf8 + m);
        write(utf8, m);
    }

    // Marks the member as lost: there was no memory for a print's text.
    void fail() { failed_ = true; }

    // Adds everything written as a text member; the package's answer. Throws
    // std::bad_alloc instead when a print found no memory.
    bool addTo(CZipOutputStream& zip, const wchar_t* name) {
        if (failed_) throw std::bad_alloc();
        return addMember(zip, pages_.base(), length_, true, name);
    }

private:
    void write(const char* bytes, size_t n) {
        if (n == 0 || failed_) return;
        if (length_ + n > pages_.capacity()) {
            pages_.reserve(length_ + n);
            wxStreamBuffer* buffer = memory_.GetOutputStreamBuffer();
            buffer->SetBufferIO(pages_.base(), pages_.base() + pages_.capacity(), false);
            buffer->SetIntPosition(length_);
        }
        memory_.Write(bytes, n);
        length_ += n;
    }

    MemberPages pages_;
    wxMemoryOutputStream memory_;  // over pages_, so made after them and gone before them
    size_t length_ = 0;
    bool failed_ = false;
    tb_dump_s sink_;
};

// One print of a dump in `buffer`: at most 1023 characters, always
// terminated.
void formatPrint(char (&buffer)[kPrintBufferSize], const char* format, va_list args) {
    buffer[0] = '\0';
    vsnprintf_safe(buffer, sizeof buffer, format, args);
    buffer[sizeof buffer - 1] = '\0';
}

// The text dumps' print function: formats at most 1023 characters, as
// tosprintf does, into the member of the sink. Nothing unwinds into the
// formatter that called it.
void printToMember(tb_dump_s* dump, const char* format, ...) {
    char buffer[kPrintBufferSize];
    va_list args;
    va_start(args, format);
    formatPrint(buffer, format, args);
    va_end(args);
    TextDump* member = static_cast<TextDump*>(dump->context);
    try {
        member->append(buffer);
    } catch (const std::bad_alloc&) {
        member->fail();
    }
}

// Writes the statistics layout descriptor; the record is zero-filled.
void writeStatsDescriptor(zqa_stats_v2_s* stats) {
    std::memcpy(stats->desc_word, kStatsWords, sizeof kStatsWords);
    stats->layout_id = kStatsLayoutId;
    stats->layout_sections = kStatsLayoutSections;
    stats->layout_revision = kStatsLayoutRevision;
    stats->layout_width = kStatsLayoutWidth;
    stats->section[0] = stats->section1;
    stats->section[1] = stats->section2;
    stats->section[2] = stats->section3;
}

// True when the driver left the three checked layout words as written.
bool statsLayoutKept(const zqa_stats_v2_s* stats) {
    return stats->layout_id == kStatsLayoutId && stats->layout_sections == kStatsLayoutSections &&
           stats->layout_revision == kStatsLayoutRevision;
}

// Reads variable 62 and clears it only when it holds exactly 1.
void clearProfileFlag(zqi_handle_ops_s* handle) {
    zqa_filter_variable_s var = {0, 0};
    if (zqi_get_var(handle, kProfileFlagVariable, &var) == 0 && var.value == 1)
        zqi_set_var(handle, kProfileFlagVariable, 0);
}

// Fetches the profile blob of `size` bytes into `request` (4 + size bytes)
// and writes it to `out`, at most `size` bytes whatever the length word
// says; false (reported) when the library refused. A write that the stream
// could not take whole (its memory) throws std::bad_alloc: the dump's own
// failure, never a member with part of the blob.
bool fetchProfile(CDom* dom, zqi_handle_ops_s* handle, uint32_t* request, uint32_t size,
                  wxOutputStream& out) {
    request[0] = size;
    int rc = zqi_get_profile_stats(handle, request);
    if (!Filter::Diagnostics::ShowErrors(dom, handle, kProfileLabel, rc)) return false;
    uint32_t length = std::min(request[0], size);
    if (out.Write(request + 1, length).LastWrite() != length) throw std::bad_alloc();
    return true;
}

using DumpFunction = bool (*)(CDom*, zqi_handle_ops_s*, CZipOutputStream&);

struct DumpRow {
    DumpFunction dump;
    const char* failed;  // the trace when the dump returns false
};

// The dumps of a diagnostic package, in package order.
const DumpRow kPackageDumps[] = {
    {&Filter::Diagnostics::AddDriverStatistics, "AddDriverStatistics diagnostics failed"},
    {&Filter::Diagnostics::AddDriverVariables, "AddDriverVariables diagnostics failed"},
    {&Filter::Diagnostics::AddDriverConnTrack, "AddDriverConnTrack diagnostics failed"},
    {&Filter::Diagnostics::AddDriverBlacklist, "AddDriverBlacklist diagnostics failed"},
    {&Filter::Diagnostics::AddDriverRuleStats, "AddDriverRuleStats diagnostics failed"},
};

// A trace of the package assembly; a trace log that throws loses this trace
// alone.
void tracePackage(const char* message) noexcept {
    try {
        FC_TRACE_IN("AddDriverContent", s_Trace, kSource, "%s", message);
    } catch (...) {}
}

// True when the dump of `row` added what it had to add; false when it
// answered false or threw.
bool dumpMade(const DumpRow& row, CDom* dom, zqi_handle_ops_s* handle,
              CZipOutputStream& zip) noexcept {
    try {
        return row.dump(dom, handle, zip);
    } catch (...) {
        return false;
    }
}

}  // namespace

namespace Filter {
namespace Diagnostics {

// Formats at most 1023 characters and writes them, as ASCII, to the text
// stream the sink names.
void tosprintf(tb_dump_s* dump, const char* format, ...) {
    char buffer[kPrintBufferSize];
    va_list args;
    va_start(args, format);
    formatPrint(buffer, format, args);
    va_end(args);
    static_cast<wxTextOutputStream*>(dump->context)->WriteString(wxString::FromAscii(buffer));
}

// True when "zqa_stats.txt" was added: the driver's statistics in the
// expected layout, as the library renders them.
bool AddDriverStatistics(CDom* dom, zqi_handle_ops_s* handle, CZipOutputStream& zip) {
    FC_TRACE(s_Trace, kSource, "AddDriverStatistics()");
    // Owned, so that a stream wx cannot make (it throws) releases it too.
    MallocBlock<zqa_stats_v2_s> stats(
        static_cast<zqa_stats_v2_s*>(std::calloc(1, sizeof(zqa_stats_v2_s))));
    if (!stats) return false;
    writeStatsDescriptor(stats.get());
    FC_TRACE(s_Trace, kSource, "AddDriverStatistics() - about to get stats");
    TextDump dump;
    bool ok = getDriverStatistics(dom, handle, stats.get(), sizeof *stats);
    if (ok && !statsLayoutKept(stats.get()))
        ok = ShowErrors(dom, handle, kStatsLabel, kStatsLayoutChanged);
    if (ok) {
        FC_TRACE(s_Trace, kSource, "AddDriverStatistics() - got stats");
        tb_dump_stats(dump.sink(), stats.get());
        FC_TRACE(s_Trace, kSource, "AddDriverStatistics() - dumped stats");
    }
    stats.reset();
    return ok && dump.addTo(zip, kStatsMember);
}

// True when "zqa_variables.txt" was added with all 173 variables.
bool AddDriverVariables(CDom* dom, zqi_handle_ops_s* handle, CZipOutputStream& zip) {
    FC_TRACE(s_Trace, kSource, "AddDriverVariables()");
    zqa_filter_variable_s vars[kVariableCount] = {};
    for (unsigned i = 0; i < kVariableCount; ++i) vars[i].id = i;
    TextDump dump;
    if (!getDriverVariables(dom, handle, vars, kVariableCount)) return false;
    for (unsigned i = 0; i < kVariableCount; ++i) tb_dump_filter_variable(dump.sink(), &vars[i], 0);
    return dump.addTo(zip, kVariablesMember);
}

// The package's answer when "zqa_conn_track.txt" was offered; the query's
// result when there was nothing to add (true without a snapshot).
bool AddDriverConnTrack(CDom* dom, zqi_handle_ops_s* handle, CZipOutputStream& zip) {
    zqa_dump_conntrack_s* block = nullptr;
    FC_TRACE(s_Trace, kSource, "AddDriverConnTrack()");
    TextDump dump;
    bool ok = getDriverConnTrack(dom, handle, block);
    MallocBlock<zqa_dump_conntrack_s> snapshot(block);
    if (!ok || !snapshot) return ok;
    tb_dump_all_conn_track(dump.sink(), snapshot.get());
    snapshot.reset();
    return dump.addTo(zip, kConnTrackMember);
}

// True when "zqa_blacklist.txt" was added.
bool AddDriverBlacklist(CDom* dom, zqi_handle_ops_s* handle, CZipOutputStream& zip) {
    FC_TRACE(s_Trace, kSource, "AddDriverBlacklist()");
    TextDump dump;
    zqa_blacklist_get_addrs_s* block = nullptr;
    bool ok = getDriverBlacklist(dom, handle, block);
    MallocBlock<zqa_blacklist_get_addrs_s> list(block);
    if (!ok) return false;
    tb_dump_blacklist(dump.sink(), list.get());
    list.reset();
    return dump.addTo(zip, kBlacklistMember);
}

// True when "zqa_conn_states.txt" was added.
bool AddDriverConnStates(CDom* dom, zqi_handle_ops_s* handle, CZipOutputStream& zip) {
    FC_TRACE(s_Trace, kSource, "AddDriverConnStates()");
    TextDump dump;
    zqa_get_conn_states_s states = {};
    if (!getDriverConnStates(dom, handle, &states)) return false;
    tb_dump_conn_states(dump.sink(), &states);
    return dump.addTo(zip, kConnStatesMember);
}

// Adds "zqa.tpf", binary: the profile blob, or empty when none was fetched;
// the package's answer. A sizing answer above kDriverLengthLimit is refused
// (traced): no fetch, no member, false. Bytes of the blob that the driver
// did not write are zeros.
bool AddDriverRuleStats(CDom* dom, zqi_handle_ops_s* handle, CZipOutputStream& zip) {
    FC_TRACE(s_Trace, kSource, "AddDriverRuleStats()");
    // Written straight into the memory stream: a buffered stream whose own
    // buffer could not be had writes through a null pointer.
    wxMemoryOutputStream memory;
    uint32_t size = 0;
    if (zqi_get_profile_stats(handle, &size) == 0 && size != 0) {
        if (!driverLengthAccepted(__func__, size)) return false;
        MallocBlock<uint32_t> request(
            static_cast<uint32_t*>(std::calloc(1, sizeof(uint32_t) + size_t(size))));
        if (!request) {
            FC_TRACE(s_Trace, kSource, "malloc() failed");
        } else if (fetchProfile(dom, handle, request.get(), size, memory)) {
            clearProfileFlag(handle);
        }
    }
    return addMember(zip, memory, false, kProfileMember);
}

// Runs every dump of the package in order, tracing each that fails; true.
// A dump fails by answering false or by throwing (memory that cannot be had
// for its member, an agent call that throws): either way it loses its own
// member alone, and nothing it throws leaves here.
bool AddDriverContent(CDom* dom, zqi_handle_ops_s* handle, CZipOutputStream& zip) {
    tracePackage("AddDriverContent()");
    for (const DumpRow& row : kPackageDumps)
        if (!dumpMade(row, dom, handle, zip)) tracePackage(row.failed);
    return true;
}

}  // namespace Diagnostics
}  // namespace Filter
