// The bytes of the text members, pinned against what the text stream path
// writes for the same prints: tosprintf into a wxTextOutputStream with native
// line ends and the automatic converter. Every byte value,
// prints beyond 1023 characters, members that outgrow their first pages, and
// every formatter of the driver library, in more than one locale.
#include "StatsLayout.h"
#include "test_diagnostics_support.h"

#include <clocale>
#include <functional>
#include <memory>

#include <wx/convauto.h>
#include <wx/debug.h>
#include <wx/stream.h>
#include <wx/txtstrm.h>

using namespace diag_test;
namespace D = Filter::Diagnostics;

namespace {

// Keeps what a stream writes into it (a memory stream's growth would make
// large references slow to build under a sanitizer).
class StringOutputStream : public wxOutputStream {
public:
    explicit StringOutputStream(std::string& out) : out_(out) {}

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override {
        out_.append(static_cast<const char*>(buffer), size);
        return size;
    }

private:
    std::string& out_;
};

// The bytes the text stream path writes for `format(sink)`.
std::string ThroughTextStream(const std::function<void(tb_dump_s*)>& format) {
    // FromAscii asserts on bytes above 127 (and goes on); keep that quiet here.
    wxAssertHandler_t handler = wxSetAssertHandler(nullptr);
    std::string out;
    {
        StringOutputStream bytes(out);
        wxTextOutputStream text(bytes, wxEOL_NATIVE, wxConvAuto());
        tb_dump_s sink = {&D::tosprintf, &text};
        format(&sink);
        text.Flush();
    }
    wxSetAssertHandler(handler);
    return out;
}

// The pieces a programmed formatter prints, one print each.
using Pieces = std::vector<std::string>;

std::string EveryByte() {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    return all;
}

// 700 bytes of mixed ASCII and high bytes, different for each `i`.
std::string Mixed(int i) {
    std::string s;
    for (int k = 0; k < 700; ++k)
        s += static_cast<char>(k % 7 == 0 ? 0x80 + (i + k) % 128 : 'a' + (i + k) % 26);
    return s + "\n";
}

struct PrintCase {
    const char* what;
    std::function<Pieces()> pieces;
};

const PrintCase kPrintCases[] = {
    {"every byte value in one print", [] { return Pieces{EveryByte()}; }},
    {"every byte value, one print each",
     [] {
         Pieces p;
         for (int c = 1; c < 256; ++c) p.push_back(std::string(1, static_cast<char>(c)));
         return p;
     }},
    {"line ends and formats stay as they are",
     [] {
         return Pieces{"a\r\nb\n\rc\n", "100% %s %d %n\n", "\t\x7f\n"};
     }},
    {"empty prints",
     [] {
         return Pieces{"", "x", "", ""};
     }},
    {"prints beyond 1023 characters are cut before conversion",
     [] {
         return Pieces{std::string(1500, 'a'), std::string(1500, '\xe9'),
                       std::string(1022, 'b') + "\xff\xfe"};
     }},
    {"a member larger than its first pages",
     [] {
         Pieces p;
         for (int i = 0; i < 1700; ++i) p.push_back(Mixed(i));
         return p;
     }},
};

// The locales a script may have set; each one present on this host is used.
const char* const kLocales[] = {"C", "C.UTF-8", "en_US.UTF-8", "de_DE.ISO-8859-1"};

// Runs `body` once in every locale of kLocales that this host has.
void InEachLocale(const std::function<void()>& body) {
    std::string saved = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : kLocales) {
        if (!std::setlocale(LC_ALL, locale)) continue;
        SCOPED_TRACE(locale);
        body();
    }
    std::setlocale(LC_ALL, saved.c_str());
}

using DumpFunction = bool (*)(ZqaCore::CDom*, zqi_handle_ops_s*, ZqaCore::CZipOutputStream&);

struct TextDump {
    const char* routine;
    DumpFunction dump;
    const char* formatter;
    int formatterCalls;
};

const TextDump kTextDumps[] = {
    {"AddDriverStatistics", &D::AddDriverStatistics, "tb_dump_stats", 1},
    {"AddDriverVariables", &D::AddDriverVariables, "tb_dump_filter_variable", 173},
    {"AddDriverConnTrack", &D::AddDriverConnTrack, "tb_dump_all_conn_track", 1},
    {"AddDriverBlacklist", &D::AddDriverBlacklist, "tb_dump_blacklist", 1},
    {"AddDriverConnStates", &D::AddDriverConnStates, "tb_dump_conn_states", 1},
};

TEST_F(DiagnosticsTest, TextMemberBytesAreThoseOfTheTextStream) {
    ZqaStandIn::SetTrace(kDiagnostics, false);
    SetConnections(1, 1);
    InEachLocale([&] {
        for (const PrintCase& c : kPrintCases) {
            SCOPED_TRACE(c.what);
            const Pieces pieces = c.pieces();
            const std::string expected = ThroughTextStream([&](tb_dump_s* sink) {
                for (const std::string& piece : pieces) D::tosprintf(sink, "%s", piece.c_str());
            });
            for (const TextDump& t : kTextDumps) {
                SCOPED_TRACE(t.routine);
                ZqaStandIn::Zip package("");
                // The first formatter call prints the pieces, any others nothing.
                ZqiStandIn::OnNext(t.formatter, [&pieces](void*, uint32_t) {
                    for (const std::string& piece : pieces) ZqiStandIn::DumpPrint(piece);
                    return 0;
                });
                for (int i = 1; i < t.formatterCalls; ++i) ZqiStandIn::FailNext(t.formatter, 0);
                ASSERT_TRUE(t.dump(&dom, handle, package));
                ASSERT_EQ(package.Members().size(), 1u);
                const std::string data = package.Members()[0].data;
                ASSERT_EQ(data.size(), expected.size());
                EXPECT_TRUE(data == expected)
                    << "first difference at byte "
                    << std::mismatch(data.begin(), data.end(), expected.begin()).first -
                           data.begin();
            }
        }
    });
}

// A statistics record with the layout descriptor, as the dump prepares it.
std::unique_ptr<zqa_stats_v2_s, void (*)(void*)> StatsRecord() {
    std::unique_ptr<zqa_stats_v2_s, void (*)(void*)> stats(
        static_cast<zqa_stats_v2_s*>(std::calloc(1, sizeof(zqa_stats_v2_s))), &std::free);
    SetStatsLayout(stats.get());
    return stats;
}

// IPv4 and IPv6 connections of every state, more than fit in a member's
// first pages (its text takes about 1.3 MB).
void SetManyConnections() {
    std::vector<zqa_conntrack_entry_s> udp, tcp;
    for (uint32_t i = 0; i < 15000; ++i) {
        zqa_conntrack_entry_s e = Connection(i % 3 ? 6 : 17, i);
        if (i % 5 == 0) {
            e.family = 6;
            for (int b = 0; b < 16; ++b) e.dst_addr[b] = static_cast<uint8_t>(i * 7 + b);
        }
        e.state = static_cast<uint16_t>(i % 12);
        e.uid = i * 31;
        (e.protocol == 6 ? tcp : udp).push_back(e);
    }
    ZqiStandIn::SetConnTrack(udp, tcp);
}

struct FormatterCase {
    const char* what;
    DumpFunction dump;
    // Takes the same driver answer as the dump did and formats it into `sink`.
    void (*reference)(zqi_handle_ops_s* handle, ZqaCore::CDom* dom, tb_dump_s* sink);
};

const FormatterCase kFormatterCases[] = {
    {"statistics", &D::AddDriverStatistics,
     [](zqi_handle_ops_s* handle, ZqaCore::CDom*, tb_dump_s* sink) {
         auto stats = StatsRecord();
         ASSERT_EQ(zqi_get_stats(handle, stats.get(), sizeof(zqa_stats_v2_s)), 0);
         tb_dump_stats(sink, stats.get());
     }},
    {"variables", &D::AddDriverVariables,
     [](zqi_handle_ops_s* handle, ZqaCore::CDom*, tb_dump_s* sink) {
         for (uint32_t i = 0; i < 173; ++i) {
             zqa_filter_variable_s var = {i, 0};
             ASSERT_EQ(zqi_get_varv(handle, &var), 0);
             tb_dump_filter_variable(sink, &var, 0);
         }
     }},
    {"connection tracking", &D::AddDriverConnTrack,
     [](zqi_handle_ops_s* handle, ZqaCore::CDom* dom, tb_dump_s* sink) {
         zqa_dump_conntrack_s* snapshot = nullptr;
         ASSERT_TRUE(D::getDriverConnTrack(dom, handle, snapshot));
         ASSERT_NE(snapshot, nullptr);
         tb_dump_all_conn_track(sink, snapshot);
         std::free(snapshot);
     }},
    {"blacklist", &D::AddDriverBlacklist,
     [](zqi_handle_ops_s* handle, ZqaCore::CDom* dom, tb_dump_s* sink) {
         zqa_blacklist_get_addrs_s* list = nullptr;
         ASSERT_TRUE(D::getDriverBlacklist(dom, handle, list));
         tb_dump_blacklist(sink, list);
         std::free(list);
     }},
    {"connection states", &D::AddDriverConnStates,
     [](zqi_handle_ops_s* handle, ZqaCore::CDom* dom, tb_dump_s* sink) {
         zqa_get_conn_states_s states;
         ASSERT_TRUE(D::getDriverConnStates(dom, handle, &states));
         tb_dump_conn_states(sink, &states);
     }},
};

// Puts the simulated driver back to the tables of this test.
void SetTables() {
    ZqiStandIn::Reset();
    SetManyConnections();
    std::string addresses;
    for (int i = 0; i < 300; ++i)
        addresses += std::string{char(10), char(i >> 8), char(i), char(1 + i % 250)};
    ZqiStandIn::SetBlacklist(addresses, 300);
    for (uint32_t id = 0; id < 173; id += 7) ZqiStandIn::SetVariable(id, 0xffffffffu - id);
}

TEST_F(DiagnosticsTest, FormatterMembersAreThoseOfTheTextStream) {
    ZqaStandIn::SetTrace(kDiagnostics, false);
    InEachLocale([&] {
        for (const FormatterCase& c : kFormatterCases) {
            SCOPED_TRACE(c.what);
            SetTables();
            ZqaStandIn::Zip package("");
            ASSERT_TRUE(c.dump(&dom, handle, package));
            ASSERT_EQ(package.Members().size(), 1u);
            const std::string data = package.Members()[0].data;

            SetTables();  // the same answers again (the statistics count their reads)
            const std::string expected =
                ThroughTextStream([&](tb_dump_s* sink) { c.reference(handle, &dom, sink); });
            ASSERT_FALSE(expected.empty());
            ASSERT_EQ(data.size(), expected.size());
            EXPECT_TRUE(data == expected)
                << "first difference at byte "
                << std::mismatch(data.begin(), data.end(), expected.begin()).first - data.begin();
        }
    });
    EXPECT_TRUE(ZqaStandIn::Events().empty());
}

}  // namespace
