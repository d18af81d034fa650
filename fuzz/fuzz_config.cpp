// The configuration file reader on arbitrary file contents, in both states:
// every row it accepts lies in (0, its maximum]. The input is written to
// "/etc/zq_filter.conf" itself, so this target runs only inside the private
// mount namespace of tests/ns/run-in-ns (fuzz/run starts it there).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FilterExports.h"
#include "FuzzSupport.h"
#include "SystemHealthInternal.h"

namespace {

const char kConfigPath[] = "/etc/zq_filter.conf";

// Refuses to run where the fixed path is the host's own file.
bool InNamespace() {
    const char* in_ns = std::getenv("FC_IN_NS");
    if (in_ns && std::strcmp(in_ns, "1") == 0) return true;
    std::fprintf(stderr, "fuzz_config: run it inside tests/ns/run-in-ns (it writes %s)\n",
                 kConfigPath);
    std::exit(2);
}

// Makes the file hold exactly `size` bytes of `data`.
void WriteConfig(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(kConfigPath, "wb");
    FUZZ_REQUIRE(file != nullptr);
    FUZZ_REQUIRE(std::fwrite(data, 1, size, file) == size);
    FUZZ_REQUIRE(std::fclose(file) == 0);
}

}  // namespace

// One input: the whole configuration file, read in both states.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = InNamespace() && TraceOn({"SysHealth.eng", "SysHealth.conf"});
    (void)ready;
    WriteConfig(data, size);
    for (int activated = 0; activated <= 1; ++activated) {
        ZqaStandIn::Dom dom;
        const int count = readSystemHealthConfig(&dom, activated);
        FUZZ_REQUIRE(count >= 0);
        for (const zqa_syshealth_config_t& row : zqa_syshealth_config)
            FUZZ_REQUIRE(!row.is_set || (row.value > 0.0 && row.value <= row.max_value));
        FUZZ_REQUIRE(dom.Setting("zqp.filter.FailOpenUnloadDriver").has_value());
        RequireAppliedMinDuration();
        ZqaStandIn::Clear();
    }
    return 0;
}
