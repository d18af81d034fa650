// Control surface of the stand-in agent core library, for tests and examples.
// Nothing in fc includes this file.
#ifndef FC_PLATFORM_AGENT_ZQASTUB_H
#define FC_PLATFORM_AGENT_ZQASTUB_H

#include <lua.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZqaCore.h"

namespace ZqaStub {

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
    std::string level;  // "error", "warning", "message", "status", "info", "verbose", "debug", "trace"
    std::string text;   // the raw message, UTF-8
};

struct Member {
    std::string name;
    bool text;
    std::string data;
};

// Tracing: components are off until switched on.
void SetTrace(const std::string& component, bool on);
std::vector<Trace> Traces();
std::vector<Event> Events();
// wx log lines kept by the stand-in's log target (it also prints them to stderr
// unless the environment sets ZQA_QUIET_LOG=1).
std::vector<LogLine> Log();
void SetVerbose(bool on);
// Forgets traces, events, log lines and the recorded driver calls.
void Clear();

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
    bool Close();  // finishes the file; closing twice is harmless
    std::vector<Member> Members() const;
    // The next `count` AddFromStream calls fail (return false, add nothing).
    void FailNextAdds(int count);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Registers the classes "SLB.Dom" and "SLB.wx.ZipOutputStream" in L.
void RegisterClasses(lua_State* L);

}  // namespace ZqaStub

#endif
