// Trace read-back for the health monitor's unit tests.
#ifndef FC_TESTS_SUPPORT_SYSHEALTHTRACES_H
#define FC_TESTS_SUPPORT_SYSHEALTHTRACES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZqaStandIn.h"

// The messages traced so far, after checking that each record went to
// "SysHealth.eng" from `function` of the health monitor's source.
inline std::vector<std::string> SysHealthEngMessages(const char* function) {
    std::vector<std::string> messages;
    for (const ZqaStandIn::Trace& trace : ZqaStandIn::Traces()) {
        EXPECT_EQ(trace.component, "SysHealth.eng");
        EXPECT_EQ(trace.file, "plugins/filter/SystemHealth");
        EXPECT_EQ(trace.function, function);
        messages.push_back(trace.message);
    }
    return messages;
}

#endif
