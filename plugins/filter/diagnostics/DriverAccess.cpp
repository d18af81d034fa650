// Driver access: the driver queries under one error-reporting contract
// (event 1001 for a call the driver refused) and the check of the driver's
// length words.
#include "FilterExports.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "DiagnosticsInternal.h"
#include "core/MallocBlock.h"
#include "core/OutsideText.h"
#include "core/Trace.h"

namespace Filter {
namespace Diagnostics {
namespace {

using ZqaCore::CDom;

const int kEventDriverError = 1001;
// The buffer of the driver's text in event 1001; the scan's log lines read
// theirs into 128 bytes (SystemHealthScan.cpp): each size is the system's own.
const unsigned kErrorTextSize = 80;

const uint32_t kConnTrackVersion = 3;
const uint8_t kProtocolUdp = 17;
const uint8_t kProtocolTcp = 6;
const size_t kConnEntrySize = 72;

const char kLengthRefused[] = "length %u above the limit of %u bytes, refused";
static_assert(kDriverLengthLimit <= UINT32_MAX - sizeof(zqa_blacklist_get_addrs_s),
              "a blacklist record within the limit is sized in 32 bits");

// The event text of a failed driver call: at most 64 characters of the
// label, the code as 8 hex digits, at most 128 characters of the driver's
// text (never read beyond its buffer).
wxString errorMessage(const wchar_t* operation, int rc, const char* text, size_t length) {
    const wxString driverText = readableText(text, length, 128);
    // "%.64s" of the label, counted in characters, as wx counts them.
    const wxString label(operation, std::min<size_t>(std::wcslen(operation), 64));
    wxString message;
    if (!Filter::formatText(message, "%s|%08x (%s)", label, static_cast<unsigned>(rc), driverText))
        throw std::bad_alloc();  // a message that cannot be made: the dump's own failure
    return message;
}

// Writes a table header asking for `capacity` entries of `protocol` (the
// padding bytes are left as they are).
void writeConnHeader(zqa_dump_conntrack_s* header, uint16_t capacity, uint8_t protocol) {
    header->first_word = kConnTrackVersion;
    header->entry_ct = capacity;
    header->reserved1 = 0;
    header->reserved2 = 0;
    header->protocol = protocol;
}

// Asks the library for the table the header describes, with room for its
// capacity; the library's code.
int requestConnTable(zqi_handle_ops_s* handle, zqa_dump_conntrack_s* header, uint32_t* word) {
    uint32_t size = static_cast<uint32_t>(sizeof *header + kConnEntrySize * header->entry_ct);
    return zqi_get_conntrack(handle, header, size, word);
}

// The header's count, never above the capacity it was asked with: a reply
// beyond it would place the next table outside the block.
uint16_t boundConnCount(zqa_dump_conntrack_s* header, uint16_t capacity) {
    header->entry_ct = std::min(header->entry_ct, capacity);
    return header->entry_ct;
}

}  // namespace

// True when the driver's length word `length` is within kDriverLengthLimit;
// otherwise traces the refusal under `function` and returns false.
bool driverLengthAccepted(const char* function, uint32_t length) {
    if (length <= kDriverLengthLimit) return true;
    FC_TRACE_IN(function, s_Trace, kSource, kLengthRefused, length, kDriverLengthLimit);
    return false;
}

// True when the library reports the driver available (above 0).
bool IsDriverOpen(zqi_handle_ops_s* handle) {
    int available = zqi_driver_available(handle);
    FC_TRACE(s_Trace, kSource, "IsDriverOpen %d", available);
    return available > 0;
}

// True for rc 0; otherwise reports event 1001 with the driver's error text
// (as a value, never as a format) and returns false.
bool ShowErrors(CDom* dom, zqi_handle_ops_s* handle, const wchar_t* operation, int rc) {
    if (rc == 0) return true;
    char text[kErrorTextSize];
    const size_t length = driverErrorText(handle, text, sizeof text);
    wxString message = errorMessage(operation, rc, text, length);
    FC_TRACE(s_Trace, kSource, "AgentWrite 1001 %s", message);
    // The wide form of AgentEventWrite, called as its wx front would call it,
    // without the front's own conversion of the format (which writes through
    // a null buffer when its allocation fails).
    dom->DoAgentEventWrite(kEventDriverError, L"%ls", message.wc_str());
    return false;
}

// On true `list` is a complete record from calloc that the caller frees; on
// false it is null. A length word above kDriverLengthLimit is refused before
// any allocation: false, traced, no event. The record's length word never
// claims more than its block holds, and bytes the driver did not write are
// zeros.
bool getDriverBlacklist(CDom* dom, zqi_handle_ops_s* handle, zqa_blacklist_get_addrs_s*& list) {
    list = nullptr;
    if (!IsDriverOpen(handle)) return false;
    zqa_blacklist_get_addrs_s head;
    std::memset(&head, 0, sizeof head);
    if (!ShowErrors(dom, handle, kBlacklistLabel, zqi_get_blacklist(handle, &head))) return false;
    if (!driverLengthAccepted(__func__, head.data_len)) return false;
    MallocBlock<zqa_blacklist_get_addrs_s> block(
        static_cast<zqa_blacklist_get_addrs_s*>(std::calloc(1, sizeof head + head.data_len)));
    if (!block) return false;
    std::memcpy(block.get(), &head, sizeof head);
    if (!ShowErrors(dom, handle, kBlacklistLabel, zqi_get_blacklist(handle, block.get())))
        return false;
    // A longer length in the second answer would send the formatter past the block.
    block->data_len = std::min(block->data_len, head.data_len);
    list = block.release();
    return true;
}

// Fills the caller's record; false when the driver is closed or refused.
bool getDriverConnStates(CDom* dom, zqi_handle_ops_s* handle, zqa_get_conn_states_s* states) {
    if (!IsDriverOpen(handle)) return false;
    return ShowErrors(dom, handle, kConnStatesLabel, zqi_get_conn_states(handle, states));
}

// Reads the `count` variables in order; true only when every one was read.
// The end-of-list answer stops the reads unreported, any other failure
// reported.
bool getDriverVariables(CDom* dom, zqi_handle_ops_s* handle, zqa_filter_variable_s* vars,
                        unsigned int count) {
    if (!IsDriverOpen(handle) || count == 0) return false;
    for (unsigned int i = 0; i < count; ++i) {
        int rc = zqi_get_varv(handle, &vars[i]);
        if (rc == ZQI_VAR_END) return false;
        if (!ShowErrors(dom, handle, kVariableLabel, rc)) return false;
    }
    return true;
}

// True when the driver is open and filled the record.
bool getDriverStatistics(CDom* dom, zqi_handle_ops_s* handle, zqa_stats_v2_s* stats,
                         uint32_t size) {
    FC_TRACE(s_Trace, kSource, "getDriverStatistics()");
    if (!IsDriverOpen(handle)) return false;
    FC_TRACE(s_Trace, kSource, "driver is opened calling zqi_get_stats");
    return ShowErrors(dom, handle, kStatsLabel, zqi_get_stats(handle, stats, size));
}

// On return `snapshot` is null or a block from calloc of 72 n + 32 bytes
// holding the UDP table and, right behind its entries, the TCP table; the
// caller frees it. False only when the count request failed. Counts above a
// table's capacity are cut to it; entries the driver counted but did not
// write are zeros.
bool getDriverConnTrack(CDom* dom, zqi_handle_ops_s* handle, zqa_dump_conntrack_s*& snapshot) {
    snapshot = nullptr;
    if (!IsDriverOpen(handle)) return true;

    zqa_dump_conntrack_s totConn;
    std::memset(&totConn, 0, sizeof totConn);
    totConn.first_word = kConnTrackVersion;
    uint32_t word = 0;
    if (!ShowErrors(dom, handle, kConnTrackLabel,
                    zqi_get_conntrack(handle, &totConn, sizeof totConn, &word)))
        return false;
    const uint16_t n = totConn.entry_ct;
    FC_TRACE(s_Trace, kSource, "totConn.entry_ct was %d", int(n));
    if (n == 0) return true;

    const uint32_t bytes = static_cast<uint32_t>(kConnEntrySize * n + 2 * sizeof totConn);
    MallocBlock<zqa_dump_conntrack_s> block(
        static_cast<zqa_dump_conntrack_s*>(std::calloc(1, bytes)));
    if (!block) {
        FC_TRACE(s_Trace, kSource, "malloc %u bytes failed.", bytes);
        return true;
    }

    zqa_dump_conntrack_s* udpConn = block.get();
    writeConnHeader(udpConn, n, kProtocolUdp);
    int rc = requestConnTable(handle, udpConn, &word);
    if (!ShowErrors(dom, handle, kConnTrackLabel, rc)) {
        FC_TRACE(s_Trace, kSource, "rc = %d", rc);
        udpConn->entry_ct = 0;
    }
    const uint16_t udpCount = boundConnCount(udpConn, n);
    FC_TRACE(s_Trace, kSource, "udpConn->entry_ct = %u", unsigned(udpCount));

    const uint16_t rest = static_cast<uint16_t>(n - udpCount);
    zqa_dump_conntrack_s* tcpConn = reinterpret_cast<zqa_dump_conntrack_s*>(
        reinterpret_cast<uint8_t*>(udpConn + 1) + kConnEntrySize * udpCount);
    writeConnHeader(tcpConn, rest, kProtocolTcp);
    if (rest != 0) {
        rc = requestConnTable(handle, tcpConn, &word);
        if (!ShowErrors(dom, handle, kConnTrackLabel, rc)) {
            FC_TRACE(s_Trace, kSource, "rc = %d", rc);
            tcpConn->entry_ct = 0;
        }
    }
    const uint16_t tcpCount = boundConnCount(tcpConn, rest);
    FC_TRACE(s_Trace, kSource, "tcpConn->entry_ct = %u", unsigned(tcpCount));
    snapshot = block.release();
    return true;
}

}  // namespace Diagnostics
}  // namespace Filter
