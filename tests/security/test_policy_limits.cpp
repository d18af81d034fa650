// The bounds of a policy: one longer than 1 MiB, or nested deeper than 32
// levels, is refused before it is parsed, with its reason in the error log.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "FilterExports.h"
#include "NsFiles.h"
#include "SystemHealthInternal.h"

namespace {

const char kUnloadSetting[] = "zqp.filter.FailOpenUnloadDriver";
const char kTooLong[] = "policy refused: longer than 1048576 bytes";
const char kTooDeep[] = "policy refused: nested deeper than 32 levels";
const size_t kCap = 1 << 20;
const char kRunQueue[] = R"({"SYS_THR_RUNQ":{"value":150},"SYS_CONF_UNLOAD_DRIVER":1,"pad":)";

// The policy kRunQueue with `pad` as the value of its member "pad".
std::string Policy(const std::string& pad) { return kRunQueue + pad + "}"; }

// kRunQueue nested `depth` levels deep in all (the policy object itself is one).
std::string Nested(int depth) {
    return Policy(std::string(size_t(depth - 1), '[') + std::string(size_t(depth - 1), ']'));
}

// kRunQueue padded with a string to `size` bytes.
std::string Sized(size_t size) {
    const size_t frame = Policy("\"\"").size();
    return Policy("\"" + std::string(size - frame, 'x') + "\"");
}

// What one read of a policy gave: the count, whether the run-queue row was
// set, the agent setting and the error log lines, as text.
std::string Reading(const std::string& json) {
    ZqaStandIn::Clear();
    ZqaStandIn::Dom dom;
    const int count = readSystemHealthPolicy(&dom, 0, json.c_str());
    const std::optional<bool> setting = dom.Setting(kUnloadSetting);
    std::string text = "count " + std::to_string(count) + ", runq " +
                       (zqa_syshealth_config[SYS_THR_RUNQ].is_set ? "set" : "unset") +
                       ", setting " +
                       (!setting   ? "unset"
                        : *setting ? "true"
                                   : "false") +
                       ", log";
    for (const std::string& line : ErrorLog()) text += " [" + line + "]";
    return text;
}

const char kAccepted[] = "count 2, runq set, setting true, log";

std::string Refused(const char* reason) {
    return std::string("count 1, runq unset, setting unset, log [") + reason + "]";
}

TEST(PolicyLimits, ALongOrDeepPolicyIsRefusedBeforeItIsParsed) {
    struct Case {
        const char* what;
        std::string json;
        std::string reading;
    };
    const Case cases[] = {
        {"32 levels", Nested(32), kAccepted},
        {"33 levels", Nested(33), Refused(kTooDeep)},
        {"999 levels", Nested(999), Refused(kTooDeep)},
        {"32 levels twice, side by side",
         Policy("[" + std::string(30, '[') + std::string(30, ']') + "," + std::string(30, '[') +
                std::string(30, ']') + "]"),
         kAccepted},
        {"brackets in a string", Policy("\"" + std::string(100, '[') + "\""), kAccepted},
        {"brackets after an escaped quote in a string",
         Policy("\"\\\"" + std::string(100, '{') + "\""), kAccepted},
        {"1 MiB", Sized(kCap), kAccepted},
        {"one byte over 1 MiB", Sized(kCap + 1), Refused(kTooLong)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Reading(c.json), c.reading);
    }
}

// Reads the policy in the argument on the calling thread.
void* ReadOnThread(void* json) {
    ZqaStandIn::Dom dom;
    readSystemHealthPolicy(&dom, 0, static_cast<const std::string*>(json)->c_str());
    return nullptr;
}

TEST(PolicyLimits, ADeepPolicyLeavesAThreadOfA80KBStackStanding) {
    const std::string json = std::string(999, '[') + std::string(999, ']');
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 80 * 1024), 0);
    pthread_t thread;
    ZqaStandIn::Clear();
    ASSERT_EQ(pthread_create(&thread, &attributes, ReadOnThread, const_cast<std::string*>(&json)),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(ErrorLog(), std::vector<std::string>{kTooDeep});
}

}  // namespace
