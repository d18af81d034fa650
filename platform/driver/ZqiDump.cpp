// Stand-in driver interface library: the tb_dump_* text formatters and
// vsnprintf_safe. Every piece of text goes through the sink's print function.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ZqiInternal.h"

namespace {

// Renders driver records as text for the caller's tb_dump_s, sending each piece through its print
// function. Every tb_dump_* formatter first offers the call to Programmed, and prints its own text
// only when no hook took the call and the record is not null. Records that hold more than one part
// are walked by offset: the UDP table's size locates the TCP table behind it. The names below are
// indexed by state number, so their order must match the count array that tb_dump_conn_states
// prints.
const char* const kStateNames[] = {"UDP",        "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                   "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                   "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};

// Runs a programmed replacement of a formatter, printing through `dump`;
// true when there was one.
bool Programmed(const char* op, std::vector<int64_t> args, tb_dump_s* dump, void* record,
                uint32_t size) {
    // The size argument is forced to 0 for a null record, while the last argument keeps the size
    // as given.
    ZqiStandIn::Hook hook =
        ZqiSim::Begin(op, std::move(args), record, record, record ? size : 0, size);
    if (!hook) return false;
    // The hook receives only the record and its size, so the dump is made current just for the
    // duration of the call and is cleared afterwards.
    ZqiSim::SetCurrentDump(dump);
    hook(record, size);
    ZqiSim::SetCurrentDump(nullptr);
    return true;
}

// "a.b.c.d:port" or "[v6]:port".
std::string Endpoint(uint8_t family, const uint8_t* addr, uint16_t port) {
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(family == 6 ? AF_INET6 : AF_INET, addr, text, sizeof text);
    char out[INET6_ADDRSTRLEN + 16];
    std::snprintf(out, sizeof out, family == 6 ? "[%s]:%u" : "%s:%u", text, unsigned(port));
    return out;
}

// One table of the snapshot; returns the byte size it takes.
size_t DumpTable(tb_dump_s* dump, const zqa_dump_conntrack_s* header, const char* label) {
    dump->print(dump, "%s connections: %u\n", label, unsigned(header->entry_ct));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(header + 1);
    for (unsigned i = 0; i < header->entry_ct; ++i, p += sizeof(zqa_conntrack_entry_s)) {
        zqa_conntrack_entry_s e;
        // Copied into a local, so reading the fields does not depend on how p is aligned.
        std::memcpy(&e, p, sizeof e);
        dump->print(dump, "  %-3s %-21s -> %-21s state %02X uid %u inode %u\n", label,
                    Endpoint(e.family, e.src_addr, e.src_port).c_str(),
                    Endpoint(e.family, e.dst_addr, e.dst_port).c_str(), unsigned(e.state), e.uid,
                    e.inode);
    }
    // The caller uses this size to find the table that follows.
    return sizeof *header + size_t(header->entry_ct) * sizeof(zqa_conntrack_entry_s);
}

// Counts both tables from their headers: with 2 UDP and 3 TCP entries, two headers plus five
// entries. A non-null snapshot must therefore always contain a TCP header, even when that table
// has no entries.
size_t SnapshotSize(const zqa_dump_conntrack_s* udp) {
    if (!udp) return 0;
    size_t first = sizeof *udp + size_t(udp->entry_ct) * sizeof(zqa_conntrack_entry_s);
    zqa_dump_conntrack_s tcp;
    std::memcpy(&tcp, reinterpret_cast<const uint8_t*>(udp) + first, sizeof tcp);
    return first + sizeof tcp + size_t(tcp.entry_ct) * sizeof(zqa_conntrack_entry_s);
}

// Prints the nonzero 64-bit counters of one statistics section.
void DumpSection(tb_dump_s* dump, int number, const uint8_t* section, size_t bytes) {
    dump->print(dump, "section %d (%zu bytes)\n", number, bytes);
    // Trailing bytes that do not fill a 64-bit counter are not shown. The printed index is the
    // position in the section, so skipped zeros leave gaps in the numbering.
    for (size_t i = 0; i < bytes / 8; ++i) {
        uint64_t v;
        std::memcpy(&v, section + 8 * i, sizeof v);
        if (v) dump->print(dump, "  counter[%zu] = %" PRIu64 "\n", i, v);
    }
}

}  // namespace

extern "C" {

void tb_dump_stats(tb_dump_s* dump, zqa_stats_v2_s* stats) {
    if (Programmed("tb_dump_stats", {}, dump, stats, stats ? sizeof *stats : 0) || !stats) return;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(stats);
    // The section pointers must point into this very record. A bytewise copy at another address
    // still carries the old pointers and ends up in this branch.
    if (stats->section[0] != base + ZQA_STATS_SECTION1_OFFSET ||
        stats->section[1] != base + ZQA_STATS_SECTION2_OFFSET ||
        stats->section[2] != base + ZQA_STATS_SECTION3_OFFSET) {
        dump->print(dump, "statistics: layout descriptor not recognised\n");
        return;
    }
    dump->print(dump, "statistics layout %u, %u sections, revision %u\n",
                unsigned(stats->layout_id), unsigned(stats->layout_sections),
                unsigned(stats->layout_revision));
    DumpSection(dump, 1, stats->section[0], ZQA_STATS_SECTION1_SIZE);
    DumpSection(dump, 2, stats->section[1], ZQA_STATS_SECTION2_SIZE);
    DumpSection(dump, 3, stats->section[2], ZQA_STATS_SECTION3_SIZE);
}

void tb_dump_all_conn_track(tb_dump_s* dump, zqa_dump_conntrack_s* snapshot) {
    // The size is worked out before any hook runs, so both table headers are read even when a hook
    // replaces the output.
    if (Programmed("tb_dump_all_conn_track", {}, dump, snapshot,
                   static_cast<uint32_t>(SnapshotSize(snapshot))) ||
        !snapshot)
        return;
    // The TCP table lies right behind the UDP entries.
    size_t first = DumpTable(dump, snapshot, "UDP");
    const uint8_t* second = reinterpret_cast<const uint8_t*>(snapshot) + first;
    DumpTable(dump, reinterpret_cast<const zqa_dump_conntrack_s*>(second), "TCP");
}

void tb_dump_blacklist(tb_dump_s* dump, zqa_blacklist_get_addrs_s* list) {
    // Added in 64 bits and then capped, because a data_len near UINT32_MAX would wrap a 32-bit sum
    // to a small size.
    uint32_t size = list ? static_cast<uint32_t>(std::min<uint64_t>(
                               uint64_t(sizeof *list) + list->data_len, UINT32_MAX))
                         : 0;
    if (Programmed("tb_dump_blacklist", {}, dump, list, size) || !list) return;
    // Each address takes 4 bytes, and the smaller limit wins: addr_ct 5 with data_len 12 lists 3
    // addresses. The heading still prints both fields as they stand.
    uint32_t shown = std::min<uint32_t>(list->addr_ct, list->data_len / 4);
    dump->print(dump, "blacklist: %u addresses, %u bytes\n", list->addr_ct, list->data_len);
    for (uint32_t i = 0; i < shown; ++i) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, list->data + 4 * i, text, sizeof text);
        dump->print(dump, "  %s\n", text);
    }
}

void tb_dump_conn_states(tb_dump_s* dump, zqa_get_conn_states_s* states) {
    if (Programmed("tb_dump_conn_states", {}, dump, states, states ? sizeof *states : 0) || !states)
        return;
    // Capped at the number of names, so a state_ct of 20 prints 12 lines and never indexes past
    // kStateNames.
    uint32_t n = std::min<uint32_t>(states->state_ct, sizeof kStateNames / sizeof kStateNames[0]);
    for (uint32_t i = 0; i < n; ++i)
        dump->print(dump, "%-11s %" PRIu64 "\n", kStateNames[i], states->count[i]);
}

void tb_dump_filter_variable(tb_dump_s* dump, zqa_filter_variable_s* var, int flags) {
    if (Programmed("tb_dump_filter_variable", {flags}, dump, var, var ? sizeof *var : 0) || !var)
        return;
    dump->print(dump, "%u=%u\n", var->id, var->value);
}

int vsnprintf_safe(char* buffer, size_t size, const char* format, va_list args) {
    if (!buffer || size == 0) return 0;
    int n = std::vsnprintf(buffer, size, format ? format : "", args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // Returns the characters actually stored, unlike vsnprintf, which returns the untruncated
    // length: a 20-character text in an 8-byte buffer gives 7.
    return static_cast<int>(std::min<size_t>(size_t(n), size - 1));
}

}  // extern "C"
