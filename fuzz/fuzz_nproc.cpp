// The CPU count reader on arbitrary "nproc" output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"

// One input: the whole output of the command.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string copy(reinterpret_cast<const char*>(data), size);
    FILE* out = StreamOf(copy);
    const unsigned long long kUntouched = 99;
    unsigned long long count = kUntouched;
    if (!readCpuCount(out, &count)) FUZZ_REQUIRE(count == kUntouched);
    std::fclose(out);
    return 0;
}
