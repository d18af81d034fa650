// Files, commands and recorded lines for the tests in the private mount
// namespace of tests/ns/run-in-ns.
#ifndef FC_TESTS_SUPPORT_NSFILES_H
#define FC_TESTS_SUPPORT_NSFILES_H

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ZqaStandIn.h"

// True inside the namespace; outside it the fixed paths are the host's own.
inline bool InMountNamespace() {
    const char* in_ns = getenv("FC_IN_NS");
    return in_ns != nullptr && std::string(in_ns) == "1";
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

inline std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void Shell(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

// The names in directory `path` but "." and "..", sorted.
inline std::vector<std::string> Entries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The error-level wx log lines kept so far.
inline std::vector<std::string> ErrorLog() {
    std::vector<std::string> out;
    for (const ZqaStandIn::LogLine& line : ZqaStandIn::Log())
        if (line.level == "error") out.push_back(line.text);
    return out;
}

// The traces of `component` so far, as "function|message".
inline std::vector<std::string> TracesOf(const std::string& component) {
    std::vector<std::string> out;
    for (const ZqaStandIn::Trace& t : ZqaStandIn::Traces())
        if (t.component == component) out.push_back(t.function + "|" + t.message);
    return out;
}

#endif
