// Control surface of the stand-in agent core library, for tests and examples.
// Nothing in fc includes this file.
#ifndef FC_PLATFORM_AGENT_ZQASTANDIN_H
#define FC_PLATFORM_AGENT_ZQASTANDIN_H

#include <lua.hpp>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZqaCore.h"

namespace ZqaStandIn {

struct Trace {
    std::string component;
    std::string file;
    int line;
    std::string function;
    std::string message;  // UTF-8
};

struct Event {
    int id;
    std::string text;  // UTF-8
};

struct LogLine {
    // "fatal", "error", "warning", "message", "status", "info", "verbose",
    // "debug", "trace", "progress" or "user". wxLogVerbose logs at wx's info
    // level: an info record is "verbose" while verbose logging is on.
    std::string level;
    std::string text;  // the raw message, UTF-8
};

struct Member {
    std::string name;
    bool text;
    std::string data;
};

// Tracing: components are off until switched on. Every record written is
// kept; with the environment variable ZQA_TRACE_FILE set (when the first record
// is written) each is also appended to that file as the line
// "[component] file:line function: message", or written to stderr for "-".
void SetTrace(const std::string& component, bool on);
std::vector<Trace> Traces();
std::vector<Event> Events();
// wx log lines kept by the stand-in's log target. It also echoes each on
// stderr as "level: text": from load unless the environment sets
// ZQA_QUIET_LOG=1, then as SetEcho last set it.
std::vector<LogLine> Log();
void SetVerbose(bool on);
void SetEcho(bool on);
// Forgets traces, events, log lines, what ThrowFromTraces and ThrowFromTrace
// armed and the recorded driver calls (those of the driver stand-in, when it
// is loaded in the process).
void Clear();
// The next `count` LogTrace calls throw `error` instead of keeping their
// record, as the trace log of an agent that fails might (0: none).
void ThrowFromTraces(int count, std::exception_ptr error);
// The next LogTrace call whose message is `message` (UTF-8) throws `error`
// instead of keeping its record; once.
void ThrowFromTrace(const std::string& message, std::exception_ptr error);

// A configuration object.
class Dom : public ZqaCore::CDom {
public:
    Dom();
    ~Dom();
    // The value of a setting written on this object, or none when never written.
    std::optional<bool> Setting(const std::string& name) const;
    void StoreSetting(const std::string& name, bool value);

private:
    mutable std::mutex mutex_;
    std::map<std::string, bool> settings_;
};

// A package writer: a real zip file at `path`, or kept only in memory when
// `path` is empty.
class Zip : public ZqaCore::CZipOutputStream {
public:
    explicit Zip(const std::string& path);
    ~Zip();
    bool Add(wxInputStream& in, bool text, const wxString& name);
    bool Close();       // finishes the file; closing twice is harmless
    bool IsOk() const;  // false when the file could not be made or a write failed
    std::vector<Member> Members() const;
    // The next `count` AddFromStream calls fail (return false, add nothing).
    void FailNextAdds(int count);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A second configuration class, for argument tests: registered as
// "SLB.DomView" and convertible to "SLB.Dom". The tag base comes first, so the
// conversion has to move the pointer to the Dom part.
struct ViewTag {
    int tag = 0;
};
class DomView : public ViewTag, public Dom {};

// An unrelated class ("SLB.Other"), for argument tests.
struct Other {
    int value = 0;
};

// Registers the classes "SLB.Dom", "SLB.wx.ZipOutputStream", "SLB.DomView"
// (convertible to "SLB.Dom") and "SLB.Other" in L. Objects pushed with
// SLB3::PushObject stay their owner's; only those made by the Lua functions of
// the stand-in (agent.new_dom, ...) belong to Lua and are freed by __gc.
void RegisterClasses(lua_State* L);

}  // namespace ZqaStandIn

#endif
