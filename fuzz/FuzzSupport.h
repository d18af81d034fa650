// What the fuzz targets share: an expectation that aborts with its text when
// it fails, so that libFuzzer keeps the input that broke it; the switch that
// turns tracing on (traced texts are formatted only while it is on); and the
// input as a stream, read the way the samplers read command output.
#ifndef FC_FUZZ_FUZZSUPPORT_H
#define FC_FUZZ_FUZZSUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "SystemHealthInternal.h"
#include "ZqaStandIn.h"

#define FUZZ_REQUIRE(cond)                                                                \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "fuzz: %s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// Switches tracing of the given components on; true, for a static initialiser.
// Installs the configuration just read and checks the minimum active
// duration it hands back (at most 60 minutes).
inline void RequireAppliedMinDuration() {
    unsigned long long min_dur = 30;
    {
        wxCriticalSectionLocker lock(g_syshealth_cs);
        applyMetricConfigs(&min_dur);
    }
    FUZZ_REQUIRE(min_dur <= 60);
}

inline bool TraceOn(std::initializer_list<const char*> components) {
    for (const char* component : components) ZqaStandIn::SetTrace(component, true);
    return true;
}

// A stream over a copy of the input; the caller closes it. The copy must
// outlive the stream.
inline FILE* StreamOf(std::string& copy) {
    static char empty[1];
    FILE* stream = fmemopen(copy.empty() ? empty : &copy[0], copy.size(), "r");
    FUZZ_REQUIRE(stream != nullptr);
    return stream;
}

// Reads the next piece of at most kSamplerLineSize - 1 characters into the
// zeroed line, as the samplers do; false at the end.
inline bool NextSamplerLine(FILE* stream, char (&line)[kSamplerLineSize]) {
    std::memset(line, 0, sizeof line);
    return std::fgets(line, sizeof line, stream) != nullptr;
}

#endif
