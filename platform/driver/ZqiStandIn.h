// Control surface of the stand-in driver interface library, for tests and
// examples. Nothing in fc includes this file.
//
// By default the library simulates a working driver: every call answers with a
// well-formed record, and the connection-tracking table is made from the host's
// sockets (/proc/net/tcp, tcp6, udp, udp6). Tests program single answers with
// OnNext/FailNext/ReplyNext and read back every call. Everything here is
// thread-safe.
#ifndef FC_PLATFORM_DRIVER_ZQISTANDIN_H
#define FC_PLATFORM_DRIVER_ZQISTANDIN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zqi.h"

namespace ZqiStandIn {

// The most bytes of a record the call log keeps in Call::in: the first
// 65536. Every request record is shorter; a formatter's record (a
// connection-tracking snapshot, a blacklist) can be megabytes, and the log
// keeps only its start. Call::size still says how large it was.
const uint32_t kCallInLimit = 65536;

// One recorded call of a zqi_* or tb_dump_* function (vsnprintf_safe is not
// recorded).
struct Call {
    std::string name;              // "zqi_get_stats", "tb_dump_filter_variable", ...
    std::vector<int64_t> args;     // scalar arguments in order (ids, levels, sizes, flags)
    std::string in;                // the record's bytes as passed in (when the call takes
                                   // one), at most the first kCallInLimit
    uint32_t size = 0;             // the size argument, or the record size the call implies
    const void* record = nullptr;  // the record's address as passed in
    // For a call whose answer is kept (zqi_get_scan_metrics): its result and
    // the record's bytes as the call left them.
    bool answered = false;
    int result = 0;
    std::string out;
};

// What each call records and what a programmed hook receives as (record, size):
//   zqi_open, zqi_close, zqi_driver_available, zqi_set_profiler:
//                            no args; hook gets (null, 0). For zqi_open a
//                            nonzero hook result makes it return null.
//   zqi_get_error            args {size}; hook gets (buffer, size); in = "".
//   zqi_get_stats            args {size}; (record, size); in = the record,
//                            at most 6408 bytes.
//   zqi_get_conntrack        args {size}; (header, size); in = the 16-byte header.
//   zqi_get_blacklist        no args; (record, 44 + length word); in = the
//                            44-byte head; size = 44 + length word.
//   zqi_get_conn_states      no args; (record, its size); in = the record.
//   zqi_get_varv             args {id}; (record, 8); in = the 8 bytes.
//   zqi_get_var              args {id}; (record, 8); in = the 8 bytes.
//   zqi_set_var              args {id, value}; hook gets a zqa_filter_variable_s
//                            {id, value} and 8.
//   zqi_get_profile_stats    args {length word}; (request, 4 + length word);
//                            in = the 4-byte length word.
//   zqi_set_trace_level      args {level}; hook gets (int* level, 4).
//   zqi_set_trace_handler    no args; hook gets (zqi_trace_handler_fn*, 8).
//   zqi_set_scan_monitoring  no args; (config, 16392); in = the configuration.
//   zqi_get_scan_metrics     args {size}; (record, size); in = the record, at
//                            most 192 bytes; answered: result and out = the
//                            record as the call left it (same bytes as in).
//   tb_dump_stats, tb_dump_conn_states
//                            no args; (record, its size); in = the record.
//   tb_dump_all_conn_track   no args; (snapshot, 32 + 72 x its entries);
//                            in = the snapshot's first kCallInLimit bytes.
//   tb_dump_blacklist        no args; (record, 44 + length word); in = the
//                            record's first kCallInLimit bytes.
//   tb_dump_filter_variable  args {flags}; (record, 8); in = the 8 bytes.
// A hook that replaces a tb_dump_* formatter prints with DumpPrint; its
// result is ignored.

// Restores the default simulation and forgets programming and calls. The
// profiler registrations are the process's history and are kept.
void Reset();

// zqi_driver_available answers 1 (available) or 0. While unavailable, the
// queries (statistics, tables, variables, profile, scan monitoring) fail with
// -19 and the error text "driver not available".
void SetAvailable(bool on);
// zqi_open returns null while set.
void SetOpenFails(bool on);
// The text zqi_get_error writes (truncated to the caller's buffer). Default
// "no error".
void SetErrorText(const std::string& text);

std::vector<Call> Calls();
std::vector<std::string> CallNames();
void ClearCalls();

// Replaces the simulated answer of the next call of `op` (queued: each call
// takes one). `record` is the call's record, `size` its size in bytes; the
// hook's result is the call's result. An empty hook (nullptr) lets that call
// answer with the simulation, so that a later call can be programmed.
using Hook = std::function<int(void* record, uint32_t size)>;
void OnNext(const std::string& op, Hook hook);
// The next call of `op` returns rc and writes nothing.
void FailNext(const std::string& op, int rc);
// The next call of `op` writes `bytes` into its record at byte `offset`
// (clipped to the record's size) and returns rc. Meant for scripts: counts,
// lengths, layout words and blobs as raw bytes.
void ReplyNext(const std::string& op, int rc, const std::string& bytes, uint32_t offset = 0);
// Number of programmed answers not yet taken.
int Pending();

// Inside a hook that replaces a tb_dump_* formatter: prints `text` through
// the dump sink being formatted (as the format "%s").
void DumpPrint(const std::string& text);

// The simulated driver's tables.
void SetConnTrack(const std::vector<zqa_conntrack_entry_s>& udp,
                  const std::vector<zqa_conntrack_entry_s>& tcp);
void UseHostConnTrack();  // the default
void SetBlacklist(const std::string& data, uint32_t addr_count);
void SetProfileBlob(const std::string& blob);
void SetVariable(uint32_t id, uint32_t value);
uint32_t Variable(uint32_t id);
// The counters the next zqi_get_scan_metrics answers; every read then adds a
// fixed step to each.
void SetScanCounters(const uint64_t (&counters)[ZQA_SCAN_COUNTERS]);

// Handles opened with zqi_open and not yet closed.
int OpenHandles();

// Trace bridge.
// The level of the most recent zqi_set_trace_level (0 after Reset).
int TraceLevel();
// The handler of the most recent zqi_set_trace_handler, or null.
zqi_trace_handler_fn TraceHandler();
// Delivers one record through the installed handler on the calling thread,
// while the level of the handle it was installed on is above 0; false when
// nothing was delivered. The handler gets its own writable copy of `message`.
bool FireTrace(int number, const char* source, const char* function, int line, const char* message);

// How many times zqi_set_profiler was called, and whether the last call
// passed the library's own profiler_blockfilter and profiler_running.
int ProfilerRegistrations();
bool ProfilerHooksAreOwn();

}  // namespace ZqiStandIn

// ZqiStandIn::ClearCalls under a plain name, for the agent stand-in: it does not
// link this library and looks this function up when the library is loaded
// (ZqaStandIn::Clear).
extern "C" void zqi_standin_clear_calls(void);

#endif
