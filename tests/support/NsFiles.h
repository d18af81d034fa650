// Files, commands and recorded lines for the tests in the private mount
// namespace of tests/ns/run-in-ns.
#ifndef FC_TESTS_SUPPORT_NSFILES_H
#define FC_TESTS_SUPPORT_NSFILES_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

// The target of descriptor `fd` of this process.
inline std::string TargetOf(int fd) {
    char target[PATH_MAX + 1] = "";
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, PATH_MAX);
    return n > 0 ? std::string(target, size_t(n)) : "";
}

// The lines of `text` that begin with `prefix`.
inline std::vector<std::string> LinesOf(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
}

// The flags of this process's descriptor open on `path` with access mode
// `access` (O_RDONLY, ...), read from /proc/self/fdinfo; -1 when there is none.
inline long FlagsOfOpen(const std::string& path, int access) {
    for (int fd = 0; fd < 1024; ++fd) {
        if (TargetOf(fd) != path) continue;
        const std::string info = ReadFile("/proc/self/fdinfo/" + std::to_string(fd)).value_or("");
        const std::vector<std::string> flags = LinesOf(info, "flags:");
        if (flags.empty()) continue;
        const long value = strtol(flags[0].c_str() + 6, nullptr, 8);
        if ((value & O_ACCMODE) == access) return value;
    }
    return -1;
}

#endif
