// The stand-in agent core library as the module and the tests see it: the
// package writer's zip file, traces from many threads, events, settings and
// the wx log target.
#include <gtest/gtest.h>

#include <wx/log.h>
#include <wx/mstream.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZqaCore.h"
#include "ZqaStandIn.h"
#include "ZqiStandIn.h"

namespace {

// Output and exit status of a shell command.
struct CommandResult {
    int status;
    std::string output;
};

CommandResult RunCommand(const std::string& command) {
    CommandResult result{-1, std::string()};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A path for a new file in the test's temporary directory.
std::string TempPath(const std::string& name) {
    static std::atomic<int> serial(0);
    return testing::TempDir() + "agent_standin_" + std::to_string(getpid()) + "_" +
           std::to_string(serial++) + "_" + name;
}

// Adds one member through the module's view of the package writer.
bool AddMember(ZqaCore::CZipOutputStream& zip, const std::string& name, bool text,
               const std::string& data) {
    wxMemoryInputStream in(data.data(), data.size());
    return zip.AddFromStream(in, text, wxString::FromUTF8(name.c_str()), wxString());
}

// Field `n` (from 0) of each line of `text` that has at least `fields` fields
// and whose first field starts with `lead`.
std::vector<std::string> Column(const std::string& text, size_t n, size_t fields,
                                const std::string& lead = "") {
    std::vector<std::string> column;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> parts;
        std::string word;
        while (words >> word) parts.push_back(word);
        if (parts.size() >= fields && parts[0].rfind(lead, 0) == 0) column.push_back(parts[n]);
    }
    return column;
}

const std::string kBinary("\x00\x01\xff\x80zq\x00", 7);

// The members the zip tests add: name, text flag, bytes.
const ZqaStandIn::Member kMembers[] = {
    {"zqa_stats.txt", true, "statistics\nline two\n"},
    {"zqa.tpf", false, kBinary},
    {"zqa_blacklist.txt", true, ""},
    {"zqa_variables.txt", true, std::string(100000, 'v')},
};

TEST(PackageWriter, ZipFileHoldsTheMembersInOrderWithTheirTextFlags) {
    const std::string path = TempPath("package.zip");
    {
        ZqaStandIn::Zip zip(path);
        ASSERT_TRUE(zip.IsOk());
        for (const ZqaStandIn::Member& m : kMembers)
            ASSERT_TRUE(AddMember(zip, m.name, m.text, m.data));
        ASSERT_TRUE(zip.Close());

        std::vector<ZqaStandIn::Member> members = zip.Members();
        ASSERT_EQ(members.size(), std::size(kMembers));
        for (size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i].name, kMembers[i].name);
            EXPECT_EQ(members[i].text, kMembers[i].text);
            EXPECT_EQ(members[i].data, kMembers[i].data);
        }
    }

    CommandResult list = RunCommand("unzip -l '" + path + "'");
    ASSERT_EQ(list.status, 0) << list.output;
    // Member lines: length, date, time, name.
    std::vector<std::string> names;
    for (const std::string& name : Column(list.output, 3, 4)) {
        if (name.rfind("zqa", 0) == 0) names.push_back(name);
    }
    std::vector<std::string> expectedNames;
    for (const ZqaStandIn::Member& m : kMembers) expectedNames.push_back(m.name);
    EXPECT_EQ(names, expectedNames);

    CommandResult info = RunCommand("unzip -Z '" + path + "'");
    ASSERT_EQ(info.status, 0) << info.output;
    // Member lines: permissions, version, system, size, "t?"/"b?", method, date, time, name.
    std::vector<std::string> kinds;
    for (const std::string& kind : Column(info.output, 4, 9, "-"))
        kinds.push_back(kind.substr(0, 1));
    EXPECT_EQ(kinds, (std::vector<std::string>{"t", "b", "t", "t"})) << info.output;

    EXPECT_EQ(RunCommand("unzip -tq '" + path + "'").status, 0);
    for (const ZqaStandIn::Member& m : kMembers) {
        CommandResult data = RunCommand("unzip -p '" + path + "' " + m.name);
        EXPECT_EQ(data.status, 0);
        EXPECT_EQ(data.output, m.data) << m.name;
    }
    std::remove(path.c_str());
}

TEST(PackageWriter, FailNextAddsFailsThatManyAddsAndLeavesNoTrace) {
    const std::string path = TempPath("failing.zip");
    ZqaStandIn::Zip zip(path);
    zip.FailNextAdds(2);
    EXPECT_FALSE(AddMember(zip, "zqa_stats.txt", true, "one"));
    EXPECT_FALSE(AddMember(zip, "zqa_variables.txt", true, "two"));
    EXPECT_TRUE(AddMember(zip, "zqa.tpf", false, "three"));
    EXPECT_TRUE(zip.Close());
    std::vector<ZqaStandIn::Member> members = zip.Members();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, "zqa.tpf");
    CommandResult names = RunCommand("unzip -Z1 '" + path + "'");
    EXPECT_EQ(names.status, 0);
    EXPECT_EQ(names.output, "zqa.tpf\n");
    std::remove(path.c_str());
}

TEST(PackageWriter, ClosingTwiceIsHarmlessAndAddingAfterwardsFails) {
    const std::string path = TempPath("closed.zip");
    ZqaStandIn::Zip zip(path);
    EXPECT_TRUE(AddMember(zip, "zqa_stats.txt", true, "x"));
    EXPECT_TRUE(zip.Close());
    EXPECT_TRUE(zip.Close());
    EXPECT_FALSE(AddMember(zip, "late.txt", true, "y"));
    EXPECT_EQ(zip.Members().size(), 1u);
    EXPECT_EQ(RunCommand("unzip -tq '" + path + "'").status, 0);
    std::remove(path.c_str());
}

TEST(PackageWriter, EmptyPathKeepsMembersInMemoryAndBadPathRefusesAddsQuietly) {
    ZqaStandIn::Clear();
    ZqaStandIn::Zip memory("");
    EXPECT_TRUE(memory.IsOk());
    EXPECT_TRUE(AddMember(memory, "zqa.tpf", false, kBinary));
    EXPECT_TRUE(memory.Close());
    ASSERT_EQ(memory.Members().size(), 1u);
    EXPECT_EQ(memory.Members()[0].data, kBinary);

    ZqaStandIn::Zip nowhere(TempPath("no_such_dir") + "/package.zip");
    EXPECT_FALSE(nowhere.IsOk());
    EXPECT_FALSE(AddMember(nowhere, "zqa.tpf", false, "x"));
    EXPECT_TRUE(nowhere.Members().empty());
    EXPECT_TRUE(ZqaStandIn::Log().empty());  // the module's tests count log lines exactly
}

// ---- traces

class AgentRecords : public ::testing::Test {
protected:
    void SetUp() override { ZqaStandIn::Clear(); }
    void TearDown() override {
        for (const char* c : {"filter", "diagnostics", "ZQI"}) ZqaStandIn::SetTrace(c, false);
        ZqaStandIn::SetVerbose(false);
        ZqaStandIn::Clear();
    }
};

TEST_F(AgentRecords, TraceComponentsAreSwitchedOneByOne) {
    EXPECT_FALSE(ZqaCore::LogTraceIsEnabled(L"filter"));
    ZqaStandIn::SetTrace("filter", true);
    ZqaStandIn::SetTrace("ZQI", true);
    ZqaStandIn::SetTrace("ZQI", false);
    const struct {
        const wchar_t* component;
        bool enabled;
    } cases[] = {
        {L"filter", true}, {L"diagnostics", false}, {L"ZQI", false}, {L"Filter", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZqaCore::LogTraceIsEnabled(c.component), c.enabled) << wxString(c.component);
        EXPECT_EQ(ZqaCore::LogTraceIsEnabled(wxString(c.component)), c.enabled)
            << wxString(c.component);
    }
    EXPECT_FALSE(ZqaCore::LogTraceIsEnabled(static_cast<const wchar_t*>(nullptr)));
}

TEST_F(AgentRecords, TraceRecordsKeepEveryFieldInUtf8) {
    ZqaCore::LogTrace(wxT("SysHealth.eng"), "plugins/filter/SystemHealth", 321,
                      "CheckSystemHealthMetrics", wxString::FromUTF8("caf\xc3\xa9 %d"));
    std::vector<ZqaStandIn::Trace> traces = ZqaStandIn::Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].component, "SysHealth.eng");
    EXPECT_EQ(traces[0].file, "plugins/filter/SystemHealth");
    EXPECT_EQ(traces[0].line, 321);
    EXPECT_EQ(traces[0].function, "CheckSystemHealthMetrics");
    EXPECT_EQ(traces[0].message, "caf\xc3\xa9 %d");
}

TEST_F(AgentRecords, TracesFromManyThreadsAreAllKeptInEachThreadsOrder) {
    const int kThreads = 8;
    const int kPerThread = 500;
    ZqaStandIn::SetTrace("ZQI", true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (ZqaCore::LogTraceIsEnabled(L"ZQI"))
                    ZqaCore::LogTrace(wxT("ZQI"), "plugins/filter/fc", t, "tb_trace_handler",
                                      wxString::Format("%d", i));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<ZqaStandIn::Trace> traces = ZqaStandIn::Traces();
    ASSERT_EQ(traces.size(), size_t(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (const ZqaStandIn::Trace& trace : traces) {
        ASSERT_GE(trace.line, 0);
        ASSERT_LT(trace.line, kThreads);
        EXPECT_EQ(trace.message, std::to_string(next[size_t(trace.line)]++));
    }
    for (int n : next) EXPECT_EQ(n, kPerThread);
}

// gtest runs death tests of this style in a fresh process of this program,
// which lets them set the environment and initialise wx first.
class AgentFreshProcess : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AgentFreshProcess, TraceFileReceivesEachRecordAsOneLine) {
    const std::string path = TempPath("trace.log");
    EXPECT_EXIT(
        {
            setenv("ZQA_TRACE_FILE", path.c_str(), 1);
            ZqaCore::LogTrace(wxT("filter"), "plugins/filter/fc", 7, "setup_tbtrace", wxT("one"));
            ZqaCore::LogTrace(wxT("ZQI"), "plugins/filter/fc", 8, "tb_trace_handler", wxT("two"));
            std::ifstream file(path);
            std::stringstream text;
            text << file.rdbuf();
            std::exit(text.str() ==
                              "[filter] plugins/filter/fc:7 setup_tbtrace: one\n"
                              "[ZQI] plugins/filter/fc:8 tb_trace_handler: two\n"
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            setenv("ZQA_TRACE_FILE", "-", 1);
            ZqaCore::LogTrace(wxT("filter"), "plugins/filter/fc", 9, "luaopen_fc",
                              wxT("to stderr"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[filter\\] plugins/filter/fc:9 luaopen_fc: to stderr");
}

// ---- events and settings

// A configuration object of the stand-in, seen as the module sees it.
TEST_F(AgentRecords, EventsAreFormattedThroughTheWxFront) {
    ZqaStandIn::Dom dom;
    ZqaCore::CDom& cdom = dom;
    const std::string longName(70, 'n');
    const struct {
        std::function<void()> write;
        int id;
        std::string text;
    } cases[] = {
        {[&] {
             cdom.AgentEventWrite(1001, "%.64s|%08x (%.128s)", wxString("zqi_get_stats"), 0x1fu,
                                  wxString("device gone"));
         },
         1001, "zqi_get_stats|0000001f (device gone)"},
        {[&] {
             cdom.AgentEventWrite(1001, "%.64s|%08x (%.128s)", wxString(longName), 0x80004005u,
                                  wxString::FromUTF8("d\xc3\xa9j\xc3\xa0"));
         },
         1001, std::string(64, 'n') + "|80004005 (d\xc3\xa9j\xc3\xa0)"},
        {[&] { cdom.AgentEventWrite(7, wxT("%s-%d"), "narrow", -3); }, 7, "narrow--3"},
        {[&] { cdom.DoAgentEventWriteUtf8(8, "%s|%u", "caf\xc3\xa9", 5u); }, 8, "caf\xc3\xa9|5"},
    };
    for (const auto& c : cases) c.write();
    std::vector<ZqaStandIn::Event> events = ZqaStandIn::Events();
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].id, cases[i].id);
        EXPECT_EQ(events[i].text, cases[i].text);
    }
}

TEST_F(AgentRecords, SettingsBelongToTheirObjectAndKeepTheLastValue) {
    ZqaStandIn::Dom first;
    ZqaStandIn::Dom second;
    ZqaCore::CDom& cdom = first;
    EXPECT_TRUE(cdom.Set("zqp.filter.FailOpenUnloadDriver", true));
    EXPECT_EQ(first.Setting("zqp.filter.FailOpenUnloadDriver"), std::optional<bool>(true));
    cdom.Set("zqp.filter.FailOpenUnloadDriver", false);
    EXPECT_EQ(first.Setting("zqp.filter.FailOpenUnloadDriver"), std::optional<bool>(false));
    EXPECT_EQ(first.Setting("zqp.filter.Other"), std::nullopt);
    EXPECT_EQ(second.Setting("zqp.filter.FailOpenUnloadDriver"), std::nullopt);
}

TEST_F(AgentRecords, ClearForgetsRecordsAndDriverCallsButKeepsSwitches) {
    ZqaStandIn::SetTrace("filter", true);
    ZqaCore::LogTrace(wxT("filter"), "plugins/filter/fc", 1, "f", wxT("m"));
    ZqaStandIn::Dom dom;
    dom.DoAgentEventWriteUtf8(1001, "e");
    wxLogError("an error");
    zqi_close(zqi_open());
    ASSERT_FALSE(ZqiStandIn::CallNames().empty());
    ZqaStandIn::Clear();
    EXPECT_TRUE(ZqaStandIn::Traces().empty());
    EXPECT_TRUE(ZqaStandIn::Events().empty());
    EXPECT_TRUE(ZqaStandIn::Log().empty());
    EXPECT_TRUE(ZqiStandIn::CallNames().empty());
    EXPECT_TRUE(ZqaCore::LogTraceIsEnabled(L"filter"));
}

// ---- the wx log target

TEST_F(AgentRecords, LogKeepsRawMessagesWithTheirLevels) {
    wxLogError("Failed to output cloud config");
    wxLogVerbose("hidden while verbose logging is off");
    ZqaStandIn::SetVerbose(true);
    wxLogVerbose("SysHealth: rc=%d endSt=%s", 1, "Act");
    ZqaStandIn::SetVerbose(false);
    wxLogWarning("careful %s", wxString::FromUTF8("\xc3\xa9"));
    wxLogMessage("plain");
    std::vector<ZqaStandIn::LogLine> log = ZqaStandIn::Log();
    const ZqaStandIn::LogLine expected[] = {
        {"error", "Failed to output cloud config"},
        {"verbose", "SysHealth: rc=1 endSt=Act"},
        {"warning", "careful \xc3\xa9"},
        {"message", "plain"},
    };
    ASSERT_EQ(log.size(), std::size(expected));
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].level, expected[i].level);
        EXPECT_EQ(log[i].text, expected[i].text);
    }
}

TEST_F(AgentRecords, LogLinesFromOtherThreadsArriveAtOnce) {
    std::thread([] { wxLogError("from a driver thread %d", 3); }).join();
    std::vector<ZqaStandIn::LogLine> log = ZqaStandIn::Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, "error");
    EXPECT_EQ(log[0].text, "from a driver thread 3");
}

}  // namespace
