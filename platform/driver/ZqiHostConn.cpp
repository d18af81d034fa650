// Stand-in driver interface library: the host's TCP and UDP sockets as the
// simulated driver's connection-tracking table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ZqiInternal.h"

namespace {

// Turns the host's socket tables under /proc/net into connection-tracking entries. HostSockets
// picks the files of one protocol, reads each whole with ReadFile and joins what ParseProcNet
// makes of them. Nothing is cached, so each call reads the files again.
struct ProcFile {
    const char* path;
    uint8_t family;
    uint8_t protocol;
};

// The last column is the IP protocol number, 17 for UDP and 6 for TCP. IPv4 comes before IPv6 for
// each, which sets the order of the entries returned.
const ProcFile kProcFiles[] = {
    {"/proc/net/udp", 4, 17},
    {"/proc/net/udp6", 6, 17},
    {"/proc/net/tcp", 4, 6},
    {"/proc/net/tcp6", 6, 6},
};

// Hex address as the kernel prints it (each 32-bit word in the host's order)
// into network-order bytes; false unless it has the family's length.
bool ParseAddress(const char* hex, uint8_t family, uint8_t* out) {
    size_t words = family == 6 ? 4 : 1;
    if (std::strlen(hex) != words * 8) return false;
    for (size_t w = 0; w < words; ++w) {
        char part[9];
        std::memcpy(part, hex + 8 * w, 8);
        part[8] = '\0';
        char* end = nullptr;
        uint32_t v = static_cast<uint32_t>(std::strtoul(part, &end, 16));
        if (*end != '\0') return false;
        // Storing the word in host order restores the network bytes: on a little-endian host
        // "0100007F" becomes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(out + 4 * w, &v, sizeof v);
    }
    return true;
}

// A file that cannot be opened reads as empty text, which later yields no entries.
std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

namespace ZqiSim {

std::vector<zqa_conntrack_entry_s> ParseProcNet(const std::string& text, uint8_t family,
                                                uint8_t protocol) {
    std::vector<zqa_conntrack_entry_s> entries;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the column heading
    while (std::getline(lines, line)) {
        char local[40], remote[40];
        unsigned lport, rport, state, uid;
        unsigned long inode;
        // Starred fields are skipped and not counted, so a full match is 7. Ports and state are
        // hexadecimal, so "0016" is port 22; uid and inode are decimal. The width 39 leaves room
        // for the terminator.
        if (std::sscanf(line.c_str(),
                        " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*s %*s %*s %u %*u %lu",
                        local, &lport, remote, &rport, &state, &uid, &inode) != 7)
            continue;
        zqa_conntrack_entry_s e;
        // Zeroed first because an IPv4 address fills only the first 4 bytes of its field.
        std::memset(&e, 0, sizeof e);
        if (!ParseAddress(local, family, e.src_addr) || !ParseAddress(remote, family, e.dst_addr))
            continue;
        e.family = family;
        e.protocol = protocol;
        e.state = static_cast<uint16_t>(state);
        e.src_port = static_cast<uint16_t>(lport);
        e.dst_port = static_cast<uint16_t>(rport);
        e.uid = uid;
        e.inode = static_cast<uint32_t>(inode);
        entries.push_back(e);
    }
    return entries;
}

std::vector<zqa_conntrack_entry_s> HostSockets(uint8_t protocol) {
    std::vector<zqa_conntrack_entry_s> all;
    for (const ProcFile& file : kProcFiles) {
        if (file.protocol != protocol) continue;
        std::vector<zqa_conntrack_entry_s> some =
            ParseProcNet(ReadFile(file.path), file.family, protocol);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

}  // namespace ZqiSim
