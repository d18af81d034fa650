// The parsers of the host samplers on fixture text: "uptime" lines, "nproc"
// output, "/proc/meminfo" lines and "vmstat" lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "SystemHealthInternal.h"

namespace {

// ---- uptime

struct RunQueueCase {
    const char* line;
    RunQueueParse result;
    double value;       // when kRunQueueOk
    const char* field;  // the field seen, when a comma was found
};

const RunQueueCase kRunQueueCases[] = {
    {" 10:14:01 up 3 days,  2:01,  2 users,  load average: 0.52, 0.58, 0.59\n", kRunQueueOk, 0.52,
     " 0.52"},
    {"load average: 1.25, 0.80, 0.60", kRunQueueOk, 1.25, " 1.25"},
    {"average:7,", kRunQueueOk, 7.0, "7"},
    {"load average:\t 3e2, 1", kRunQueueOk, 300.0, "\t 3e2"},
    {"load average: 2.5, 1, later average: 9.0, 1", kRunQueueOk, 2.5, " 2.5"},
    {"load averages: 1.25 0.80 0.60\n", kRunQueueNoAverage, 0, ""},
    {"", kRunQueueNoAverage, 0, ""},
    {"load Average: 1.25, 1", kRunQueueNoAverage, 0, ""},
    {"load average: 1.25\n", kRunQueueNoComma, 0, ""},
    {"load average: 1.25", kRunQueueNoComma, 0, ""},
    {"load average: 1.25x, 1.00", kRunQueueBadNumber, 0, " 1.25x"},
    {"load average: 1.25 , 1.00", kRunQueueBadNumber, 0, " 1.25 "},
    {"load average:, 1.00", kRunQueueBadNumber, 0, ""},
    {"load average:   , 1.00", kRunQueueBadNumber, 0, "   "},
    {"load average: abc, 1.00", kRunQueueBadNumber, 0, " abc"},
    {"load average: 1e999, 1.00", kRunQueueBadNumber, 0, " 1e999"},
    {"load average: 1e-999, 1.00", kRunQueueBadNumber, 0, " 1e-999"},
};

TEST(RunQueueLine, TakesTheFirstFigureAfterAverage) {
    for (const RunQueueCase& c : kRunQueueCases) {
        SCOPED_TRACE(c.line);
        double rqlen = -7.0;
        char field[kSamplerLineSize];
        memset(field, 'x', sizeof field);
        EXPECT_EQ(parseRunQueueLine(c.line, &rqlen, field), c.result);
        EXPECT_STREQ(field, c.field);
        if (c.result == kRunQueueOk)
            EXPECT_DOUBLE_EQ(rqlen, c.value);
        else
            EXPECT_EQ(rqlen, -7.0) << "untouched on failure";
    }
}

TEST(RunQueueLine, AFieldLongerThanTheLineBufferIsNotANumber) {
    // The sampler's lines are at most 255 characters; a longer field cannot
    // be held whole, and a cut number would be a wrong number.
    const std::string line = "load average: " + std::string(300, '1') + ", 1";
    double rqlen = -7.0;
    char field[kSamplerLineSize];
    EXPECT_EQ(parseRunQueueLine(line.c_str(), &rqlen, field), kRunQueueBadNumber);
    EXPECT_EQ(strlen(field), size_t(kSamplerLineSize - 1));
    EXPECT_EQ(rqlen, -7.0);
}

// ---- nproc

// A stream that reads `text`.
FILE* StreamOf(const std::string& text) {
    FILE* f = tmpfile();
    if (f != nullptr) {
        fwrite(text.data(), 1, text.size(), f);
        rewind(f);
    }
    return f;
}

struct CpuCountCase {
    const char* output;
    bool read;
    unsigned long long count;
};

const CpuCountCase kCpuCountCases[] = {
    {"8\n", true, 8},      {"  12\n", true, 12}, {"16 processing units\n", true, 16},
    {"0\n", true, 0},      {"", false, 0},       {"\n", false, 0},
    {"eight\n", false, 0},
};

TEST(CpuCountOutput, ReadsOneUnsignedNumber) {
    for (const CpuCountCase& c : kCpuCountCases) {
        SCOPED_TRACE(c.output);
        FILE* out = StreamOf(c.output);
        ASSERT_NE(out, nullptr);
        unsigned long long count = 99;
        EXPECT_EQ(readCpuCount(out, &count), c.read);
        EXPECT_EQ(count, c.read ? c.count : 99ull);
        fclose(out);
    }
}

// ---- the vmstat table, fresh for every test

class SamplerTable : public ::testing::Test {
protected:
    void SetUp() override {
        static const Saved pristine = Save();
        Restore(pristine);
    }
    void TearDown() override { Restore(saved_); }

    struct Saved {
        zqa_health_vmstat_metrics_t rows[SYSHEALTH_VMSTAT_ROWS];
    };
    static Saved Save() {
        Saved s;
        memcpy(s.rows, zqa_syshealth_vmstat_metrics, sizeof s.rows);
        return s;
    }
    static void Restore(const Saved& s) {
        memcpy(zqa_syshealth_vmstat_metrics, s.rows, sizeof s.rows);
    }

    zqa_health_vmstat_metrics_t* table = zqa_syshealth_vmstat_metrics;
    const Saved saved_ = Save();
};

TEST_F(SamplerTable, StartsWithItsNamesAndRowFiveAtColumnFifteen) {
    const char* const names[][2] = {{"vmstat_phys_mem", "null"}, {"vmstat_runQ", "r"},
                                    {"vmstat_avm", "avm"},       {"vmstat_freemem", "fre"},
                                    {"user_cpu", "us"},          {"sys_cpu", "sy"},
                                    {"idle_cpu", "id"},          {"wait_cpu", "wa"}};
    for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row) {
        EXPECT_STREQ(table[row].name, names[row][0]);
        EXPECT_STREQ(table[row].column, names[row][1]);
        EXPECT_EQ(table[row].column_index, row == 5 ? 15 : 0);
        EXPECT_EQ(table[row].value, 0u);
    }
}

// ---- meminfo

struct MemInfoCase {
    const char* line;
    MemInfoParse result;
    uint64_t total;  // row 0 afterwards
    uint64_t free;   // row 3 afterwards
};

const MemInfoCase kMemInfoCases[] = {
    {"MemTotal:       16318412 kB\n", kMemInfoStored, 16318412, 5},
    {"MemTotal: 512 kB\n", kMemInfoStored, 512, 5},
    {"MemTotal:512", kMemInfoStored, 512, 5},
    {"MemFree:         1234 kB\n", kMemInfoStored, 7, 1234},
    {"MemTotal:\n", kMemTotalBad, 7, 5},
    {"MemTotal: kB\n", kMemTotalBad, 7, 5},
    {"HugeMemTotal: 64 kB\n", kMemTotalBad, 7, 5},
    {"MemFree: none\n", kMemFreeBad, 7, 5},
    {"MemAvailable:   9000 kB\n", kMemInfoOther, 7, 5},
    {"memtotal: 1 kB\n", kMemInfoOther, 7, 5},
    {"SwapFree: 1 kB\n", kMemInfoOther, 7, 5},
    {"", kMemInfoOther, 7, 5},
};

TEST_F(SamplerTable, MemInfoLinesFillTotalAndFree) {
    for (const MemInfoCase& c : kMemInfoCases) {
        SCOPED_TRACE(c.line);
        table[0].value = 7;
        table[3].value = 5;
        table[1].value = 11;
        EXPECT_EQ(parseMemInfoLine(c.line, table), c.result);
        EXPECT_EQ(table[0].value, c.total);
        EXPECT_EQ(table[3].value, c.free);
        EXPECT_EQ(table[1].value, 11u);
    }
}

// ---- vmstat

// The column index of every row.
std::vector<int> Columns(const zqa_health_vmstat_metrics_t* table) {
    std::vector<int> columns;
    for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row)
        columns.push_back(table[row].column_index);
    return columns;
}

// The value of every row.
std::vector<uint64_t> Values(const zqa_health_vmstat_metrics_t* table) {
    std::vector<uint64_t> values;
    for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row) values.push_back(table[row].value);
    return values;
}

TEST_F(SamplerTable, VmstatHeaderGivesColumnsButNeverSyAndNotAPieceWithTheNewline) {
    EXPECT_EQ(parseVmstatLine("kthr    memory   page   faults  cpu\n", table), 0);
    EXPECT_EQ(Columns(table), (std::vector<int>{0, 0, 0, 0, 0, 15, 0, 0}));

    EXPECT_EQ(parseVmstatLine(
                  " r  b   avm   fre  re  pi  po  fr   sr  cy  in   sy  cs us sy id wa\n", table),
              0);
    // "wa\n" is not "wa"; both "sy" pieces stay unassigned since row 5 holds 15.
    EXPECT_EQ(Columns(table), (std::vector<int>{0, 1, 3, 4, 14, 15, 16, 0}));

    // A later header assigns only rows still without a column.
    EXPECT_EQ(parseVmstatLine("wa null avm r\n", table), 0);
    EXPECT_EQ(Columns(table), (std::vector<int>{2, 1, 3, 4, 14, 15, 16, 1}));
    EXPECT_EQ(Values(table), (std::vector<uint64_t>(SYSHEALTH_VMSTAT_ROWS, 0)));
}

TEST_F(SamplerTable, VmstatDataLineFillsRowsByColumnAndRowFiveTakesPieceFifteen) {
    parseVmstatLine(" r  b   avm   fre  re  pi  po  fr   sr  cy  in   sy  cs us sy id wa\n", table);
    const char data[] =
        " 2  0 401234 8512   0   0   0   0    0   0  25  310 222  3  4 93  0 12:01:30\n";
    // Pieces 1, 3, 4, 14, 15 and 16 have a row.
    EXPECT_EQ(parseVmstatLine(data, table), 6);
    EXPECT_EQ(Values(table), (std::vector<uint64_t>{0, 2, 401234, 8512, 3, 4, 93, 0}));

    // A line with neither "avm", "configuration:" nor ":" is ignored.
    EXPECT_EQ(parseVmstatLine(" 9  9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9\n", table), 0);
    EXPECT_EQ(table[1].value, 2u);
}

TEST_F(SamplerTable, VmstatDataPiecesConvertAsLeadingDigits) {
    table[1].column_index = 1;
    table[2].column_index = 2;
    table[3].column_index = 3;
    table[4].column_index = 4;
    EXPECT_EQ(parseVmstatLine("12:30:01 -5 99999999999999999999999 7x\n", table), 4);
    EXPECT_EQ(table[1].value, 12u);
    EXPECT_EQ(table[2].value, 0u) << "a sign is not a digit";
    EXPECT_EQ(table[3].value, UINT64_MAX) << "too many digits saturate";
    EXPECT_EQ(table[4].value, 7u);
}

struct VmstatConfigCase {
    const char* line;
    int stored;
    uint64_t memory;  // row 0 afterwards
};

const VmstatConfigCase kVmstatConfigCases[] = {
    {"configuration: a=1 b=2MB c=3\n", 1, 2},
    {"System configuration: lcpu=4 mem=8192MB ent=2.00\n", 1, 8192},
    {"configuration: ==lcpu===4 mem==  77\n", 1, 4},
    {"configuration: lcpu=4 mem=\n", 1, 0},
    {"configuration: lcpu=4\n", 0, 42},
    {"configuration:\n", 0, 42},
};

TEST_F(SamplerTable, VmstatConfigurationLineTakesTheThirdPiece) {
    for (const VmstatConfigCase& c : kVmstatConfigCases) {
        SCOPED_TRACE(c.line);
        table[0].value = 42;
        EXPECT_EQ(parseVmstatLine(c.line, table), c.stored);
        EXPECT_EQ(table[0].value, c.memory);
        EXPECT_EQ(Columns(table), (std::vector<int>{0, 0, 0, 0, 0, 15, 0, 0}));
    }
}

TEST_F(SamplerTable, VmstatRowZeroGetsAColumnOnlyFromAPieceNull) {
    EXPECT_EQ(parseVmstatLine("avmx nullx null null\n", table), 0);
    EXPECT_EQ(table[0].column_index, 3);
    EXPECT_EQ(parseVmstatLine("a: b 31\n", table), 1);
    EXPECT_EQ(table[0].value, 31u);
}

}  // namespace
