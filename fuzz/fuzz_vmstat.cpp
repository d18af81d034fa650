// The vmstat line parser on arbitrary "vmstat" output, line by line as the
// sampler reads it, on a fresh copy of the table: row 5 keeps its column 15,
// no line stores more values than the table has rows, and the columns found
// are piece numbers of a sampler line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"

// One input: the whole output of the command.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zqa_health_vmstat_metrics_t pristine[SYSHEALTH_VMSTAT_ROWS];
    static const bool saved =
        std::memcpy(pristine, zqa_syshealth_vmstat_metrics, sizeof pristine) != nullptr;
    (void)saved;
    zqa_health_vmstat_metrics_t table[SYSHEALTH_VMSTAT_ROWS];
    std::memcpy(table, pristine, sizeof table);

    std::string copy(reinterpret_cast<const char*>(data), size);
    FILE* out = StreamOf(copy);
    char line[kSamplerLineSize];
    while (NextSamplerLine(out, line)) {
        const int stored = parseVmstatLine(line, table);
        FUZZ_REQUIRE(stored >= 0 && stored <= SYSHEALTH_VMSTAT_ROWS);
        FUZZ_REQUIRE(table[5].column_index == 15);
        for (const zqa_health_vmstat_metrics_t& row : table)
            FUZZ_REQUIRE(row.column_index >= 0 && row.column_index <= kSamplerLineSize / 2);
    }
    std::fclose(out);
    return 0;
}
