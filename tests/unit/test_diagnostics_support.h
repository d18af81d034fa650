// Shared fixture of the driver diagnostics tests: a configuration object, an
// in-memory package, an open handle on the stand-in driver, "diagnostics"
// traced, and read-back helpers.
#ifndef FC_TESTS_UNIT_TEST_DIAGNOSTICS_SUPPORT_H
#define FC_TESTS_UNIT_TEST_DIAGNOSTICS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FailAlloc.h"
#include "FilterExports.h"
#include "ZqaStandIn.h"
#include "ZqiStandIn.h"

namespace diag_test {

const char kDiagnostics[] = "diagnostics";
const char kSource[] = "plugins/filter/Diagnostics";

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZqiStandIn::Reset();
        ZqaStandIn::Clear();
        ZqaStandIn::SetTrace(kDiagnostics, true);
        handle = zqi_open();
        ASSERT_NE(handle, nullptr);
        ZqiStandIn::ClearCalls();
    }

    void TearDown() override {
        EXPECT_EQ(FailAlloc::Disarm(), 0) << "an armed allocation failure was not reached";
        EXPECT_EQ(ZqiStandIn::Pending(), 0) << "a programmed driver answer was not taken";
        zqi_close(handle);
        ZqaStandIn::SetTrace(kDiagnostics, false);
        ZqiStandIn::Reset();
        ZqaStandIn::Clear();
    }

    ZqaStandIn::Dom dom;
    ZqaStandIn::Zip zip{""};
    zqi_handle_ops_s* handle = nullptr;
};

// The messages of the traces written on `component`, in order.
inline std::vector<std::string> Messages(const std::string& component = kDiagnostics) {
    std::vector<std::string> out;
    for (const ZqaStandIn::Trace& t : ZqaStandIn::Traces())
        if (t.component == component) out.push_back(t.message);
    return out;
}

// "function: message" of every "diagnostics" trace, checking the source file.
inline std::vector<std::string> FunctionMessages() {
    std::vector<std::string> out;
    for (const ZqaStandIn::Trace& t : ZqaStandIn::Traces()) {
        if (t.component != kDiagnostics) continue;
        EXPECT_EQ(t.file, kSource);
        out.push_back(t.function + ": " + t.message);
    }
    return out;
}

// The texts of the agent events, each checked to be event 1001.
inline std::vector<std::string> EventTexts() {
    std::vector<std::string> out;
    for (const ZqaStandIn::Event& e : ZqaStandIn::Events()) {
        EXPECT_EQ(e.id, 1001);
        out.push_back(e.text);
    }
    return out;
}

// The recorded calls of one operation.
inline std::vector<ZqiStandIn::Call> CallsOf(const std::string& name) {
    std::vector<ZqiStandIn::Call> out;
    for (const ZqiStandIn::Call& c : ZqiStandIn::Calls())
        if (c.name == name) out.push_back(c);
    return out;
}

// The names of the members in the package, in the order added.
inline std::vector<std::string> MemberNames(const ZqaStandIn::Zip& zip) {
    std::vector<std::string> out;
    for (const ZqaStandIn::Member& m : zip.Members()) out.push_back(m.name);
    return out;
}

// A value of type T at `offset` of a byte string or block.
template <class T>
T At(const void* bytes, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const char*>(bytes) + offset, sizeof v);
    return v;
}

template <class T>
T At(const std::string& bytes, size_t offset) {
    EXPECT_LE(offset + sizeof(T), bytes.size());
    return offset + sizeof(T) <= bytes.size() ? At<T>(bytes.data(), offset) : T();
}

// The bytes of a trivially copyable value.
template <class T>
std::string BytesOf(const T& v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// A connection entry that names itself by `marker` (in its inode and port).
inline zqa_conntrack_entry_s Connection(uint8_t protocol, uint32_t marker) {
    zqa_conntrack_entry_s e;
    std::memset(&e, 0, sizeof e);
    e.family = 4;
    e.protocol = protocol;
    e.state = protocol == 6 ? 1 : 7;
    e.src_port = static_cast<uint16_t>(40000 + marker);
    e.dst_port = protocol == 6 ? 443 : 53;
    e.src_addr[0] = 10;
    e.src_addr[3] = static_cast<uint8_t>(marker);
    e.dst_addr[0] = 192;
    e.dst_addr[1] = 0;
    e.dst_addr[2] = 2;
    e.dst_addr[3] = 1;
    e.inode = marker;
    return e;
}

// `udp` UDP and `tcp` TCP connections, markers 1.. for UDP and 101.. for TCP.
inline void SetConnections(size_t udp, size_t tcp) {
    std::vector<zqa_conntrack_entry_s> u, t;
    for (size_t i = 0; i < udp; ++i) u.push_back(Connection(17, uint32_t(1 + i)));
    for (size_t i = 0; i < tcp; ++i) t.push_back(Connection(6, uint32_t(101 + i)));
    ZqiStandIn::SetConnTrack(u, t);
}

}  // namespace diag_test

#endif
