// Members read by a package writer that seeks before, while and after
// reading: it rewinds to the start, asks for the end, reads a stretch twice,
// reads the whole member a second time. This program's package writer is
// the double below: it defines the agent library's
// CZipOutputStream::AddFromStream, so every member fc adds here reaches the
// double instead of the stand-in's zip writer.
#include "test_diagnostics_support.h"

#include <wx/stream.h>

using namespace diag_test;
namespace D = Filter::Diagnostics;

namespace {

// Reads a member the way one package writer does; returns its bytes.
using Reader = std::string (*)(wxInputStream& in);

// Reads from where the stream stands to its end, 4096 bytes at a time.
std::string ReadRest(wxInputStream& in) {
    std::string data;
    char buffer[4096];
    for (;;) {
        in.Read(buffer, sizeof buffer);
        size_t got = in.LastRead();
        data.append(buffer, got);
        if (got == 0 || !in.IsOk()) break;
    }
    EXPECT_EQ(in.GetLastError(), wxSTREAM_EOF);
    return data;
}

// A package writer double: each member is read by `reader` and kept.
class SeekingPackage : public ZqaCore::CZipOutputStream {
public:
    explicit SeekingPackage(Reader reader) : reader_(reader) {}

    // Reads one member; true.
    bool Add(wxInputStream& in, const wxString& name) {
        names.push_back(std::string(name.utf8_str()));
        data.push_back(reader_(in));
        return true;
    }

    std::vector<std::string> names;
    std::vector<std::string> data;

private:
    Reader reader_;
};

}  // namespace

// The package writer of this program.
bool ZqaCore::CZipOutputStream::AddFromStream(wxInputStream& in, bool /*text*/,
                                              const wxString& name, const wxString& /*last*/) {
    return static_cast<SeekingPackage*>(this)->Add(in, name);
}

namespace {

// Reads to the end, rewinds and reads everything again, as a writer that
// sizes or checksums first does; the second reading.
std::string ReadTwice(wxInputStream& in) {
    const std::string first = ReadRest(in);
    EXPECT_EQ(in.SeekI(0), 0);
    std::string again = ReadRest(in);
    EXPECT_EQ(again.size(), first.size());
    EXPECT_TRUE(again == first);
    return again;
}

struct ReaderCase {
    const char* what;
    Reader reader;
};

const ReaderCase kReaders[] = {
    {"rewinds before reading",
     [](wxInputStream& in) {
         EXPECT_TRUE(in.IsSeekable());
         EXPECT_EQ(in.SeekI(0), 0);
         EXPECT_EQ(in.TellI(), 0);
         return ReadRest(in);
     }},
    {"seeks to the end for the length, then rewinds",
     [](wxInputStream& in) {
         const wxFileOffset length = in.GetLength();
         EXPECT_EQ(in.SeekI(0, wxFromEnd), length);
         EXPECT_EQ(in.TellI(), length);
         EXPECT_EQ(in.SeekI(0), 0);
         std::string data = ReadRest(in);
         EXPECT_EQ(wxFileOffset(data.size()), length);
         return data;
     }},
    {"reads its start twice",
     [](wxInputStream& in) {
         char start[1000];
         in.Read(start, sizeof start);
         const wxFileOffset got = wxFileOffset(in.LastRead());
         EXPECT_EQ(in.TellI(), got);
         EXPECT_EQ(in.SeekI(-got, wxFromCurrent), 0);
         std::string data = ReadRest(in);
         EXPECT_EQ(data.substr(0, size_t(got)), std::string(start, size_t(got)));
         return data;
     }},
    {"reads from the middle first, then from the start",
     [](wxInputStream& in) {
         const wxFileOffset half = in.GetLength() / 2;
         EXPECT_EQ(in.SeekI(half), half);
         char piece[100];
         in.Read(piece, sizeof piece);
         const size_t got = in.LastRead();
         EXPECT_EQ(in.SeekI(0), 0);
         std::string data = ReadRest(in);
         EXPECT_EQ(data.substr(size_t(half), got), std::string(piece, got));
         return data;
     }},
    {"reads to its end, then again from the start", &ReadTwice},
};

// 15000 connections: a connection-tracking member of about 1.3 MB, beyond
// the pages it starts with.
void SetManyConnections() {
    std::vector<zqa_conntrack_entry_s> udp, tcp;
    for (uint32_t i = 0; i < 15000; ++i) {
        zqa_conntrack_entry_s e = Connection(i % 3 ? 6 : 17, i);
        e.state = static_cast<uint16_t>(i % 12);
        (e.protocol == 6 ? tcp : udp).push_back(e);
    }
    ZqiStandIn::SetConnTrack(udp, tcp);
}

using DumpFunction = bool (*)(ZqaCore::CDom*, zqi_handle_ops_s*, ZqaCore::CZipOutputStream&);

struct Dump {
    const char* member;
    DumpFunction dump;
};

// Every dump that adds a member: the five of the package, then the
// connection states.
const Dump kDumps[] = {
    {"zqa_stats.txt", &D::AddDriverStatistics},
    {"zqa_variables.txt", &D::AddDriverVariables},
    {"zqa_conn_track.txt", &D::AddDriverConnTrack},
    {"zqa_blacklist.txt", &D::AddDriverBlacklist},
    {"zqa.tpf", &D::AddDriverRuleStats},
    {"zqa_conn_states.txt", &D::AddDriverConnStates},
};

// The member one dump adds to a package read by `reader`, with the driver's
// tables as this test sets them.
std::string MemberRead(const Dump& t, ZqaCore::CDom* dom, zqi_handle_ops_s* handle, Reader reader) {
    ZqiStandIn::Reset();
    SetManyConnections();
    SeekingPackage package(reader);
    EXPECT_TRUE(t.dump(dom, handle, package));
    EXPECT_EQ(package.names, std::vector<std::string>{t.member});
    return package.data.empty() ? std::string() : package.data[0];
}

TEST_F(DiagnosticsTest, APackageThatSeeksReadsTheSameBytes) {
    ZqaStandIn::SetTrace(kDiagnostics, false);
    for (const Dump& t : kDumps) {
        SCOPED_TRACE(t.member);
        const std::string straight = MemberRead(t, &dom, handle, &ReadRest);
        ASSERT_FALSE(straight.empty());
        for (const ReaderCase& r : kReaders) {
            SCOPED_TRACE(r.what);
            const std::string data = MemberRead(t, &dom, handle, r.reader);
            ASSERT_EQ(data.size(), straight.size());
            EXPECT_TRUE(data == straight)
                << "first difference at byte "
                << std::mismatch(data.begin(), data.end(), straight.begin()).first - data.begin();
        }
    }
    EXPECT_TRUE(ZqaStandIn::Events().empty());
}

// Reads a large member to its end and then again; every seek outside it is
// refused and leaves the stream where it was.
std::string ReadTwiceSeekingOutside(wxInputStream& in) {
    const wxFileOffset length = in.GetLength();
    EXPECT_GT(length, 1000000);
    EXPECT_EQ(in.SeekI(-1), wxInvalidOffset) << "before the start";
    EXPECT_EQ(in.SeekI(length + 1), wxInvalidOffset) << "beyond the end";
    EXPECT_EQ(in.SeekI(1, wxFromEnd), wxInvalidOffset) << "beyond the end";
    EXPECT_EQ(in.TellI(), 0);
    const std::string first = ReadRest(in);
    EXPECT_EQ(wxFileOffset(first.size()), length);
    EXPECT_EQ(in.SeekI(1, wxFromCurrent), wxInvalidOffset) << "beyond the end";
    EXPECT_EQ(in.TellI(), length);
    EXPECT_EQ(in.SeekI(-length, wxFromCurrent), 0) << "the start stays reachable";
    std::string again = ReadRest(in);
    EXPECT_TRUE(again == first);
    char byte;
    EXPECT_EQ(in.Read(&byte, 1).LastRead(), 0u);
    EXPECT_EQ(in.GetLastError(), wxSTREAM_EOF);
    return again;
}

TEST_F(DiagnosticsTest, ALargeMemberReadsAgainAndRefusesSeeksOutsideIt) {
    ZqaStandIn::SetTrace(kDiagnostics, false);
    const Dump& connTrack = kDumps[2];
    const std::string straight = MemberRead(connTrack, &dom, handle, &ReadRest);
    const std::string data = MemberRead(connTrack, &dom, handle, &ReadTwiceSeekingOutside);
    EXPECT_TRUE(data == straight);
}

// The whole package read by a writer that reads each member twice: each
// reading gives the same bytes (ReadTwice checks), none of them empty.
TEST_F(DiagnosticsTest, EveryMemberOfThePackageReadsTwice) {
    ZqaStandIn::SetTrace(kDiagnostics, false);
    SetManyConnections();
    SeekingPackage twice(&ReadTwice);
    EXPECT_TRUE(D::AddDriverContent(&dom, handle, twice));
    EXPECT_EQ(twice.names,
              (std::vector<std::string>{"zqa_stats.txt", "zqa_variables.txt", "zqa_conn_track.txt",
                                        "zqa_blacklist.txt", "zqa.tpf"}));
    for (size_t i = 0; i < twice.data.size(); ++i)
        EXPECT_FALSE(twice.data[i].empty()) << twice.names[i];
}

}  // namespace
