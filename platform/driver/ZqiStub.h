// Control surface of the stand-in driver interface library, for tests and
// examples. Nothing in fc includes this file.
//
// By default the library simulates a working driver: every call answers with a
// well-formed record, and the connection-tracking table is made from the host's
// sockets (/proc/net/tcp, tcp6, udp, udp6). Tests program single answers with
// OnNext/FailNext and read back every call.
#ifndef FC_PLATFORM_DRIVER_ZQISTUB_H
#define FC_PLATFORM_DRIVER_ZQISTUB_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zqi.h"

namespace ZqiStub {

// One recorded call of a zqi_* or tb_dump_* function.
struct Call {
    std::string name;           // "zqi_get_stats", "tb_dump_filter_variable", ...
    std::vector<int64_t> args;  // scalar arguments in order (ids, levels, sizes, flags)
    std::string in;             // the record's bytes as passed in (when the call takes one)
    uint32_t size = 0;          // the size argument, or the record size the call implies
};

// Restores the default simulation and forgets programming and calls.
void Reset();

// zqi_driver_available answers 1 (available) or 0.
void SetAvailable(bool on);
// zqi_open returns null while set.
void SetOpenFails(bool on);
// The text zqi_get_error writes (truncated to the caller's buffer).
void SetErrorText(const std::string& text);

std::vector<Call> Calls();
std::vector<std::string> CallNames();
void ClearCalls();

// Replaces the simulated answer of the next call of `op` (queued: each call
// takes one). `record` is the call's record, `size` its size in bytes; the
// hook's result is the call's result.
using Hook = std::function<int(void* record, uint32_t size)>;
void OnNext(const std::string& op, Hook hook);
// The next call of `op` returns rc and writes nothing.
void FailNext(const std::string& op, int rc);

// The simulated driver's tables.
void SetConnTrack(const std::vector<zqa_conntrack_entry_s>& udp,
                  const std::vector<zqa_conntrack_entry_s>& tcp);
void UseHostConnTrack();  // the default
void SetBlacklist(const std::string& data, uint32_t addr_count);
void SetProfileBlob(const std::string& blob);
void SetVariable(uint32_t id, uint32_t value);
uint32_t Variable(uint32_t id);
void SetScanCounters(const uint64_t (&counters)[ZQA_SCAN_COUNTERS]);

// Trace bridge.
int TraceLevel();
zqi_trace_handler_fn TraceHandler();
// Delivers one record through the installed handler on the calling thread;
// false when none is installed or the level is 0.
bool FireTrace(int number, const char* source, const char* function, int line,
               const char* message);

// How many times zqi_set_profiler was called, and with which hooks.
int ProfilerRegistrations();
bool ProfilerHooksAreOwn();

}  // namespace ZqiStub

#endif
