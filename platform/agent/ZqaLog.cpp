// The stand-in's wx log target: installed when the library is loaded, it keeps
// the raw message of every record with its level name and echoes it on stderr
// (unless ZQA_QUIET_LOG=1 when the library is loaded, or SetEcho(false)).
//
// The agent never initialises wx, so wxThread::IsMain() holds on every thread
// and wx hands records of all threads straight to the target, which is
// therefore thread-safe itself. (wxInitialize would end this arrangement: it
// deletes the active target and queues the records of other threads until
// the main thread flushes them. Nothing in this process calls it.)
#include <wx/log.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZqaInternal.h"
#include "ZqaStandIn.h"

namespace {

const char kQuietVariable[] = "ZQA_QUIET_LOG";

struct LevelName {
    wxLogLevel level;
    const char* name;
};

// wxLOG_Info is also the level of wxLogVerbose, told apart below.
const LevelName kLevelNames[] = {
    {wxLOG_FatalError, "fatal"}, {wxLOG_Error, "error"},   {wxLOG_Warning, "warning"},
    {wxLOG_Message, "message"},  {wxLOG_Status, "status"}, {wxLOG_Info, "info"},
    {wxLOG_Debug, "debug"},      {wxLOG_Trace, "trace"},   {wxLOG_Progress, "progress"},
};
const char kVerboseName[] = "verbose";
const char kUserName[] = "user";

// The name of a record's level. wxLogVerbose logs at wxLOG_Info and only while
// verbose logging is on, so an info record is named "verbose" then.
const char* NameOf(wxLogLevel level) {
    if (level == wxLOG_Info && wxLog::GetVerbose()) return kVerboseName;
    for (const LevelName& row : kLevelNames) {
        if (row.level == level) return row.name;
    }
    return kUserName;
}

// The kept lines; made once and never destroyed, so that a record logged while
// the process ends still finds them.
struct Lines {
    std::mutex mutex;
    std::vector<ZqaStandIn::LogLine> lines;
};

// The one Lines of the process.
Lines& TheLines() {
    static Lines* lines = new Lines;
    return *lines;
}

// Whether records are echoed on stderr: off when the environment says
// ZQA_QUIET_LOG=1 at load, then as SetEcho last set it.
std::atomic<bool> s_echo{true};

// Keeps every record it is given, from any thread, and echoes it while s_echo.
class KeepingLog : public wxLog {
protected:
    // The raw message, without the time stamp of wx's text formatting.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        try {
            ZqaStandIn::LogLine line{NameOf(level), std::string(msg.utf8_str())};
            if (s_echo.load()) {
                std::fprintf(stderr, "%s: %s\n", line.level.c_str(), line.text.c_str());
            }
            Lines& l = TheLines();
            std::lock_guard<std::mutex> lock(l.mutex);
            l.lines.push_back(std::move(line));
        } catch (...) {}
    }
};

// Makes the keeping target the active one for the life of the process.
bool InstallTarget() {
    const char* quiet = std::getenv(kQuietVariable);
    s_echo = !(quiet && std::strcmp(quiet, "1") == 0);
    delete wxLog::SetActiveTarget(new KeepingLog);
    return true;
}

const bool s_installed = InstallTarget();

}  // namespace

namespace ZqaSim {

// Forgets the kept lines.
void ClearLog() {
    Lines& l = TheLines();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.lines.clear();
}

}  // namespace ZqaSim

namespace ZqaStandIn {

// A copy of the kept lines, in the order logged.
std::vector<LogLine> Log() {
    Lines& l = TheLines();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.lines;
}

// wxLogVerbose records pass only while this is on.
void SetVerbose(bool on) { wxLog::SetVerbose(on); }

// Log lines are echoed on stderr while this is on; they are kept either way.
void SetEcho(bool on) { s_echo = on; }

}  // namespace ZqaStandIn
