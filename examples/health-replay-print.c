/* health-replay-print: the replay's stand-in for a command that the health
 * check runs ("uptime", "nproc"). examples/health-replay.lua puts a copy of
 * it under the command's name first on the search path; the copy prints the
 * text recorded for the check in progress, byte for byte: the file of its
 * own path with ".out" added. Where that file is absent the recording holds
 * no text for the command: it prints nothing and exits 1. It exits 1 too
 * when its output cannot be written whole.
 *
 * The check starts each command through /bin/sh -c, and a replay starts two
 * commands a check, so their start-up is most of a replay's time. On x86-64
 * and AArch64 the program therefore runs without the C library, whose
 * start-up costs more than the program's work (it probes the processor):
 * its own entry and the five system calls it makes. Elsewhere it is a plain
 * C program. */

#if defined(__x86_64__) || defined(__aarch64__)

#if defined(__x86_64__)
enum { SYS_READ = 0, SYS_WRITE = 1, SYS_OPENAT = 257, SYS_READLINKAT = 267, SYS_EXIT_GROUP = 231 };

static long sys4(long n, long a, long b, long c, long d) {
    register long r10 __asm__("r10") = d;
    long r;
    __asm__ volatile("syscall"
                     : "=a"(r)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return r;
}

__asm__(
    ".text\n.globl _start\n_start:\n xor %ebp, %ebp\n and $-16, %rsp\n call print_main\n hlt\n");
#else
enum { SYS_READ = 63, SYS_WRITE = 64, SYS_OPENAT = 56, SYS_READLINKAT = 78, SYS_EXIT_GROUP = 94 };

static long sys4(long n, long a, long b, long c, long d) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}

__asm__(".text\n.globl _start\n_start:\n mov x29, #0\n bl print_main\n");
#endif

enum { AT_FDCWD = -100, EINTR = 4 };

static long ownPath(char* path, long size) {
    return sys4(SYS_READLINKAT, AT_FDCWD, (long)"/proc/self/exe", (long)path, size);
}
static long openRead(const char* path) { return sys4(SYS_OPENAT, AT_FDCWD, (long)path, 0, 0); }
static long readSome(long fd, char* buffer, long size) {
    long got;
    do got = sys4(SYS_READ, fd, (long)buffer, size, 0);
    while (got == -EINTR);
    return got;
}
static long writeSome(const char* buffer, long size) {
    long put;
    do put = sys4(SYS_WRITE, 1, (long)buffer, size, 0);
    while (put == -EINTR);
    return put;
}
static void finish(int status) {
    for (;;) sys4(SYS_EXIT_GROUP, status, 0, 0, 0);
}

#else

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static long ownPath(char* path, long size) {
    const ssize_t n = readlink("/proc/self/exe", path, size);
    return n < 0 ? -errno : n;
}
static long openRead(const char* path) {
    const int fd = open(path, O_RDONLY);
    return fd < 0 ? -errno : fd;
}
static long readSome(long fd, char* buffer, long size) {
    ssize_t got;
    do got = read(fd, buffer, size);
    while (got < 0 && errno == EINTR);
    return got;
}
static long writeSome(const char* buffer, long size) {
    ssize_t put;
    do put = write(1, buffer, size);
    while (put < 0 && errno == EINTR);
    return put;
}
static void finish(int status) { exit(status); }

#endif

enum { PATH_SIZE = 4096 };
static const char kSuffix[] = ".out";

/* 0 when the whole text of the file beside this program went to the output,
 * 1 otherwise. */
static int printRecorded(void) {
    char path[PATH_SIZE + sizeof kSuffix];
    const long n = ownPath(path, PATH_SIZE);
    if (n <= 0 || n >= PATH_SIZE) return 1;
    for (unsigned i = 0; i < sizeof kSuffix; ++i) path[n + i] = kSuffix[i];
    const long fd = openRead(path);
    if (fd < 0) return 1;
    char buffer[4096];
    for (;;) {
        const long got = readSome(fd, buffer, sizeof buffer);
        if (got == 0) return 0;
        if (got < 0) return 1;
        for (long done = 0; done < got;) {
            const long put = writeSome(buffer + done, got - done);
            if (put <= 0) return 1;
            done += put;
        }
    }
}

#if defined(__x86_64__) || defined(__aarch64__)
void print_main(void);
void print_main(void) { finish(printRecorded()); }
#else
int main(void) {
    finish(printRecorded());
    return 1;
}
#endif
