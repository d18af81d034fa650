// The health policy reader on arbitrary policy texts, in both states, then the
// installation of its thresholds: every row it accepts lies in its row's range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FilterExports.h"
#include "FuzzSupport.h"
#include "SystemHealthInternal.h"

namespace {

// Whether a stored row value lies in the range the policy accepts for it.
bool InPolicyRange(const zqa_syshealth_config_t& row) {
    const bool low_ok = row.json_type == 8 ? row.value >= 0.0 : row.value > 0.0;
    return low_ok && row.value <= row.max_value;
}

}  // namespace

// One input: the policy text, read in both states.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool traced = TraceOn({"SysHealth.eng", "SysHealth.conf"});
    (void)traced;
    // As Lua hands it over: the bytes, NUL-terminated (a NUL inside ends it).
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int activated = 0; activated <= 1; ++activated) {
        ZqaStandIn::Dom dom;
        const int count = readSystemHealthPolicy(&dom, activated, text.c_str());
        FUZZ_REQUIRE(count >= 0 && count <= SYSHEALTH_CONFIG_ROWS);
        for (const zqa_syshealth_config_t& row : zqa_syshealth_config)
            FUZZ_REQUIRE(!row.is_set || InPolicyRange(row));
        if (activated) {
            FUZZ_REQUIRE(!zqa_syshealth_config[SYS_THR_CONN_REFUSAL_PCT].is_set);
            FUZZ_REQUIRE(!zqa_syshealth_config[SYS_THR_CONN_EST_PER_CPU].is_set);
            FUZZ_REQUIRE(!zqa_syshealth_config[SYS_THR_TOTAL_SCAN_MBYTES_PER_CPU].is_set);
        }
        RequireAppliedMinDuration();
        ZqaStandIn::Clear();
    }
    return 0;
}
