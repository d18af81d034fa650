// Internals of the stand-in driver interface library, shared by its sources.
// Nothing outside platform/driver includes this file.
#ifndef FC_PLATFORM_DRIVER_ZQIINTERNAL_H
#define FC_PLATFORM_DRIVER_ZQIINTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "ZqiStandIn.h"

namespace ZqiSim {

// Number of filter variables the simulated driver knows (ids 0 .. 172).
enum { kVariableCount = 173 };

// The operation's next programmed answer, taken after recording the call.
// An empty hook means "answer with the simulation". `record` is remembered
// by address only; `in` holds the bytes the caller passed in (the call log
// keeps at most the first ZqiStandIn::kCallInLimit of them).
ZqiStandIn::Hook Begin(const char* op, std::vector<int64_t> args, const void* record,
                       const void* in, uint32_t in_size, uint32_t size);

// Keeps the answer of the most recent call of `op` on `record`: its result
// and the record's first `size` bytes as the call left them (nothing when
// there is no memory for them).
void Answer(const char* op, const void* record, int result, uint32_t size) noexcept;

// Records a call that cannot be programmed (zqi_close).
void Record(const char* op, std::vector<int64_t> args);

// The host's sockets of one protocol (6 or 17), read from /proc/net.
std::vector<zqa_conntrack_entry_s> HostSockets(uint8_t protocol);

// Parses one /proc/net/{tcp,udp}[6] text into entries; lines that do not
// parse are skipped.
std::vector<zqa_conntrack_entry_s> ParseProcNet(const std::string& text, uint8_t family,
                                                uint8_t protocol);

// The dump sink a programmed tb_dump_* hook prints through (DumpPrint).
void SetCurrentDump(tb_dump_s* dump);

}  // namespace ZqiSim

#endif
