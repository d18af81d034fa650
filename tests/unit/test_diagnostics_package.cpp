// The table dumps, the rule profile and the whole diagnostic package, through
// the stand-in driver and package writer.
#include "test_diagnostics_support.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

using namespace diag_test;
namespace D = Filter::Diagnostics;

using Texts = std::vector<std::string>;

namespace {

using DumpFunction = bool (*)(ZqaCore::CDom*, zqi_handle_ops_s*, ZqaCore::CZipOutputStream&);

// ---- table dumps

struct TableDump {
    // Doubles as the text the dump is expected to trace on entry, "AddDriverVariables()" for
    // example, and as the key by which the tests spot the one dump that calls its formatter 173
    // times.
    const char* routine;
    DumpFunction dump;
    const char* formatter;
    const char* member;
};

// The order matters: TableDumpsWithTheDriverClosed pairs these rows by index with its own list of
// expected answers, so a row added or moved here needs the same change there.
const TableDump kTableDumps[] = {
    {"AddDriverVariables", &D::AddDriverVariables, "tb_dump_filter_variable", "zqa_variables.txt"},
    {"AddDriverConnTrack", &D::AddDriverConnTrack, "tb_dump_all_conn_track", "zqa_conn_track.txt"},
    {"AddDriverBlacklist", &D::AddDriverBlacklist, "tb_dump_blacklist", "zqa_blacklist.txt"},
    {"AddDriverConnStates", &D::AddDriverConnStates, "tb_dump_conn_states", "zqa_conn_states.txt"},
};

TEST_F(DiagnosticsTest, TableDumpMemberIsExactlyTheFormattersText) {
    // With no connections the connection-tracking dump succeeds without adding a member, and the
    // check for exactly one member below would fail for that row.
    SetConnections(1, 1);
    for (const TableDump& t : kTableDumps) {
        SCOPED_TRACE(t.routine);
        // Drops the traces of the previous row, so that the first function message read below is
        // the entry trace of the dump under test.
        ZqaStandIn::Clear();
        ZqaStandIn::Zip package("");
        // One formatter call prints the text; the variables dump makes 172 more
        // that print their defaults, so it prints nothing through those.
        ZqiStandIn::OnNext(t.formatter, [](void*, uint32_t) {
            // The percent sequences must reach the member unchanged. A dump that used the
            // formatted text as a printf format again would alter them.
            ZqiStandIn::DumpPrint("100% %s %d\n");
            ZqiStandIn::DumpPrint("second line\n");
            // Zero is the formatter's success answer; the dump goes on and adds what was printed.
            return 0;
        });
        // Queued answers are used up in order: the printing one above serves variable 0, and these
        // 172 answer 0 without printing for variables 1 to 172.
        if (std::string(t.routine) == "AddDriverVariables")
            for (int i = 1; i < 173; ++i) ZqiStandIn::FailNext(t.formatter, 0);
        EXPECT_TRUE(t.dump(&dom, handle, package));
        std::vector<ZqaStandIn::Member> members = package.Members();
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].name, t.member);
        EXPECT_TRUE(members[0].text);
        EXPECT_EQ(members[0].data, "100% %s %d\nsecond line\n");
        EXPECT_EQ(FunctionMessages().at(0), std::string(t.routine) + ": " + t.routine + "()");
    }
}

// A formatter that succeeds but prints nothing still gives a member, an empty one. The dump's
// answer turns false when the package refuses the member.
TEST_F(DiagnosticsTest, TableDumpOfAnEmptyFormatterAndARefusingPackage) {
    SetConnections(1, 1);
    for (const TableDump& t : kTableDumps) {
        SCOPED_TRACE(t.routine);
        ZqaStandIn::Zip package("");
        // Every formatter call of the dump needs a silent answer; one too few and the default text
        // of the last variable would land in the member.
        int calls = std::string(t.routine) == "AddDriverVariables" ? 173 : 1;
        for (int i = 0; i < calls; ++i) ZqiStandIn::FailNext(t.formatter, 0);
        EXPECT_TRUE(t.dump(&dom, handle, package));
        ASSERT_EQ(package.Members().size(), 1u);
        EXPECT_EQ(package.Members()[0].data, "");

        package.FailNextAdds(1);
        // The silent answers are used up by now, so this run formats real text and fails solely
        // because the package refuses it. The count below stays at the one member of the first
        // run.
        EXPECT_FALSE(t.dump(&dom, handle, package));
        EXPECT_EQ(package.Members().size(), 1u);
    }
}

TEST_F(DiagnosticsTest, TableDumpsWithTheDriverClosed) {
    ZqiStandIn::SetAvailable(false);
    // Runs parallel to kTableDumps: the true belongs to AddDriverConnTrack, which succeeds but
    // still adds no member.
    const bool expected[] = {false, true, false, false};  // only the snapshot succeeds without one
    for (size_t i = 0; i < sizeof kTableDumps / sizeof kTableDumps[0]; ++i) {
        const TableDump& t = kTableDumps[i];
        SCOPED_TRACE(t.routine);
        ZqaStandIn::Clear();
        EXPECT_EQ(t.dump(&dom, handle, zip), expected[i]);
        // The availability question is the whole conversation with the driver: no table is read
        // and no formatter runs once it is answered with no.
        EXPECT_EQ(ZqiStandIn::CallNames(), (Texts{"zqi_driver_available"}));
        EXPECT_EQ(Messages(), (Texts{std::string(t.routine) + "()", "IsDriverOpen 0"}));
    }
    // The package is shared by all four rows, so this also covers the dump that returned true:
    // success does not imply a member.
    EXPECT_TRUE(zip.Members().empty());
    EXPECT_TRUE(ZqaStandIn::Events().empty());
}

TEST_F(DiagnosticsTest, VariablesDumpFormatsAll173InOrder) {
    ZqiStandIn::SetVariable(5, 77);
    ASSERT_TRUE(D::AddDriverVariables(&dom, handle, zip));
    std::vector<ZqiStandIn::Call> calls = CallsOf("tb_dump_filter_variable");
    ASSERT_EQ(calls.size(), 173u);
    std::string expected;
    for (uint32_t i = 0; i < 173; ++i) {
        // The first word of the record handed to the formatter is the variable's index, so this
        // proves both the order and that no index is skipped or repeated.
        EXPECT_EQ(At<uint32_t>(calls[i].in, 0), i);
        EXPECT_EQ(calls[i].args, std::vector<int64_t>{0}) << "the third argument";
        expected += std::to_string(i) + "=" + std::to_string(ZqiStandIn::Variable(i)) + "\n";
    }
    EXPECT_NE(expected.find("\n5=77\n"), std::string::npos);
    ASSERT_EQ(zip.Members().size(), 1u);
    EXPECT_EQ(zip.Members()[0].data, expected);

    // Nothing is formatted unless every variable was read.
    ZqaStandIn::Clear();
    // Lets 100 reads through to the simulation and refuses the 101st. A dump that formatted each
    // variable as soon as it was read would have logged 100 formatter calls by then.
    for (int i = 0; i < 100; ++i) ZqiStandIn::OnNext("zqi_get_varv", nullptr);
    ZqiStandIn::FailNext("zqi_get_varv", ZQI_VAR_END);
    EXPECT_FALSE(D::AddDriverVariables(&dom, handle, zip));
    EXPECT_TRUE(CallsOf("tb_dump_filter_variable").empty());
    // This is the member of the first, successful dump: clearing the logs leaves the package
    // alone, and the refused dump added nothing to it.
    EXPECT_EQ(zip.Members().size(), 1u);
}

TEST_F(DiagnosticsTest, ConnTrackDumpFormatsTheSnapshotItTook) {
    SetConnections(2, 1);
    ASSERT_TRUE(D::AddDriverConnTrack(&dom, handle, zip));
    std::vector<ZqiStandIn::Call> tables = CallsOf("zqi_get_conntrack");
    std::vector<ZqiStandIn::Call> dumps = CallsOf("tb_dump_all_conn_track");
    ASSERT_EQ(dumps.size(), 1u);
    // The table is requested more than once, and the formatter must get the very buffer the second
    // request filled, not a copy or a table read later.
    EXPECT_EQ(dumps[0].record, tables.at(1).record);
    // 72 bytes for each of the three connections set above and 32 besides, 248 in all. A size
    // taken from one protocol's count alone would not match.
    EXPECT_EQ(dumps[0].size, 32u + 72 * 3);
    ASSERT_EQ(zip.Members().size(), 1u);
    const std::string text = zip.Members()[0].data;
    // Position 0 means the text starts with the UDP count, with nothing printed before it.
    EXPECT_EQ(text.find("UDP connections: 2\n"), 0u) << text;
    EXPECT_NE(text.find("TCP connections: 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("10.0.0.101:40101"), std::string::npos) << text;

    // No tracked connections: success without a member.
    SetConnections(0, 0);
    ZqaStandIn::Zip none("");
    EXPECT_TRUE(D::AddDriverConnTrack(&dom, handle, none));
    EXPECT_TRUE(none.Members().empty());
}

TEST_F(DiagnosticsTest, BlacklistAndConnStatesDumpsFormatTheirRecords) {
    ASSERT_TRUE(D::AddDriverBlacklist(&dom, handle, zip));
    std::vector<ZqiStandIn::Call> reads = CallsOf("zqi_get_blacklist");
    ASSERT_EQ(reads.size(), 2u);
    // Two reads are made and the second one's record is what gets formatted; the addresses are
    // compared, so a copy would fail here.
    EXPECT_EQ(CallsOf("tb_dump_blacklist").at(0).record, reads[1].record);

    // Remembers where the dump's record lay. Once the dump has returned, the pointer is compared
    // and not read through.
    zqa_get_conn_states_s* seen = nullptr;
    ZqiStandIn::OnNext("zqi_get_conn_states", [&seen](void* record, uint32_t) {
        seen = static_cast<zqa_get_conn_states_s*>(record);
        std::memset(seen, 0, sizeof *seen);
        // Two states give two lines in the member: count[0] stays 0 from the memset and prints as
        // the UDP line, and count[1] prints as 42 for ESTABLISHED.
        seen->state_ct = 2;
        seen->count[1] = 42;
        return 0;
    });
    ASSERT_TRUE(D::AddDriverConnStates(&dom, handle, zip));
    EXPECT_EQ(CallsOf("tb_dump_conn_states").at(0).record, seen);
    EXPECT_EQ(MemberNames(zip), (Texts{"zqa_blacklist.txt", "zqa_conn_states.txt"}));
    EXPECT_EQ(zip.Members()[1].data, "UDP         0\nESTABLISHED 42\n");

    ZqiStandIn::FailNext("zqi_get_blacklist", -1);
    EXPECT_FALSE(D::AddDriverBlacklist(&dom, handle, zip));
    // The one call is left from the successful dump at the top of the test; the refused read adds
    // none.
    EXPECT_TRUE(CallsOf("tb_dump_blacklist").size() == 1u);
    // The driver's -1 appears as ffffffff in the event. As it is the sole event, the successful
    // dumps before it raised none.
    EXPECT_EQ(EventTexts(), (Texts{"BLACKLIST_ADD|ffffffff (no error)"}));
}

// ---- the rule profile

const std::string kBlob("\x01\x00\x02\x00\xff\x7f%s\n", 10);

// Programs the next `n` profile calls to answer with the simulation.
void PassProfileCalls(int n) {
    // Answers are taken in the order they were queued, so one passed call followed by a programmed
    // answer leaves the sizing call alone and hits the fetch.
    for (int i = 0; i < n; ++i) ZqiStandIn::OnNext("zqi_get_profile_stats", nullptr);
}

struct ProfileCase {
    const char* what;
    void (*setup)();
    // Expected bytes of the zqa.tpf member; empty where no profile could be had, since the member
    // is added even then.
    std::string member;
    // Value of variable 62 after the dump. The cases that leave it alone start from 1, so a 1 here
    // means it was not cleared.
    uint32_t variable62;
    // Whether the dump writes the variable at all. Its value cannot tell: "flag 0 kept" and a
    // cleared flag both end at 0.
    bool cleared;
    Texts events;
    Texts messages;
};

// Whatever goes wrong between sizing and clearing the flag, the dump answers true and adds one
// binary member. The cases differ in its bytes, in the flag, and in what is reported: a refused
// sizing leaves no event, a refused fetch does.
TEST_F(DiagnosticsTest, RuleProfileFailureTable) {
    const ProfileCase cases[] = {
        {"sizing refused",
         [] { ZqiStandIn::FailNext("zqi_get_profile_stats", -2); },
         "",
         1,
         false,
         {},
         {"AddDriverRuleStats()"}},
        {"no profile data",
         [] { ZqiStandIn::SetProfileBlob(""); },
         "",
         1,
         false,
         {},
         {"AddDriverRuleStats()"}},
        {"block not allocated",
         [] { FailAlloc::FailNext(4 + kBlob.size()); },
         "",
         1,
         false,
         {},
         {"AddDriverRuleStats()", "malloc() failed"}},
        {"fetch refused",
         [] {
             // The sizing call must succeed first, or this would repeat the first case. The -3
             // then shows up as fffffffd in the event and in the message.
             PassProfileCalls(1);
             ZqiStandIn::FailNext("zqi_get_profile_stats", -3);
         },
         "",
         1,
         false,
         {"zqi_get_profile_stats()|fffffffd (no error)"},
         {"AddDriverRuleStats()", "AgentWrite 1001 zqi_get_profile_stats()|fffffffd (no error)"}},
        {"fetched, flag cleared", [] {}, kBlob, 0, true, {}, {"AddDriverRuleStats()"}},
        {"flag 2 kept",
         [] { ZqiStandIn::SetVariable(62, 2); },
         kBlob,
         2,
         false,
         {},
         {"AddDriverRuleStats()"}},
        {"flag 0 kept",
         [] { ZqiStandIn::SetVariable(62, 0); },
         kBlob,
         0,
         false,
         {},
         {"AddDriverRuleStats()"}},
        {"flag unread",
         [] { ZqiStandIn::FailNext("zqi_get_var", -1); },
         kBlob,
         1,
         false,
         {},
         {"AddDriverRuleStats()"}},
        {"shorter blob",
         [] {
             // Sizing reports the 10 bytes of kBlob, then the fetch claims 3 while leaving 8 in
             // the block. The member must be "abc": the length of the second answer counts, not
             // that of the first.
             PassProfileCalls(1);
             ZqiStandIn::OnNext("zqi_get_profile_stats", [](void* request, uint32_t) {
                 const uint32_t length = 3;
                 std::memcpy(request, &length, 4);
                 std::memcpy(static_cast<char*>(request) + 4, "abcdefgh", 8);
                 return 0;
             });
         },
         "abc",
         0,
         true,
         {},
         {"AddDriverRuleStats()"}},
        {"length word above the block",
         [] {
             // The fetch claims 2^30 bytes although the block has room for 10 after its length
             // word. The member is held to those 10, so the dump may not take the driver's length
             // as it stands.
             PassProfileCalls(1);
             ZqiStandIn::OnNext("zqi_get_profile_stats", [](void* request, uint32_t size) {
                 const uint32_t length = 1u << 30;
                 std::memset(static_cast<char*>(request) + 4, 'z', size - 4);
                 std::memcpy(request, &length, 4);
                 return 0;
             });
         },
         std::string(kBlob.size(), 'z'),
         0,
         true,
         {},
         {"AddDriverRuleStats()"}},
        {"driver not available",
         [] { ZqiStandIn::SetAvailable(false); },
         "",
         1,
         false,
         {},
         {"AddDriverRuleStats()"}},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.what);
        ZqiStandIn::Reset();
        ZqiStandIn::SetProfileBlob(kBlob);
        ZqaStandIn::Clear();
        ZqaStandIn::Zip package("");
        // Has to follow the default blob and the reset above, because cases such as "no profile
        // data" replace that default.
        c.setup();
        EXPECT_TRUE(D::AddDriverRuleStats(&dom, handle, package));
        std::vector<ZqaStandIn::Member> members = package.Members();
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].name, "zqa.tpf");
        EXPECT_FALSE(members[0].text);
        EXPECT_EQ(members[0].data, c.member);
        EXPECT_EQ(ZqiStandIn::Variable(62), c.variable62);
        EXPECT_EQ(EventTexts(), c.events);
        EXPECT_EQ(Messages(), c.messages);
        for (const ZqaStandIn::Trace& t : ZqaStandIn::Traces()) {
            // Accepts two sources: a trace by ShowErrors passes as it is, and any other must carry
            // the dump's own name.
            EXPECT_EQ(t.function, t.function == "ShowErrors" ? "ShowErrors" : "AddDriverRuleStats");
        }
        // Variable 62 is written only to clear a 1 it read.
        std::vector<ZqiStandIn::Call> writes = CallsOf("zqi_set_var");
        // Counts the writes as well as checking their arguments, so a flag that was 0, 2 or
        // unreadable must lead to no write at all.
        EXPECT_EQ(writes.size(), c.cleared ? 1u : 0u);
        for (const ZqiStandIn::Call& call : writes)
            EXPECT_EQ(call.args, (std::vector<int64_t>{62, 0}));
    }
}

TEST_F(DiagnosticsTest, RuleProfileRequestSizes) {
    ZqiStandIn::SetProfileBlob(kBlob);
    ASSERT_TRUE(D::AddDriverRuleStats(&dom, handle, zip));
    std::vector<ZqiStandIn::Call> calls = CallsOf("zqi_get_profile_stats");
    ASSERT_EQ(calls.size(), 2u);
    // Compares the bytes as they were when the call was made, before the driver put the length
    // into the same word.
    EXPECT_EQ(calls[0].in, std::string(4, '\0')) << "a lone zeroed length word";
    EXPECT_EQ(calls[0].size, 4u);
    // The length learned from the first call goes back as the first word of the second request: 10
    // for kBlob, in a block of 4 + 10 = 14 bytes.
    EXPECT_EQ(At<uint32_t>(calls[1].in, 0), kBlob.size());
    EXPECT_EQ(calls[1].size, 4 + kBlob.size());
    // The flag is read and cleared after the profile has been fetched, so a fetch that is refused
    // leaves it set.
    EXPECT_EQ(ZqiStandIn::CallNames(), (Texts{"zqi_get_profile_stats", "zqi_get_profile_stats",
                                              "zqi_get_var", "zqi_set_var"}));
    EXPECT_EQ(CallsOf("zqi_get_var").at(0).args, std::vector<int64_t>{62});

    zip.FailNextAdds(1);
    // A refusing package is what makes this dump fail; the driver's refusals in the table above
    // all end in true.
    EXPECT_FALSE(D::AddDriverRuleStats(&dom, handle, zip));
}

// ---- the package

const Texts kFullPackage = {"zqa_stats.txt", "zqa_variables.txt", "zqa_conn_track.txt",
                            "zqa_blacklist.txt", "zqa.tpf"};

TEST_F(DiagnosticsTest, PackageHoldsTheFiveMembersInOrder) {
    // Without connections the package would hold four members, as the connection-tracking dump
    // would add none.
    SetConnections(1, 2);
    EXPECT_TRUE(D::AddDriverContent(&dom, handle, zip));
    EXPECT_EQ(MemberNames(zip), kFullPackage);
    std::vector<bool> textFlags;
    for (const ZqaStandIn::Member& m : zip.Members()) textFlags.push_back(m.text);
    EXPECT_EQ(textFlags, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_EQ(Messages().at(0), "AddDriverContent()");
    for (const std::string& m : Messages())
        EXPECT_EQ(m.find("diagnostics failed"), std::string::npos) << m;
    EXPECT_TRUE(ZqaStandIn::Events().empty());
    // AddDriverConnStates is not part of the package, so its table must not be requested either.
    EXPECT_TRUE(CallsOf("zqi_get_conn_states").empty());
}

TEST_F(DiagnosticsTest, PackageGoesOnPastFailingDumps) {
    const struct {
        const char* what;
        // Takes the package because one case programs the package itself rather than the driver.
        void (*setup)(ZqaStandIn::Zip& zip);
        Texts members;
        // The failure traces in the order they are logged. With the driver not available,
        // AddDriverConnTrack is in neither list: it succeeds without a member, while the rule
        // profile still adds its own.
        Texts failed;
    } cases[] = {
        {"statistics refused",
         [](ZqaStandIn::Zip&) { ZqiStandIn::FailNext("zqi_get_stats", -1); },
         {"zqa_variables.txt", "zqa_conn_track.txt", "zqa_blacklist.txt", "zqa.tpf"},
         {"AddDriverStatistics diagnostics failed"}},
        {"driver not available",
         [](ZqaStandIn::Zip&) { ZqiStandIn::SetAvailable(false); },
         {"zqa.tpf"},
         {"AddDriverStatistics diagnostics failed", "AddDriverVariables diagnostics failed",
          "AddDriverBlacklist diagnostics failed"}},
        {"package refuses everything",
         [](ZqaStandIn::Zip& z) { z.FailNextAdds(5); },
         {},
         {"AddDriverStatistics diagnostics failed", "AddDriverVariables diagnostics failed",
          "AddDriverConnTrack diagnostics failed", "AddDriverBlacklist diagnostics failed",
          "AddDriverRuleStats diagnostics failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZqiStandIn::Reset();
        SetConnections(1, 1);
        ZqaStandIn::Clear();
        ZqaStandIn::Zip package("");
        c.setup(package);
        // The assembly answers true even when all five dumps failed and the package is empty, so
        // its answer says nothing about completeness.
        EXPECT_TRUE(D::AddDriverContent(&dom, handle, package));
        EXPECT_EQ(MemberNames(package), c.members);
        Texts failed;
        for (const ZqaStandIn::Trace& t : ZqaStandIn::Traces()) {
            if (t.message.find("diagnostics failed") == std::string::npos) continue;
            // A failure is traced by the assembling routine, not by the dump that failed.
            EXPECT_EQ(t.function, "AddDriverContent");
            failed.push_back(t.message);
        }
        EXPECT_EQ(failed, c.failed);
        // Every dump ran, in order, whatever failed before it.
        Texts entries;
        // Picks out the entry traces, which begin with "AddDriver" and end in "()". A later trace
        // such as "AddDriverStatistics() - dumped stats" fails the second test, and the assembly's
        // own entry passes both and comes first.
        for (const std::string& m : Messages())
            if (m.rfind("AddDriver", 0) == 0 && m.size() > 2 &&
                m.compare(m.size() - 2, 2, "()") == 0)
                entries.push_back(m);
        EXPECT_EQ(entries,
                  (Texts{"AddDriverContent()", "AddDriverStatistics()", "AddDriverVariables()",
                         "AddDriverConnTrack()", "AddDriverBlacklist()", "AddDriverRuleStats()"}));
        EXPECT_TRUE(CallsOf("zqi_get_conn_states").empty());
    }
}

// A trace log that throws in the middle of a dump fails that dump alone; one
// that throws at a trace of the assembly itself loses that trace alone.
TEST_F(DiagnosticsTest, PackageGoesOnPastDumpsThatThrow) {
    // Held as exception pointers so that one table can carry different exception types; the
    // assembly has to stop both kinds from getting out.
    const std::exception_ptr noMemory = std::make_exception_ptr(std::bad_alloc());
    const std::exception_ptr logFailed = std::make_exception_ptr(std::runtime_error("trace log"));
    const struct {
        const char* trace;  // the trace that throws
        std::exception_ptr error;
        // Needed where the trace to throw is itself a failure report, which is not logged unless
        // its dump fails first.
        const char* refusedCall;  // a driver call answered -1 first, or none
        // A throw at the entry of AddDriverRuleStats costs the whole member, unlike a refusal by
        // the driver, which leaves an empty one.
        Texts members;
        Texts failed;
    } cases[] = {
        {"AddDriverContent()", logFailed, nullptr, kFullPackage, {}},
        {"AddDriverStatistics() - dumped stats",
         noMemory,
         nullptr,
         {"zqa_variables.txt", "zqa_conn_track.txt", "zqa_blacklist.txt", "zqa.tpf"},
         {"AddDriverStatistics diagnostics failed"}},
        {"AddDriverConnTrack()",
         logFailed,
         nullptr,
         {"zqa_stats.txt", "zqa_variables.txt", "zqa_blacklist.txt", "zqa.tpf"},
         {"AddDriverConnTrack diagnostics failed"}},
        {"tcpConn->entry_ct = 1",
         noMemory,
         nullptr,
         {"zqa_stats.txt", "zqa_variables.txt", "zqa_blacklist.txt", "zqa.tpf"},
         {"AddDriverConnTrack diagnostics failed"}},
        {"AddDriverRuleStats()",
         logFailed,
         nullptr,
         {"zqa_stats.txt", "zqa_variables.txt", "zqa_conn_track.txt", "zqa_blacklist.txt"},
         {"AddDriverRuleStats diagnostics failed"}},
        {"AddDriverBlacklist diagnostics failed",
         logFailed,
         "zqi_get_blacklist",
         {"zqa_stats.txt", "zqa_variables.txt", "zqa_conn_track.txt", "zqa.tpf"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        ZqiStandIn::Reset();
        SetConnections(1, 1);
        ZqaStandIn::Clear();
        // Both this answer and the throwing trace are set up after the resets above, which would
        // otherwise discard them.
        if (c.refusedCall) ZqiStandIn::FailNext(c.refusedCall, -1);
        ZqaStandIn::ThrowFromTrace(c.trace, c.error);
        ZqaStandIn::Zip package("");
        EXPECT_TRUE(D::AddDriverContent(&dom, handle, package));
        EXPECT_EQ(MemberNames(package), c.members);
        Texts failed;
        for (const std::string& m : Messages())
            if (m.find("diagnostics failed") != std::string::npos) failed.push_back(m);
        // Empty in the last case although the blacklist member is absent: the report of that
        // failure is the trace that threw.
        EXPECT_EQ(failed, c.failed);
        for (const std::string& m : Messages()) EXPECT_NE(m, c.trace) << "the trace that threw";
    }
}

// A directory of its own for one test, removed with what it holds.
class TempDir {
public:
    // mkdtemp replaces the X characters in place, hence the writable copy with its own terminating
    // zero. If it fails, path_ stays empty and ok() tells the test.
    TempDir() {
        std::string pattern = ::testing::TempDir() + "fc_diag_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) path_ = buffer.data();
    }
    // The files go first because rmdir refuses a directory that is not empty. A file handed out
    // but not created just makes unlink fail, which is ignored.
    ~TempDir() {
        for (const std::string& f : files_) unlink(f.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    // Gives a path inside the directory and notes it for removal; the file need not exist yet.
    // Call it after ok() has been checked, as the path is built on path_.
    std::string File(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
    std::vector<std::string> files_;
};

TEST_F(DiagnosticsTest, PackageOnDiskHoldsWhatWasAdded) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.File("diag.zip");
    SetConnections(2, 2);
    ZqiStandIn::SetProfileBlob(kBlob);
    // Lives outside the block below, because the package object is gone by the time its members
    // are compared with the file.
    std::vector<ZqaStandIn::Member> added;
    {
        ZqaStandIn::Zip file(path);
        ASSERT_TRUE(file.IsOk());
        EXPECT_TRUE(D::AddDriverContent(&dom, handle, file));
        // The file is read back after this: a zip's central directory is written last, so an
        // archive still open is incomplete.
        ASSERT_TRUE(file.Close());
        added = file.Members();
    }
    // Stops the test here on a wrong count, since the next line indexes the fifth member.
    ASSERT_EQ(added.size(), 5u);
    EXPECT_EQ(added[4].data, kBlob);

    wxFFileInputStream raw(wxString::FromUTF8(path.c_str()));
    ASSERT_TRUE(raw.IsOk());
    // Reads through raw without owning it, so raw is declared first and outlives it.
    wxZipInputStream unzip(raw);
    size_t i = 0;
    // GetNextEntry hands over a new entry that the caller must delete, and null after the last
    // one; the unique_ptr does both the deleting and the loop test.
    for (std::unique_ptr<wxZipEntry> entry(unzip.GetNextEntry()); entry;
         entry.reset(unzip.GetNextEntry()), ++i) {
        // Guards the indexing below against a file with more entries than were added; the count
        // after the loop catches one with fewer.
        ASSERT_LT(i, added.size());
        EXPECT_EQ(std::string(entry->GetName().utf8_str()), added[i].name);
        EXPECT_EQ(entry->IsText(), added[i].text) << added[i].name;
        std::string data;
        char buffer[4096];
        // The data is gathered by length and not as a C string, because the profile member
        // contains zero bytes.
        while (unzip.Read(buffer, sizeof buffer).LastRead() > 0)
            data.append(buffer, unzip.LastRead());
        EXPECT_EQ(data, added[i].data) << added[i].name;
    }
    EXPECT_EQ(i, added.size());
}

}  // namespace
