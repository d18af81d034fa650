// Driver access and error reporting, the statistics dump and the
// connection-tracking snapshot, through the stand-in driver.
#include "test_diagnostics_support.h"

#include <cctype>

#include <wx/mstream.h>
#include <wx/txtstrm.h>

using namespace diag_test;
namespace D = Filter::Diagnostics;

using Texts = std::vector<std::string>;

namespace {

// ---- ShowErrors and IsDriverOpen

TEST_F(DiagnosticsTest, ShowErrorsWithZeroDoesNothing) {
    // A code of 0 means the driver succeeded, so ShowErrors returns true at once: it does not
    // fetch an error text, write an event or trace anything.
    EXPECT_TRUE(D::ShowErrors(&dom, handle, L"GET_VARIABLE", 0));
    EXPECT_TRUE(ZqiStandIn::CallNames().empty());
    EXPECT_TRUE(ZqaStandIn::Events().empty());
    EXPECT_TRUE(ZqaStandIn::Traces().empty());
}

// One failure and the event text expected from it: the label, a bar, the code as eight hex digits,
// then the driver's text in brackets. The label goes in as wide text and comes out narrow.
struct ErrorCase {
    const char* what;
    std::wstring label;
    int rc;
    std::string driverText;  // what zqi_get_error writes, up to 80 bytes, maybe unterminated
    std::string event;
};

// GoogleTest finds this by argument lookup and prints a failing case by its name instead of
// dumping the bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class ShowErrorsTest : public DiagnosticsTest, public ::testing::WithParamInterface<ErrorCase> {};

// The same text has to reach the event log and the trace, from a single driver call that offers a
// buffer of 80 bytes.
TEST_P(ShowErrorsTest, ReportsEvent1001Once) {
    const ErrorCase& c = GetParam();
    std::string text = c.driverText;
    // The handler answers one zqi_get_error call and copies raw bytes without adding a terminator.
    // The copy is held to the size offered, so 100 characters fill all 80 bytes and leave no
    // terminating zero. The text is captured by value, so the handler does not depend on the local
    // variable.
    ZqiStandIn::OnNext("zqi_get_error", [text](void* buffer, uint32_t size) {
        std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), size));
        return 0;
    });
    EXPECT_FALSE(D::ShowErrors(&dom, handle, c.label.c_str(), c.rc));
    EXPECT_EQ(EventTexts(), (Texts{c.event}));
    EXPECT_EQ(FunctionMessages(), (Texts{"ShowErrors: AgentWrite 1001 " + c.event}));
    std::vector<ZqiStandIn::Call> calls = ZqiStandIn::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "zqi_get_error");
    EXPECT_EQ(calls[0].size, 80u);
}

// The code is printed as an unsigned 32-bit value: -5 gives fffffffb, and 0x1a2b is padded to
// 00001a2b. A label of 70 characters keeps its first 64. The text with %s and %n must come through
// unchanged, which shows that driver text is not used as a format string.
INSTANTIATE_TEST_SUITE_P(
    Texts, ShowErrorsTest,
    ::testing::Values(
        ErrorCase{"minus one", L"GET_VARIABLE", -1, "E", "GET_VARIABLE|ffffffff (E)"},
        ErrorCase{"code in hex", L"GET_STATS", 0x1a2b, "busy", "GET_STATS|00001a2b (busy)"},
        ErrorCase{"label cut to 64", std::wstring(64, L'L') + L"123456", -2, "x",
                  std::string(64, 'L') + "|fffffffe (x)"},
        ErrorCase{"percent kept", L"BLACKLIST_ADD", -5, "100% %s %d %n",
                  "BLACKLIST_ADD|fffffffb (100% %s %d %n)"},
        ErrorCase{"empty driver text", L"GET_CONN_TRACK", 7, "", "GET_CONN_TRACK|00000007 ()"},
        ErrorCase{"unterminated text read to the buffer's end", L"GET_STATS", -1,
                  std::string(100, 'e'), "GET_STATS|ffffffff (" + std::string(80, 'e') + ")"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "minus
        // one" becomes minus_one. Two descriptions that differ only in other characters would
        // collide.
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
        return name;
    });

TEST_F(DiagnosticsTest, ShowErrorsUsesTheDriversOwnErrorText) {
    ZqiStandIn::SetErrorText(std::string(120, 'q'));
    EXPECT_FALSE(D::ShowErrors(&dom, handle, L"GET_STATS", -1));
    // The stand-in writes at most size - 1 characters and the terminator.
    EXPECT_EQ(EventTexts(), (Texts{"GET_STATS|ffffffff (" + std::string(79, 'q') + ")"}));
}

TEST_F(DiagnosticsTest, ShowErrorsWritesTheEventAlsoUntraced) {
    // Switching off the trace silences the trace lines only; the event is written whatever the
    // trace setting is.
    ZqaStandIn::SetTrace(kDiagnostics, false);
    EXPECT_FALSE(D::ShowErrors(&dom, handle, L"GET_STATS", -1));
    EXPECT_EQ(EventTexts(), (Texts{"GET_STATS|ffffffff (no error)"}));
    EXPECT_TRUE(ZqaStandIn::Traces().empty());
}

TEST_F(DiagnosticsTest, IsDriverOpenOnlyAboveZero) {
    // Any answer above zero counts as open. The negative rows matter because a plain test for
    // nonzero would take -10017 for an open driver.
    const struct {
        int answer;
        bool open;
    } cases[] = {{1, true}, {5, true}, {0, false}, {-1, false}, {-10017, false}};
    for (const auto& c : cases) {
        ZqaStandIn::Clear();
        // FailNext sets the return value of the next call, so it serves for the positive answers
        // too.
        ZqiStandIn::FailNext("zqi_driver_available", c.answer);
        EXPECT_EQ(D::IsDriverOpen(handle), c.open) << c.answer;
        EXPECT_EQ(ZqiStandIn::CallNames(), (Texts{"zqi_driver_available"}));
        EXPECT_EQ(FunctionMessages(),
                  (Texts{"IsDriverOpen: IsDriverOpen " + std::to_string(c.answer)}));
        EXPECT_TRUE(ZqaStandIn::Events().empty());
    }
}

// ---- blacklist, connection states, variables

TEST_F(DiagnosticsTest, BlacklistReadsTheHeadThenTheWholeRecord) {
    const std::string data = "\x0a\x00\x00\x01\x0a\x00\x00\x02\xff";
    ZqiStandIn::SetBlacklist(data, 2);
    zqa_blacklist_get_addrs_s* list = nullptr;
    ASSERT_TRUE(D::getDriverBlacklist(&dom, handle, list));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->data_len, data.size());
    EXPECT_EQ(list->addr_ct, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list->data), list->data_len), data);

    std::vector<ZqiStandIn::Call> calls = CallsOf("zqi_get_blacklist");
    // The record is read in two steps. The first request offers a zeroed head of 44 bytes and
    // learns the data length; the second offers a block of 44 bytes plus that length.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].in, std::string(44, '\0'));
    EXPECT_EQ(calls[0].size, 44u);
    // The second request writes straight into the block the caller receives, so the data is not
    // copied again afterwards.
    EXPECT_EQ(calls[1].record, list);
    EXPECT_EQ(calls[1].size, 44 + data.size());
    EXPECT_EQ(At<uint32_t>(calls[1].in, 36), data.size()) << "the head is copied into the block";
    EXPECT_TRUE(ZqaStandIn::Events().empty());
    // On success the block belongs to the caller, who releases it with free.
    std::free(list);
}

TEST_F(DiagnosticsTest, BlacklistLengthNeverClaimsMoreThanTheBlock) {
    const struct {
        const char* what;
        uint32_t head;       // length word of the first answer: the block's size
        uint32_t record;     // length word of the second answer
        uint32_t addresses;  // address count of the second answer
        uint32_t kept;       // length word the formatter gets
    } cases[] = {
        {"lengths agree", 12, 12, 0, 12},
        {"a longer second length is held to the block", 12, 13, 0, 12},
        {"a shorter second length stays", 12, 4, 0, 4},
        // Found by fuzzing: the formatter read 16777215 addresses past a 44-byte block.
        {"empty head, then 851967 bytes claimed", 0, 851967, 0xffffff, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZqiStandIn::ClearCalls();
        // The first answer sets just the length word, at offset 36, and this fixes the size of the
        // block that is allocated.
        ZqiStandIn::ReplyNext("zqi_get_blacklist", 0, BytesOf(c.head), 36);
        // The second answer is written from offset 4: four bytes of address count, 28 filler
        // bytes, then the length word at 4 + 4 + 28 = 36. The two answers can therefore disagree
        // about the length.
        ZqiStandIn::ReplyNext("zqi_get_blacklist", 0,
                              BytesOf(c.addresses) + std::string(28, '\0') + BytesOf(c.record), 4);
        ZqaStandIn::Zip package("");
        ASSERT_TRUE(D::AddDriverBlacklist(&dom, handle, package));
        // The formatter must be told no more than the block holds. With 12 in the head and 13 in
        // the record it gets 44 + 12 = 56 bytes; with an empty head it gets 44, whatever the
        // record claims.
        EXPECT_EQ(CallsOf("tb_dump_blacklist").at(0).size, 44 + c.kept);
        ASSERT_EQ(package.Members().size(), 1u);
        // Only the length is held to the block; the address count passes through as the driver
        // gave it, even 16777215 beside 0 bytes.
        EXPECT_EQ(package.Members()[0].data, "blacklist: " + std::to_string(c.addresses) +
                                                 " addresses, " + std::to_string(c.kept) +
                                                 " bytes\n");
    }
}

TEST_F(DiagnosticsTest, BlacklistFailuresLeaveNoBlock) {
    const std::string data(12, '\x07');
    const struct {
        const char* what;
        // Receives the full size of the block, here 44 + 12 = 56, so that a row can make exactly
        // that allocation fail.
        void (*setup)(size_t bytes);
        size_t blacklistCalls;
        std::vector<std::string> events;
    } cases[] = {
        {"driver closed", [](size_t) { ZqiStandIn::SetAvailable(false); }, 0, {}},
        {"head refused",
         [](size_t) { ZqiStandIn::FailNext("zqi_get_blacklist", -3); },
         1,
         {"BLACKLIST_ADD|fffffffd (no error)"}},
        {"record refused",
         [](size_t) {
             // A null handler lets one call through to its normal answer, so the failure queued
             // next hits the second request and not the first.
             ZqiStandIn::OnNext("zqi_get_blacklist", nullptr);
             ZqiStandIn::FailNext("zqi_get_blacklist", -4);
         },
         2,
         {"BLACKLIST_ADD|fffffffc (no error)"}},
        {"block not allocated", [](size_t bytes) { FailAlloc::FailNext(bytes); }, 1, {}},
        {"length word overflows 32 bits",
         [](size_t) {
             // The length word is chosen so that adding the head wraps in 32 bits: 0xffffffe0 + 44
             // gives 12, less than the head itself. The function has to give up after the first
             // request, without an event, since the driver refused nothing.
             ZqiStandIn::ReplyNext("zqi_get_blacklist", 0, BytesOf(uint32_t(0xffffffe0u)), 36);
         },
         1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset also makes the driver available again after the row that closed it, and the queued
        // answers of one row must not reach the next.
        ZqiStandIn::Reset();
        ZqiStandIn::SetBlacklist(data, 3);
        ZqaStandIn::Clear();
        c.setup(44 + data.size());
        // The pointer starts out non-null, so the null check below proves that the function clears
        // it on every failing path, also when the driver is closed and no request is made.
        zqa_blacklist_get_addrs_s* list = reinterpret_cast<zqa_blacklist_get_addrs_s*>(&dom);
        EXPECT_FALSE(D::getDriverBlacklist(&dom, handle, list));
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(CallsOf("zqi_get_blacklist").size(), c.blacklistCalls);
        EXPECT_EQ(EventTexts(), c.events);
    }
}

TEST_F(DiagnosticsTest, ConnStatesQuery) {
    zqa_get_conn_states_s states;
    EXPECT_TRUE(D::getDriverConnStates(&dom, handle, &states));
    // The states are read directly into the caller's record; there is no block to free.
    EXPECT_EQ(CallsOf("zqi_get_conn_states").at(0).record, &states);

    ZqiStandIn::FailNext("zqi_get_conn_states", -1);
    EXPECT_FALSE(D::getDriverConnStates(&dom, handle, &states));
    EXPECT_EQ(EventTexts(), (Texts{"GET_CONN_STATES|ffffffff (no error)"}));

    ZqaStandIn::Clear();
    ZqiStandIn::SetAvailable(false);
    EXPECT_FALSE(D::getDriverConnStates(&dom, handle, &states));
    // With the driver closed, the availability question is the only call; the query is not
    // attempted and no error text is fetched.
    EXPECT_EQ(ZqiStandIn::CallNames(), (Texts{"zqi_driver_available"}));
}

// Records with ids 0..n-1 and a value the driver must overwrite.
std::vector<zqa_filter_variable_s> Variables(unsigned n) {
    std::vector<zqa_filter_variable_s> vars(n);
    // The marker value shows later which elements the driver wrote and which were left alone.
    for (unsigned i = 0; i < n; ++i) vars[i] = {i, 0xdeadbeef};
    return vars;
}

TEST_F(DiagnosticsTest, VariablesReadInOrder) {
    // 173 elements carry the ids 0 to 172, so this sets the last one; reading it back shows that
    // the loop does not stop one short.
    ZqiStandIn::SetVariable(172, 99);
    std::vector<zqa_filter_variable_s> vars = Variables(173);
    ASSERT_TRUE(D::getDriverVariables(&dom, handle, vars.data(), 173));
    std::vector<ZqiStandIn::Call> calls = CallsOf("zqi_get_varv");
    ASSERT_EQ(calls.size(), 173u);
    for (unsigned i = 0; i < 173; ++i) {
        // Each request gets the address of its own array element and that element's id, so the
        // values land in place and in order.
        EXPECT_EQ(calls[i].record, &vars[i]);
        EXPECT_EQ(calls[i].args, std::vector<int64_t>{i});
    }
    EXPECT_EQ(vars[172].value, 99u);
}

TEST_F(DiagnosticsTest, VariablesStopWhereTheDriverStops) {
    std::vector<zqa_filter_variable_s> vars = Variables(173);

    // No elements: the availability is asked first, then nothing is read.
    EXPECT_FALSE(D::getDriverVariables(&dom, handle, vars.data(), 0));
    EXPECT_EQ(ZqiStandIn::CallNames(), (Texts{"zqi_driver_available"}));
    EXPECT_EQ(FunctionMessages(), (Texts{"IsDriverOpen: IsDriverOpen 1"}));

    // The end-of-list answer on the first element: false, unreported.
    ZqiStandIn::FailNext("zqi_get_varv", ZQI_VAR_END);
    EXPECT_FALSE(D::getDriverVariables(&dom, handle, vars.data(), 173));
    EXPECT_EQ(CallsOf("zqi_get_varv").size(), 1u);
    EXPECT_TRUE(ZqaStandIn::Events().empty());

    // An error on element 3: reported once, elements 0..2 kept, no more reads.
    ZqaStandIn::Clear();
    // Refilled so that the marker in element 3 can only mean that the failed request left it
    // untouched.
    vars = Variables(173);
    // Three requests pass normally, for ids 0, 1 and 2, and the fourth, for id 3, fails with -6.
    // The array is then partly filled although the result is false.
    for (int i = 0; i < 3; ++i) ZqiStandIn::OnNext("zqi_get_varv", nullptr);
    ZqiStandIn::FailNext("zqi_get_varv", -6);
    EXPECT_FALSE(D::getDriverVariables(&dom, handle, vars.data(), 173));
    EXPECT_EQ(CallsOf("zqi_get_varv").size(), 4u);
    EXPECT_EQ(EventTexts(), (Texts{"GET_VARIABLE|fffffffa (no error)"}));
    EXPECT_EQ(vars[2].value, ZqiStandIn::Variable(2));
    EXPECT_EQ(vars[3].value, 0xdeadbeef);

    // Driver closed.
    ZqaStandIn::Clear();
    ZqiStandIn::SetAvailable(false);
    EXPECT_FALSE(D::getDriverVariables(&dom, handle, vars.data(), 173));
    EXPECT_EQ(ZqiStandIn::CallNames(), (Texts{"zqi_driver_available"}));
}

// ---- the dump sink

TEST(DiagnosticsSink, WritesAtMost1023CharactersPerPrint) {
    wxMemoryOutputStream memory;
    wxTextOutputStream text(memory);
    // The sink pairs the print function with the stream it writes to. The function gets the sink
    // back as its first argument and reaches the stream through it.
    tb_dump_s sink = {&D::tosprintf, &text};
    D::tosprintf(&sink, "%s=%d%%\n", "load", 42);
    // Of 1500 characters the first 1023 are written and the other 477 are dropped. They are not
    // carried into the next print, so the bar follows the last kept character directly.
    D::tosprintf(&sink, "%s", std::string(1500, 'a').c_str());
    D::tosprintf(&sink, "|");
    // Flushed before the length is read, as characters still held back by the text stream would be
    // missing from the copy.
    text.Flush();
    std::string out(memory.GetLength(), '\0');
    memory.CopyTo(&out[0], out.size());
    EXPECT_EQ(out, "load=42%\n" + std::string(1023, 'a') + "|");
    EXPECT_TRUE(ZqaStandIn::Traces().empty());
}

// ---- statistics

TEST_F(DiagnosticsTest, StatisticsRecordCarriesItsLayoutDescriptor) {
    // Replaces the formatter for one call and prints twice, which shows that separate prints are
    // joined in order into a single package member.
    ZqiStandIn::OnNext("tb_dump_stats", [](void*, uint32_t) {
        ZqiStandIn::DumpPrint("stats line 1\n");
        ZqiStandIn::DumpPrint("stats line 2\n");
        return 0;
    });
    EXPECT_TRUE(D::AddDriverStatistics(&dom, handle, zip));

    std::vector<ZqiStandIn::Call> calls = CallsOf("zqi_get_stats");
    ASSERT_EQ(calls.size(), 1u);
    const ZqiStandIn::Call& call = calls[0];
    EXPECT_EQ(call.size, 6408u);
    ASSERT_EQ(call.in.size(), 6408u);
    // The first 24 bytes are six 32-bit words at offsets 0 to 20, followed by four 16-bit words at
    // 24 to 30. They must be in place before the request, since the check is on what the driver
    // was passed.
    const uint32_t words[] = {12, 6, 0, 6431, 1, 64};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(At<uint32_t>(call.in, 4 * i), words[i]) << "word at " << 4 * i;
    EXPECT_EQ(At<uint16_t>(call.in, 24), 275);
    EXPECT_EQ(At<uint16_t>(call.in, 26), 30);
    EXPECT_EQ(At<uint16_t>(call.in, 28), 1);
    EXPECT_EQ(At<uint16_t>(call.in, 30), 32);
    EXPECT_EQ(At<uint64_t>(call.in, 32), 0u);
    // The three pointers at 40, 48 and 56 point into the record itself, at 64, 1728 and 1968 bytes
    // from its start. A record moved or copied after this setup would still point into the old
    // one.
    const uintptr_t base = reinterpret_cast<uintptr_t>(call.record);
    EXPECT_EQ(At<uintptr_t>(call.in, 40), base + 64);
    EXPECT_EQ(At<uintptr_t>(call.in, 48), base + 1728);
    EXPECT_EQ(At<uintptr_t>(call.in, 56), base + 1968);
    // Everything behind the pointers is zero on entry, so a part the driver does not fill reads as
    // zero and not as leftover heap contents.
    EXPECT_EQ(call.in.substr(64), std::string(6408 - 64, '\0'));
    EXPECT_EQ(CallsOf("tb_dump_stats").at(0).record, call.record);

    ASSERT_EQ(zip.Members().size(), 1u);
    const ZqaStandIn::Member m = zip.Members()[0];
    EXPECT_EQ(m.name, "zqa_stats.txt");
    EXPECT_TRUE(m.text);
    EXPECT_EQ(m.data, "stats line 1\nstats line 2\n");

    // The order of the trace shows the nesting: availability is asked inside getDriverStatistics,
    // after AddDriverStatistics has announced the request and before the driver is queried.
    EXPECT_EQ(FunctionMessages(),
              (Texts{"AddDriverStatistics: AddDriverStatistics()",
                     "AddDriverStatistics: AddDriverStatistics() - about to get stats",
                     "getDriverStatistics: getDriverStatistics()", "IsDriverOpen: IsDriverOpen 1",
                     "getDriverStatistics: driver is opened calling zqi_get_stats",
                     "AddDriverStatistics: AddDriverStatistics() - got stats",
                     "AddDriverStatistics: AddDriverStatistics() - dumped stats"}));
}

TEST_F(DiagnosticsTest, StatisticsLayoutWordsAreChecked) {
    const struct {
        size_t offset;
        bool accepted;
    } cases[] = {{24, false}, {26, false}, {28, false}, {30, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        ZqaStandIn::Clear();
        ZqaStandIn::Zip fresh("");
        // The driver answers 0 but changes one 16-bit word of the descriptor. A change at 24, 26
        // or 28 makes the record unusable for the formatter; the word at 30 may differ.
        ZqiStandIn::ReplyNext("zqi_get_stats", 0, BytesOf(uint16_t(0x7777)), uint32_t(c.offset));
        EXPECT_EQ(D::AddDriverStatistics(&dom, handle, fresh), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(MemberNames(fresh), (Texts{"zqa_stats.txt"}));
            EXPECT_TRUE(ZqaStandIn::Events().empty());
        } else {
            EXPECT_TRUE(MemberNames(fresh).empty());
            // The driver itself reported success, so the mismatch is reported under the code -1,
            // which prints as ffffffff.
            EXPECT_EQ(EventTexts(), (Texts{"GET_STATS|ffffffff (no error)"}));
            EXPECT_TRUE(CallsOf("tb_dump_stats").empty());
        }
    }
}

TEST_F(DiagnosticsTest, StatisticsFailures) {
    const struct {
        const char* what;
        void (*setup)();
        // The complete list of driver calls, in order. It is empty when the record cannot be
        // allocated, because the allocation comes before the availability question.
        std::vector<std::string> calls;
        std::vector<std::string> events;
    } cases[] = {
        {"query refused",
         [] { ZqiStandIn::FailNext("zqi_get_stats", -7); },
         {"zqi_driver_available", "zqi_get_stats", "zqi_get_error"},
         {"GET_STATS|fffffff9 (no error)"}},
        {"driver closed", [] { ZqiStandIn::SetAvailable(false); }, {"zqi_driver_available"}, {}},
        {"record not allocated", [] { FailAlloc::FailNext(sizeof(zqa_stats_v2_s)); }, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZqiStandIn::Reset();
        ZqaStandIn::Clear();
        c.setup();
        EXPECT_FALSE(D::AddDriverStatistics(&dom, handle, zip));
        EXPECT_EQ(ZqiStandIn::CallNames(), c.calls);
        EXPECT_EQ(EventTexts(), c.events);
        EXPECT_TRUE(MemberNames(zip).empty());
    }
    // The allocation failure ends it before anything else is traced.
    EXPECT_EQ(Messages(), (Texts{"AddDriverStatistics()"}));
}

TEST_F(DiagnosticsTest, StatisticsMemberFromAnEmptyFormatterOrARefusingPackage) {
    // The formatter returns 0 without printing. An empty text is still a valid member, so it is
    // added and the result is true.
    ZqiStandIn::FailNext("tb_dump_stats", 0);
    EXPECT_TRUE(D::AddDriverStatistics(&dom, handle, zip));
    ASSERT_EQ(zip.Members().size(), 1u);
    EXPECT_EQ(zip.Members()[0].data, "");

    // When the package refuses the member the result is false, although the query and the
    // formatting went well. The count stays at 1 from the first call.
    zip.FailNextAdds(1);
    EXPECT_FALSE(D::AddDriverStatistics(&dom, handle, zip));
    EXPECT_EQ(zip.Members().size(), 1u);
}

// ---- connection tracking

// The snapshot of getDriverConnTrack; the test frees it.
struct Snapshot {
    bool result = false;
    zqa_dump_conntrack_s* block = nullptr;
    // Frees the block with free, and free accepts null when there was none. A copied Snapshot
    // would free the same block twice, so Take fills one by reference.
    ~Snapshot() { std::free(block); }
    const zqa_dump_conntrack_s& At(size_t offset) const {
        return *reinterpret_cast<const zqa_dump_conntrack_s*>(reinterpret_cast<const char*>(block) +
                                                              offset);
    }
    uint32_t InodeOf(size_t offset) const {
        zqa_conntrack_entry_s e;
        // The entry is copied out, so reading it does not depend on how the offset is aligned.
        std::memcpy(&e, reinterpret_cast<const char*>(block) + offset, sizeof e);
        return e.inode;
    }
};

void Take(ZqaCore::CDom* dom, zqi_handle_ops_s* handle, Snapshot& s) {
    s.result = D::getDriverConnTrack(dom, handle, s.block);
}

// The header fields of a recorded table request as passed in.
std::string HeaderIn(const ZqiStandIn::Call& call) {
    // Joins the fields at offsets 0, 4, 6, 8 and 12 with slashes: "3/5/0/0/17" is first word 3,
    // room for 5 entries, two zero fields and protocol 17 (UDP).
    return std::to_string(At<uint32_t>(call.in, 0)) + "/" +
           std::to_string(At<uint16_t>(call.in, 4)) + "/" +
           std::to_string(At<uint16_t>(call.in, 6)) + "/" +
           std::to_string(At<uint32_t>(call.in, 8)) + "/" +
           std::to_string(At<uint8_t>(call.in, 12));
}

TEST_F(DiagnosticsTest, ConnTrackSplitsTheBlockBehindTheUdpEntriesWritten) {
    // Two UDP and three TCP connections make 5 entries. The block takes two headers of 16 bytes
    // and 5 entries of 72, 392 in all. UDP is offered room for all 5 and writes 2, so the TCP
    // header goes to 16 + 2 * 72 = 160. TCP gets the 3 entries left, 16 + 3 * 72 = 232 bytes,
    // which end exactly at 392.
    SetConnections(2, 3);
    Snapshot s;
    Take(&dom, handle, s);
    ASSERT_TRUE(s.result);
    ASSERT_NE(s.block, nullptr);

    std::vector<ZqiStandIn::Call> calls = CallsOf("zqi_get_conntrack");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(HeaderIn(calls[0]), "3/0/0/0/0");
    EXPECT_EQ(calls[0].size, 16u);
    EXPECT_EQ(calls[1].record, s.block);
    EXPECT_EQ(HeaderIn(calls[1]), "3/5/0/0/17");
    EXPECT_EQ(calls[1].size, 72u * 5 + 16);
    EXPECT_EQ(static_cast<const char*>(calls[2].record) - reinterpret_cast<const char*>(s.block),
              160);
    EXPECT_EQ(HeaderIn(calls[2]), "3/3/0/0/6");
    EXPECT_EQ(calls[2].size, 232u);

    // On return the count field holds the entries written; on entry it held the capacity, 5.
    EXPECT_EQ(s.At(0).entry_ct, 2);
    EXPECT_EQ(s.At(0).protocol, 17);
    EXPECT_EQ(s.InodeOf(16), 1u);
    EXPECT_EQ(s.InodeOf(16 + 72), 2u);
    EXPECT_EQ(s.At(160).entry_ct, 3);
    EXPECT_EQ(s.At(160).protocol, 6);
    EXPECT_EQ(s.At(160).first_word, 3u);
    // TCP entries start behind their own header, at 160 + 16 = 176. Their inodes count from 101
    // and those of UDP from 1, so an entry in the wrong table would show.
    EXPECT_EQ(s.InodeOf(176), 101u);
    EXPECT_EQ(s.InodeOf(176 + 2 * 72), 103u);
    EXPECT_EQ(Messages(), (Texts{"IsDriverOpen 1", "totConn.entry_ct was 5",
                                 "udpConn->entry_ct = 2", "tcpConn->entry_ct = 3"}));
    for (const ZqaStandIn::Trace& t : ZqaStandIn::Traces())
        EXPECT_EQ(t.function,
                  t.message == "IsDriverOpen 1" ? "IsDriverOpen" : "getDriverConnTrack");
}

TEST_F(DiagnosticsTest, ConnTrackWithoutConnectionsAllocatesNothing) {
    SetConnections(0, 0);
    FailAlloc::FailNext(32);  // would be taken by an allocation for 0 entries
    Snapshot s;
    Take(&dom, handle, s);
    // No connections is a success with a null block, so a caller has to test the pointer as well
    // as the result.
    EXPECT_TRUE(s.result);
    EXPECT_EQ(s.block, nullptr);
    // The armed failure is still waiting, which proves that no allocation of 32 bytes was tried.
    EXPECT_EQ(FailAlloc::Disarm(), 1);
    EXPECT_EQ(CallsOf("zqi_get_conntrack").size(), 1u);
    EXPECT_EQ(Messages(), (Texts{"IsDriverOpen 1", "totConn.entry_ct was 0"}));
}

TEST_F(DiagnosticsTest, ConnTrackUdpFillingEverythingMakesNoTcpRequest) {
    SetConnections(5, 4);
    // The count request says 5 though 9 connections exist, as when connections appear between the
    // count and the read. UDP then fills the whole capacity and nothing is left for TCP.
    ZqiStandIn::ReplyNext("zqi_get_conntrack", 0, BytesOf(uint16_t(5)), 4);
    Snapshot s;
    Take(&dom, handle, s);
    ASSERT_NE(s.block, nullptr);
    EXPECT_EQ(CallsOf("zqi_get_conntrack").size(), 2u);
    // The empty TCP header sits at 376 and takes the last 16 of the 392 bytes. No request was made
    // for it, so its fields are filled in by getDriverConnTrack itself, and a reader still finds
    // two tables.
    const zqa_dump_conntrack_s& tcp = s.At(16 + 72 * 5);
    EXPECT_EQ(tcp.first_word, 3u);
    EXPECT_EQ(tcp.entry_ct, 0);
    EXPECT_EQ(tcp.protocol, 6);
    EXPECT_EQ(Messages(), (Texts{"IsDriverOpen 1", "totConn.entry_ct was 5",
                                 "udpConn->entry_ct = 5", "tcpConn->entry_ct = 0"}));
}

TEST_F(DiagnosticsTest, ConnTrackFailedUdpRequestLeavesEverythingToTcp) {
    SetConnections(2, 3);
    ZqiStandIn::OnNext("zqi_get_conntrack", nullptr);
    // The count request passes and the UDP request fails. The failure is reported, but the
    // snapshot goes on with an empty UDP table and still counts as a success.
    ZqiStandIn::FailNext("zqi_get_conntrack", -9);
    Snapshot s;
    Take(&dom, handle, s);
    ASSERT_TRUE(s.result);
    ASSERT_NE(s.block, nullptr);
    std::vector<ZqiStandIn::Call> calls = CallsOf("zqi_get_conntrack");
    ASSERT_EQ(calls.size(), 3u);
    // With no UDP entries the TCP header follows the first header at once, at 16, and TCP is
    // offered the full capacity of 5.
    EXPECT_EQ(static_cast<const char*>(calls[2].record) - reinterpret_cast<const char*>(s.block),
              16);
    EXPECT_EQ(HeaderIn(calls[2]), "3/5/0/0/6");
    EXPECT_EQ(calls[2].size, 72u * 5 + 16);
    EXPECT_EQ(s.At(0).entry_ct, 0);
    EXPECT_EQ(s.At(16).entry_ct, 3);
    EXPECT_EQ(EventTexts(), (Texts{"GET_CONN_TRACK|fffffff7 (no error)"}));
    EXPECT_EQ(Messages(), (Texts{"IsDriverOpen 1", "totConn.entry_ct was 5",
                                 "AgentWrite 1001 GET_CONN_TRACK|fffffff7 (no error)", "rc = -9",
                                 "udpConn->entry_ct = 0", "tcpConn->entry_ct = 3"}));
}

TEST_F(DiagnosticsTest, ConnTrackFailedTcpRequestKeepsTheUdpTable) {
    SetConnections(2, 3);
    ZqiStandIn::OnNext("zqi_get_conntrack", nullptr);
    ZqiStandIn::OnNext("zqi_get_conntrack", nullptr);
    ZqiStandIn::FailNext("zqi_get_conntrack", -2);
    Snapshot s;
    Take(&dom, handle, s);
    ASSERT_TRUE(s.result);
    ASSERT_NE(s.block, nullptr);
    EXPECT_EQ(s.At(0).entry_ct, 2);
    // The request went in with the capacity 3 in this field. After the failure it must read 0, or
    // a reader would take three unwritten entries for connections.
    EXPECT_EQ(s.At(160).entry_ct, 0);
    EXPECT_EQ(s.At(160).protocol, 6);
    EXPECT_EQ(EventTexts(), (Texts{"GET_CONN_TRACK|fffffffe (no error)"}));
    EXPECT_EQ(Messages().back(), "tcpConn->entry_ct = 0");
    EXPECT_EQ(Messages().at(Messages().size() - 2), "rc = -2");
}

TEST_F(DiagnosticsTest, ConnTrackCountsAboveTheCapacityAreCut) {
    SetConnections(2, 3);
    // UDP claims 9 of a capacity of 5: the TCP header must stay in the block.
    ZqiStandIn::ReplyNext("zqi_get_conntrack", 0, BytesOf(uint16_t(5)), 4);
    // Taken as given, 9 entries would put the TCP header at 16 + 9 * 72 = 664, far behind the end
    // of the 392-byte block. Cut to 5, it lands at 376.
    ZqiStandIn::ReplyNext("zqi_get_conntrack", 0, BytesOf(uint16_t(9)), 4);
    Snapshot s;
    Take(&dom, handle, s);
    ASSERT_NE(s.block, nullptr);
    EXPECT_EQ(s.At(0).entry_ct, 5);
    EXPECT_EQ(s.At(16 + 72 * 5).entry_ct, 0);
    EXPECT_EQ(CallsOf("zqi_get_conntrack").size(), 2u);

    // TCP claims 60 of a capacity of 3.
    Snapshot t;
    ZqiStandIn::OnNext("zqi_get_conntrack", nullptr);
    ZqiStandIn::OnNext("zqi_get_conntrack", nullptr);
    // Here the first two requests run normally, so TCP has room for 3 entries at offset 160; its
    // claim of 60 is cut to that.
    ZqiStandIn::ReplyNext("zqi_get_conntrack", 0, BytesOf(uint16_t(60)), 4);
    Take(&dom, handle, t);
    ASSERT_NE(t.block, nullptr);
    EXPECT_EQ(t.At(160).entry_ct, 3);
    EXPECT_EQ(Messages().back(), "tcpConn->entry_ct = 3");
}

TEST_F(DiagnosticsTest, ConnTrackWithoutSnapshot) {
    const struct {
        const char* what;
        void (*setup)();
        // Only a refused count makes the result false. A closed driver and a failed allocation
        // both give true with a null block, and neither writes an event.
        bool result;
        std::vector<std::string> messages;
        std::vector<std::string> events;
    } cases[] = {
        {"driver closed", [] { ZqiStandIn::SetAvailable(false); }, true, {"IsDriverOpen 0"}, {}},
        {"count refused",
         [] { ZqiStandIn::FailNext("zqi_get_conntrack", -1); },
         false,
         {"IsDriverOpen 1", "AgentWrite 1001 GET_CONN_TRACK|ffffffff (no error)"},
         {"GET_CONN_TRACK|ffffffff (no error)"}},
        {"block not allocated",
         [] { FailAlloc::FailNext(72 * 5 + 32); },
         true,
         {"IsDriverOpen 1", "totConn.entry_ct was 5", "malloc 392 bytes failed."},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZqiStandIn::Reset();
        ZqaStandIn::Clear();
        SetConnections(2, 3);
        c.setup();
        Snapshot s;
        s.block = reinterpret_cast<zqa_dump_conntrack_s*>(&dom);  // must be overwritten
        s.result = D::getDriverConnTrack(&dom, handle, s.block);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.block, nullptr);
        EXPECT_EQ(Messages(), c.messages);
        EXPECT_EQ(EventTexts(), c.events);
        // Every row ends at or before the count request: a closed driver is not asked at all, the
        // other two rows ask once.
        EXPECT_LE(CallsOf("zqi_get_conntrack").size(), 1u);
    }
}

TEST_F(DiagnosticsTest, ConnTrackOfTheHostsSockets) {
    // The host's real sockets are used, so the numbers are not known beforehand. The test checks
    // only that the TCP header is found where the UDP count says it should be.
    ZqiStandIn::UseHostConnTrack();
    Snapshot s;
    Take(&dom, handle, s);
    ASSERT_TRUE(s.result);
    if (!s.block) GTEST_SKIP() << "this host has no sockets in /proc/net";
    const zqa_dump_conntrack_s& udp = s.At(0);
    const zqa_dump_conntrack_s& tcp = s.At(16 + 72 * size_t(udp.entry_ct));
    EXPECT_EQ(udp.protocol, 17);
    EXPECT_EQ(tcp.protocol, 6);
    EXPECT_TRUE(EventTexts().empty());
}

}  // namespace
