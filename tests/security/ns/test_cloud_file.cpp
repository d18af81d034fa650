// The cloud configuration file is on the disk before it takes the path, its
// mode is set, not copied, and its directory is opened once: in the private
// mount namespace, with fdatasync and fsync of this program's own, which
// record each call (also in a child process) and fail on demand.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "FilterExports.h"
#include "NsFiles.h"
#include "SeccompChild.h"

namespace {

const char kDiagDir[] = "/var/opt/zq_agent/diag";
const char kCloudPath[] = "/var/opt/zq_agent/diag/zq_filter_json.log";
const char kElsewhere[] = "/var/opt/zq_agent/elsewhere";
const char kMoved[] = "/var/opt/zq_agent/diag.moved";
const char kOldDocument[] = "previous\n";
const char kPolicy[] = R"({"SYS_THR_RUNQ":{"value":7}})";
const char kNewDocument[] = "{\n\t\"SYS_THR_RUNQ\":\t{\n\t\t\"value\":\t7\n\t}\n}\n";
const char kOpenFailed[] = "outputCloudConfig|Failed to open file of json config for writing.";

// What the syncs saw and do, shared with child processes.
struct SyncRecord {
    char calls[4][64];  // each as SyncCallText
    int count;
    int fail_data;  // errno for fdatasync to fail with (0: none)
    int fail_sync;  // the same for fsync
    bool swap;      // at fdatasync, the directory is swapped for a link elsewhere
};
SyncRecord* g_record = nullptr;

// "<call> <file|directory> links=<n> <old|new>": what `fd` is, and what the
// cloud file's path holds at the moment.
void Record(const char* call, int fd) {
    struct stat st = {};
    fstat(fd, &st);
    const bool in_place = ReadFile(kCloudPath) == std::optional<std::string>(kNewDocument);
    if (g_record->count < 4)
        snprintf(g_record->calls[g_record->count++], sizeof g_record->calls[0], "%s %s links=%d %s",
                 call, S_ISDIR(st.st_mode) ? "directory" : "file",
                 S_ISDIR(st.st_mode) ? 0 : int(st.st_nlink), in_place ? "new" : "old");
    if (g_record->swap && std::string(call) == "fdatasync") {
        g_record->swap = false;
        if (rename(kDiagDir, kMoved) != 0 || symlink(kElsewhere, kDiagDir) != 0) abort();
    }
}

std::vector<std::string> RecordedCalls() {
    return std::vector<std::string>(g_record->calls, g_record->calls + g_record->count);
}

// A sync as the kernel makes it, recorded, or failed with `failure` (errno;
// 0: not failed).
int RecordedSync(const char* call, long number, int fd, int failure) {
    if (g_record) Record(call, fd);
    if (failure) {
        errno = failure;
        return -1;
    }
    return int(syscall(number, fd));
}

}  // namespace

extern "C" int fdatasync(int fd) {
    return RecordedSync("fdatasync", SYS_fdatasync, fd, g_record ? g_record->fail_data : 0);
}

extern "C" int fsync(int fd) {
    return RecordedSync("fsync", SYS_fsync, fd, g_record ? g_record->fail_sync : 0);
}

namespace {

class CloudFile : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!InMountNamespace()) GTEST_SKIP() << "not in the mount namespace";
        void* shared = mmap(nullptr, sizeof(SyncRecord), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        g_record = static_cast<SyncRecord*>(shared);
        ZqaStandIn::SetTrace("SysHealth.eng", true);
        Shell(std::string("rm -rf ") + kDiagDir + " " + kElsewhere + " " + kMoved +
              " && mkdir -p " + kDiagDir + " " + kElsewhere);
        ZqaStandIn::Dom dom;
        readSystemHealthPolicy(&dom, 0, kPolicy);
        ZqaStandIn::Clear();
    }
    void TearDown() override {
        if (g_record == nullptr) return;
        munmap(g_record, sizeof(SyncRecord));
        g_record = nullptr;
        ZqaStandIn::SetTrace("SysHealth.eng", false);
        Shell(std::string("rm -rf ") + kDiagDir + " " + kElsewhere + " " + kMoved +
              " && mkdir -p " + kDiagDir);
    }
    // One write of the document, in a child process; GetParam(): as on a file
    // system without unnamed files.
    int Output() { return OutputInChild(-1, GetParam()); }
    // The links of the new file while it is synced: none while unnamed, its
    // temporary name otherwise.
    std::string Links() const { return GetParam() ? "links=1" : "links=0"; }
};

TEST_P(CloudFile, IsSyncedBeforeItTakesThePathAndTheDirectoryAfter) {
    WriteFile(kCloudPath, kOldDocument);
    EXPECT_EQ(Output(), 1);
    EXPECT_EQ(RecordedCalls(), (std::vector<std::string>{"fdatasync file " + Links() + " old",
                                                         "fsync directory links=0 new"}));
    EXPECT_EQ(ReadFile(kCloudPath), std::optional<std::string>(kNewDocument));
}

TEST_P(CloudFile, AFailedSyncIsAFailedWrite) {
    struct Case {
        const char* what;
        int fail_data;
        int fail_sync;
        const char* document;  // at the path afterwards
    };
    const Case cases[] = {
        {"fdatasync of the file", EIO, 0, kOldDocument},
        {"fsync of the directory, after the rename", 0, EIO, kNewDocument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kCloudPath, kOldDocument);
        g_record->fail_data = c.fail_data;
        g_record->fail_sync = c.fail_sync;
        ZqaStandIn::Clear();
        EXPECT_EQ(Output(), 0);
        EXPECT_EQ(ReadFile(kCloudPath), std::optional<std::string>(c.document));
        EXPECT_EQ(Entries(kDiagDir), std::vector<std::string>{"zq_filter_json.log"});
    }
    g_record->fail_data = g_record->fail_sync = 0;
}

TEST_P(CloudFile, TheModeIsSetNotCopied) {
    struct Case {
        const char* what;
        mode_t before;  // 0: no file
        mode_t umask_bits;
        mode_t after;
    };
    const Case cases[] = {
        {"new, umask 0", 0, 0, 0644},
        {"new, umask 077", 0, 077, 0644},
        {"6777", 06777, 022, 0666},
        {"1666", 01666, 022, 0666},
        {"0755", 0755, 022, 0644},
        {"0600", 0600, 022, 0600},
        {"0640 with umask 0", 0640, 0, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kCloudPath);
        if (c.before) {
            WriteFile(kCloudPath, kOldDocument);
            ASSERT_EQ(chown(kCloudPath, 123, 456), 0);
            ASSERT_EQ(chmod(kCloudPath, c.before), 0);
        }
        const mode_t saved = umask(c.umask_bits);
        EXPECT_EQ(Output(), 1);
        umask(saved);
        struct stat st = {};
        ASSERT_EQ(stat(kCloudPath, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(st.st_uid, c.before ? 123u : geteuid());
        EXPECT_EQ(st.st_gid, c.before ? 456u : getegid());
    }
}

TEST_P(CloudFile, ADirectoryThatIsALinkIsNotWrittenThrough) {
    // A link from the start: the write is refused as where the directory is
    // missing.
    Shell(std::string("rmdir ") + kDiagDir + " && ln -s " + kElsewhere + " " + kDiagDir);
    EXPECT_EQ(outputCloudConfig(), 0);
    EXPECT_EQ(TracesOf("SysHealth.eng"), std::vector<std::string>{kOpenFailed});
    EXPECT_EQ(Entries(kElsewhere), std::vector<std::string>{});
    // Swapped for a link while the document is written: the write stays in
    // the directory it began in.
    Shell(std::string("rm ") + kDiagDir + " && mkdir " + kDiagDir);
    WriteFile(kCloudPath, kOldDocument);
    g_record->swap = true;
    EXPECT_EQ(Output(), 1);
    EXPECT_EQ(ReadFile(std::string(kMoved) + "/zq_filter_json.log"),
              std::optional<std::string>(kNewDocument));
    EXPECT_EQ(Entries(kMoved), std::vector<std::string>{"zq_filter_json.log"});
    EXPECT_EQ(Entries(kElsewhere), std::vector<std::string>{});
    Shell(std::string("rm ") + kDiagDir);
}

INSTANTIATE_TEST_SUITE_P(UnnamedOrNamed, CloudFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithoutUnnamedFiles")
                                               : std::string("WithUnnamedFiles");
                         });

}  // namespace
