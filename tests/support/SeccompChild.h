// A child process for one write of the cloud configuration file, under a
// seccomp filter that kills it at one system call or makes the file system
// look as if it had no unnamed files.
#ifndef FC_TESTS_SUPPORT_SECCOMPCHILD_H
#define FC_TESTS_SUPPORT_SECCOMPCHILD_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <vector>

#include "FilterExports.h"

// A seccomp filter for the calling thread: system call `killed` (-1: none)
// kills the process before it runs; with `refuse_unnamed`, an openat that asks
// for an unnamed file fails with EOPNOTSUPP, as on a file system without them;
// with `refuse_link_by_descriptor`, a linkat of a descriptor (AT_EMPTY_PATH)
// fails with ENOENT, as for a process without CAP_DAC_READ_SEARCH on kernels
// that ask for it.
inline bool InstallFilter(long killed, bool refuse_unnamed,
                          bool refuse_link_by_descriptor = false) {
    const unsigned kUnnamedFlag = 020000000;  // O_TMPFILE without O_DIRECTORY
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (killed >= 0) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(killed), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    if (refuse_unnamed) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamedFlag, 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    if (refuse_link_by_descriptor) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 3));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOENT));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `prepare` and then outputCloudConfig in a child process; the result,
// or -1 when the child was killed (by a filter of `prepare`).
inline int OutputInChild(const std::function<bool()>& prepare) {
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // no core file of a killing
        if (!prepare()) _exit(2);
        _exit(outputCloudConfig());
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) return -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the child was not prepared";
    return WEXITSTATUS(status);
}

// The same under InstallFilter(killed, refuse_unnamed).
inline int OutputInChild(long killed, bool refuse_unnamed) {
    return OutputInChild([=] { return InstallFilter(killed, refuse_unnamed); });
}

#endif
