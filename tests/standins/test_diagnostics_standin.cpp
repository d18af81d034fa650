// The stand-in driver interface library that the diagnostics tests rely on:
// its simulated answers, its bounds and its control surface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "StatsLayout.h"
#include "ZqiStandIn.h"

namespace {

class StandInDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ZqiStandIn::Reset();
        handle = zqi_open();
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        zqi_close(handle);
        ZqiStandIn::Reset();
    }
    zqi_handle_ops_s* handle = nullptr;
};

zqa_dump_conntrack_s Header(uint16_t entries, uint8_t protocol) {
    zqa_dump_conntrack_s h;
    std::memset(&h, 0, sizeof h);
    h.first_word = 3;
    h.entry_ct = entries;
    h.protocol = protocol;
    return h;
}

// A socket of `type` bound to 127.0.0.1 on a port the kernel picks; its port.
struct LocalSocket {
    int fd = -1;
    uint16_t port = 0;
    explicit LocalSocket(int type) {
        fd = socket(AF_INET, type, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (type == SOCK_STREAM && listen(fd, 1) != 0) ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~LocalSocket() {
        if (fd >= 0) close(fd);
    }
};

// The simulated table of one protocol as the library answers it, asking for
// `capacity` entries.
std::vector<zqa_conntrack_entry_s> Table(zqi_handle_ops_s* h, uint8_t protocol, uint16_t capacity) {
    std::vector<char> block(16 + 72 * size_t(capacity));
    zqa_dump_conntrack_s header = Header(capacity, protocol);
    std::memcpy(block.data(), &header, sizeof header);
    uint32_t word = 0;
    EXPECT_EQ(zqi_get_conntrack(h, reinterpret_cast<zqa_dump_conntrack_s*>(block.data()),
                                uint32_t(block.size()), &word),
              0);
    std::memcpy(&header, block.data(), sizeof header);
    std::vector<zqa_conntrack_entry_s> entries(header.entry_ct);
    if (header.entry_ct)
        std::memcpy(entries.data(), block.data() + 16, 72 * size_t(header.entry_ct));
    return entries;
}

TEST_F(StandInDriver, ConnectionTableHoldsTheHostsSockets) {
    LocalSocket tcp(SOCK_STREAM), udp(SOCK_DGRAM);
    ASSERT_NE(tcp.port, 0);
    ASSERT_NE(udp.port, 0);
    zqa_dump_conntrack_s count = Header(0, 0);
    uint32_t word = 0;
    ASSERT_EQ(zqi_get_conntrack(handle, &count, sizeof count, &word), 0);
    ASSERT_GE(count.entry_ct, 2);

    const struct {
        uint8_t protocol;
        uint16_t port;
        uint16_t state;
    } wanted[] = {{6, tcp.port, 0x0A /* listening */}, {17, udp.port, 0x07}};
    for (const auto& w : wanted) {
        bool found = false;
        for (const zqa_conntrack_entry_s& e : Table(handle, w.protocol, count.entry_ct)) {
            if (e.family != 4 || e.src_port != w.port) continue;
            found = true;
            EXPECT_EQ(e.protocol, w.protocol);
            EXPECT_EQ(e.state, w.state);
            EXPECT_EQ(std::memcmp(e.src_addr, "\x7f\x00\x00\x01", 4), 0);
        }
        EXPECT_TRUE(found) << "port " << w.port << " protocol " << int(w.protocol);
    }
}

TEST_F(StandInDriver, ConnectionAnswersStayWithinCountCapacityAndSize) {
    std::vector<zqa_conntrack_entry_s> many(70000);
    for (size_t i = 0; i < many.size(); ++i) many[i].inode = uint32_t(i);
    ZqiStandIn::SetConnTrack({}, many);
    zqa_dump_conntrack_s count = Header(0, 0);
    ASSERT_EQ(zqi_get_conntrack(handle, &count, sizeof count, nullptr), 0);
    EXPECT_EQ(count.entry_ct, 65535) << "the total is capped at 16 bits";

    // Capacity 10 but room for 2 only: 2 written, nothing beyond the size.
    std::vector<char> block(16 + 72 * 2 + 72, '\x5a');
    zqa_dump_conntrack_s header = Header(10, 6);
    std::memcpy(block.data(), &header, sizeof header);
    ASSERT_EQ(zqi_get_conntrack(handle, reinterpret_cast<zqa_dump_conntrack_s*>(block.data()),
                                16 + 72 * 2, nullptr),
              0);
    std::memcpy(&header, block.data(), sizeof header);
    EXPECT_EQ(header.entry_ct, 2);
    EXPECT_EQ(std::string(block.data() + 16 + 144, 72), std::string(72, '\x5a'));

    EXPECT_EQ(Table(handle, 6, 3).size(), 3u);
    EXPECT_EQ(Table(handle, 17, 3).size(), 0u);
    zqa_dump_conntrack_s odd = Header(1, 1);
    EXPECT_NE(zqi_get_conntrack(handle, &odd, sizeof odd, nullptr), 0) << "unknown protocol";
}

TEST_F(StandInDriver, BlacklistAnswersTheHeadThenTheRecord) {
    ZqiStandIn::SetBlacklist(std::string("\xc0\x00\x02\x01\xc0\x00\x02\x02", 8), 2);
    zqa_blacklist_get_addrs_s head;
    std::memset(&head, 0, sizeof head);
    ASSERT_EQ(zqi_get_blacklist(handle, &head), 0);
    EXPECT_EQ(head.data_len, 8u);
    EXPECT_EQ(head.addr_ct, 2u);

    std::vector<char> small(44 + 4);
    zqa_blacklist_get_addrs_s shortHead = head;
    shortHead.data_len = 4;
    std::memcpy(small.data(), &shortHead, sizeof shortHead);
    EXPECT_NE(zqi_get_blacklist(handle, reinterpret_cast<zqa_blacklist_get_addrs_s*>(small.data())),
              0)
        << "a block shorter than the list is refused";

    std::vector<char> whole(44 + 8);
    std::memcpy(whole.data(), &head, sizeof head);
    ASSERT_EQ(zqi_get_blacklist(handle, reinterpret_cast<zqa_blacklist_get_addrs_s*>(whole.data())),
              0);
    EXPECT_EQ(std::string(whole.data() + 44, 8),
              std::string("\xc0\x00\x02\x01\xc0\x00\x02\x02", 8));
}

TEST_F(StandInDriver, ProfileSizingThenAtMostTheGivenLength) {
    ZqiStandIn::SetProfileBlob("0123456789");
    uint32_t size = 0;
    ASSERT_EQ(zqi_get_profile_stats(handle, &size), 0);
    EXPECT_EQ(size, 10u);
    std::vector<uint32_t> request(1 + 2, 0);  // room for 8 bytes only
    request[0] = 6;
    ASSERT_EQ(zqi_get_profile_stats(handle, request.data()), 0);
    EXPECT_EQ(request[0], 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&request[1]), 8), std::string("012345\0\0", 8));
}

TEST_F(StandInDriver, StatisticsNeedTheLayoutDescriptor) {
    zqa_stats_v2_s* stats = static_cast<zqa_stats_v2_s*>(std::calloc(1, sizeof *stats));
    EXPECT_EQ(zqi_get_stats(handle, stats, sizeof *stats), -22);
    char text[80];
    zqi_get_error(handle, text, sizeof text);
    EXPECT_STREQ(text, "statistics layout not supported");

    SetStatsLayout(stats);
    EXPECT_EQ(zqi_get_stats(handle, stats, sizeof *stats - 1), -22) << "short size";
    ASSERT_EQ(zqi_get_stats(handle, stats, sizeof *stats), 0);
    EXPECT_EQ(stats->layout_id, 275);
    EXPECT_EQ(stats->layout_sections, 30);
    EXPECT_EQ(stats->layout_revision, 1);
    uint64_t first, last;
    std::memcpy(&first, stats->section1, 8);
    std::memcpy(&last, stats->section3 + ZQA_STATS_SECTION3_SIZE - 8, 8);
    EXPECT_NE(first, 0u);
    EXPECT_NE(last, 0u);
    std::free(stats);
}

int FormatSafe(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf_safe(out, size, format, args);
    va_end(args);
    return n;
}

TEST_F(StandInDriver, VariablesErrorTextAndFormattingBounds) {
    zqa_filter_variable_s v = {172, 0};
    EXPECT_EQ(zqi_get_varv(handle, &v), 0);
    v.id = 173;
    EXPECT_EQ(zqi_get_varv(handle, &v), ZQI_VAR_END);
    EXPECT_EQ(zqi_set_var(handle, 62, 5), 0);
    zqa_filter_variable_s r = {0, 0};
    EXPECT_EQ(zqi_get_var(handle, 62, &r), 0);
    EXPECT_EQ(r.value, 5u);

    ZqiStandIn::SetErrorText("abcdef");
    char buffer[4] = {'x', 'x', 'x', 'x'};
    zqi_get_error(handle, buffer, 4);
    EXPECT_EQ(std::string(buffer, 4), std::string("abc\0", 4));

    char out[8];
    EXPECT_EQ(FormatSafe(out, sizeof out, "%s-%d", "long text", 12345), 7);
    EXPECT_STREQ(out, "long te");
}

TEST_F(StandInDriver, UnavailableDriverRefusesItsQueries) {
    ZqiStandIn::SetAvailable(false);
    EXPECT_EQ(zqi_driver_available(handle), 0);
    uint32_t size = 0;
    EXPECT_EQ(zqi_get_profile_stats(handle, &size), -19);
    zqa_filter_variable_s v = {1, 0};
    EXPECT_EQ(zqi_get_varv(handle, &v), -19);
    char text[80];
    zqi_get_error(handle, text, sizeof text);
    EXPECT_STREQ(text, "driver not available");
}

TEST_F(StandInDriver, ScanCountersGrowOnEveryRead) {
    const uint64_t start[ZQA_SCAN_COUNTERS] = {100, 0, 50, 5, 0, 0, 1000, 2000, 0, 0};
    ZqiStandIn::SetScanCounters(start);
    zqa_get_scan_metric_s m;
    std::memset(&m, 0, sizeof m);
    ASSERT_EQ(zqi_get_scan_metrics(handle, &m, sizeof m), 0);
    EXPECT_EQ(m.counter_ct, 10);
    EXPECT_EQ(m.entry_ct, 1);
    EXPECT_EQ(m.counter[0], 100u);
    uint64_t before = m.counter[0];
    ASSERT_EQ(zqi_get_scan_metrics(handle, &m, sizeof m), 0);
    EXPECT_GT(m.counter[0], before);
    EXPECT_NE(zqi_get_scan_metrics(handle, &m, sizeof m - 1), 0);
}

TEST_F(StandInDriver, ProgrammedAnswersAreTakenInTurn) {
    ZqiStandIn::OnNext("zqi_get_varv", nullptr);  // the simulation answers this one
    ZqiStandIn::ReplyNext("zqi_get_varv", 3, "\x01\x02\x03\x04\x05\x06\x07\x08\x09", 4);
    EXPECT_EQ(ZqiStandIn::Pending(), 2);
    zqa_filter_variable_s v = {2, 0};
    EXPECT_EQ(zqi_get_varv(handle, &v), 0);
    EXPECT_EQ(v.value, ZqiStandIn::Variable(2));
    EXPECT_EQ(zqi_get_varv(handle, &v), 3);
    EXPECT_EQ(v.value, 0x04030201u) << "bytes clipped to the record";
    EXPECT_EQ(ZqiStandIn::Pending(), 0);

    ZqiStandIn::SetOpenFails(true);
    EXPECT_EQ(zqi_open(), nullptr);
    EXPECT_EQ(ZqiStandIn::OpenHandles(), 1);
}

int g_delivered = 0;
std::atomic<int> g_threadsDelivered{0};

int CountingHandler(int number, const char*, const char*, int line, char* message) {
    message[0] = 'X';  // the handler may write into its copy
    if (number == 1 && line == 2) ++g_delivered;
    ++g_threadsDelivered;
    return 0;
}

TEST_F(StandInDriver, TraceRecordsReachTheHandlerWhileTheLevelIsUp) {
    g_delivered = 0;
    EXPECT_FALSE(ZqiStandIn::FireTrace(1, "s", "f", 2, "m")) << "no handler";
    zqi_set_trace_handler(handle, &CountingHandler);
    EXPECT_FALSE(ZqiStandIn::FireTrace(1, "s", "f", 2, "m")) << "level not set";
    zqi_set_trace_level(handle, 3);
    EXPECT_EQ(ZqiStandIn::TraceLevel(), 3);
    const char message[] = "kept";
    EXPECT_TRUE(ZqiStandIn::FireTrace(1, "s", "f", 2, message));
    EXPECT_STREQ(message, "kept");
    EXPECT_EQ(g_delivered, 1);

    g_threadsDelivered = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            for (int j = 0; j < 100; ++j) ZqiStandIn::FireTrace(i, "s", "f", j, "m");
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_threadsDelivered.load(), 800);

    // The handler outlives the handle it was installed on.
    zqi_close(handle);
    handle = nullptr;
    EXPECT_TRUE(ZqiStandIn::FireTrace(1, "s", "f", 2, "m"));
    zqi_handle_ops_s* other = zqi_open();
    zqi_set_trace_level(other, 0);
    EXPECT_TRUE(ZqiStandIn::FireTrace(1, "s", "f", 2, "m"))
        << "another handle's level does not matter";
    zqi_set_trace_handler(other, &CountingHandler);
    EXPECT_FALSE(ZqiStandIn::FireTrace(1, "s", "f", 2, "m"));
    zqi_close(other);
}

TEST(StandInProfiler, CountsRegistrationsAndKnowsItsOwnHooks) {
    int before = ZqiStandIn::ProfilerRegistrations();
    zqi_set_profiler(profiler_blockfilter, profiler_running);
    EXPECT_TRUE(ZqiStandIn::ProfilerHooksAreOwn());
    zqi_set_profiler(profiler_running, profiler_blockfilter);
    EXPECT_FALSE(ZqiStandIn::ProfilerHooksAreOwn());
    EXPECT_EQ(ZqiStandIn::ProfilerRegistrations(), before + 2);
    ZqiStandIn::Reset();
    EXPECT_EQ(ZqiStandIn::ProfilerRegistrations(), before + 2) << "kept across Reset";
}

}  // namespace
