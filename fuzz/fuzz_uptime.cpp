// The run-queue parser on arbitrary "uptime" output: the first line as the
// sampler reads it, and the whole input as one line. The field it shows is
// always a terminated text that fits its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"

namespace {

// Parses one line and checks what the parser leaves behind.
void ParseLine(const char* line) {
    const double kUntouched = -7.0;
    double rqlen = kUntouched;
    char field[kSamplerLineSize];
    std::memset(field, 'x', sizeof field);
    const RunQueueParse result = parseRunQueueLine(line, &rqlen, field);
    FUZZ_REQUIRE(std::memchr(field, '\0', sizeof field) != nullptr);
    if (result != kRunQueueOk) FUZZ_REQUIRE(rqlen == kUntouched);
    if (result == kRunQueueNoAverage || result == kRunQueueNoComma) FUZZ_REQUIRE(field[0] == '\0');
}

}  // namespace

// One input: the output of the command.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string copy(reinterpret_cast<const char*>(data), size);
    FILE* out = StreamOf(copy);
    char line[kSamplerLineSize];
    if (NextSamplerLine(out, line)) ParseLine(line);
    std::fclose(out);
    ParseLine(copy.c_str());
    return 0;
}
