// The meminfo line parser on an arbitrary "/proc/meminfo" text, line by line as
// the memory sampler reads it: only rows 0 and 3 of the table ever change.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"

// One input: the whole meminfo text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zqa_health_vmstat_metrics_t table[SYSHEALTH_VMSTAT_ROWS];
    std::memcpy(table, zqa_syshealth_vmstat_metrics, sizeof table);
    for (zqa_health_vmstat_metrics_t& row : table) row.value = 7;

    std::string copy(reinterpret_cast<const char*>(data), size);
    FILE* in = StreamOf(copy);
    char line[kSamplerLineSize];
    while (NextSamplerLine(in, line)) {
        const MemInfoParse result = parseMemInfoLine(line, table);
        FUZZ_REQUIRE(result == kMemInfoOther || result == kMemInfoStored ||
                     result == kMemTotalBad || result == kMemFreeBad);
    }
    std::fclose(in);
    for (int row = 0; row < SYSHEALTH_VMSTAT_ROWS; ++row) {
        if (row != 0 && row != 3) FUZZ_REQUIRE(table[row].value == 7);
        FUZZ_REQUIRE(table[row].column_index == zqa_syshealth_vmstat_metrics[row].column_index);
    }
    return 0;
}
