// The whole-file replace (FileReplace.h).
#include "FileReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

using Filter::FileContent;
using Filter::FileReplaceResult;
using Filter::kFileNotOpened;
using Filter::kFileNotWritten;
using Filter::kFileReplaced;
using Filter::ReplacedFile;

namespace {

// The mode of a new file; a replaced one keeps its own, of these bits at
// most (never an execute, set-ID or sticky bit).
const mode_t kNewFileMode = 0644;
const mode_t kFileModeBits = 0666;

// Writes all `size` bytes of `data` to `fd`; false at the first failed write.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads the next `size` bytes of `fd`; true when they are those of `data`.
bool readMatches(int fd, const char* data, size_t size) {
    char chunk[4096];
    while (size > 0) {
        const ssize_t n = read(fd, chunk, size < sizeof chunk ? size : sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || memcmp(chunk, data, size_t(n)) != 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// What is at the file's path, as the replacement must keep it.
struct FileFound {
    bool regular;  // a regular file (not a link, a device, ...): its owner and mode are kept
    struct stat st;
};

// The size of the content.
size_t contentSize(const FileContent& content) {
    size_t size = 0;
    for (size_t i = 0; i < content.count; ++i) size += content.pieces[i].size;
    return size;
}

// True when the file `name` in directory `dir` is a regular file that holds
// `content` byte for byte; its modification time then moves to now, as a
// write would move it (when it cannot, false: the file is replaced, or fails
// as a write would). A symbolic link at the path is not followed. Fills
// `found` either way.
bool fileHolds(int dir, const char* name, const FileContent& content, FileFound& found) {
    found.regular = false;
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool holds = false;
    if (fstat(fd, &found.st) == 0 && S_ISREG(found.st.st_mode)) {
        found.regular = true;
        char end;
        holds = found.st.st_size == off_t(contentSize(content));
        for (size_t i = 0; holds && i < content.count; ++i)
            holds = readMatches(fd, content.pieces[i].data, content.pieces[i].size);
        holds = holds && read(fd, &end, 1) == 0;
        const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        holds = holds && futimens(fd, times) == 0;
    }
    close(fd);
    return holds;
}

// Sets the owner and mode of the new file `fd`: those of the regular file it
// replaces, its mode cut to kFileModeBits; kNewFileMode and this
// process's owner for a new one (whatever the umask).
bool setOwnerAndMode(int fd, const FileFound& found) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (found.regular && (st.st_uid != found.st.st_uid || st.st_gid != found.st.st_gid) &&
        fchown(fd, found.st.st_uid, found.st.st_gid) != 0)
        return false;
    const mode_t mode = found.regular ? found.st.st_mode & kFileModeBits : kNewFileMode;
    return (st.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

// Gives the complete unnamed file `fd` the temporary name in `dir`; false
// when it cannot. Any file under that name is complete, so a name left by a
// crash, or taken by another writer meanwhile, is simply replaced.
bool nameTemp(int dir, const ReplacedFile& file, int fd) {
    if (unlinkat(dir, file.temp_name, 0) != 0 && errno != ENOENT) return false;
    if (linkat(fd, "", dir, file.temp_name, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    // Without the privilege that AT_EMPTY_PATH needs: through the process's
    // own view of its descriptors.
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, dir, file.temp_name, AT_SYMLINK_FOLLOW) == 0;
}

// Puts the complete unnamed file `fd` at the path. Another writer may take
// the temporary name between the two steps: its file is complete too, and
// this one tries again.
FileReplaceResult installUnnamedFile(int dir, const ReplacedFile& file, int fd) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!nameTemp(dir, file, fd)) {
            if (errno == EEXIST) continue;
            return kFileNotOpened;
        }
        if (renameat(dir, file.temp_name, dir, file.name) == 0) return kFileReplaced;
        if (errno != ENOENT) {
            unlinkat(dir, file.temp_name, 0);
            return kFileNotOpened;
        }
    }
    return kFileNotOpened;
}

// Removes the temporary files in `dir` of threads that have not finished
// them within a minute (a crash left them; a write takes microseconds). A
// file removed while its writer still works only fails that writer's
// rename, never tears the file.
void removeStaleTemps(int dir, const char* temp_name) {
    const size_t name_length = strlen(temp_name);
    const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) close(listing);
        return;
    }
    const time_t stale = time(nullptr) - 60;
    while (const dirent* entry = readdir(entries)) {
        const char* tail = entry->d_name + name_length;
        if (strncmp(entry->d_name, temp_name, name_length) != 0 || tail[0] != '.' ||
            strspn(tail + 1, "0123456789") != strlen(tail + 1) || tail[1] == '\0')
            continue;
        struct stat st;
        if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < stale)
            unlinkat(dir, entry->d_name, 0);
    }
    closedir(entries);
}

// Where the file system has no unnamed files: a temporary file in `dir` of
// this thread's own name (no other writer uses it), new and not a link,
// which is renamed over the path once complete.
int openTempByName(int dir, const char* temp_name, char (&name)[NAME_MAX + 1]) {
    removeStaleTemps(dir, temp_name);
    const int length = snprintf(name, sizeof name, "%s.%ld", temp_name, long(syscall(SYS_gettid)));
    if (length < 0 || size_t(length) >= sizeof name) {
        name[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    unlinkat(dir, name, 0);  // left by a crash of an earlier thread of that number
    return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
}

// Writes the whole content to the new file `fd` with its owner and mode,
// and has its data reach the disk; false when any of it fails.
bool writeNewFile(int fd, const FileContent& content, const FileFound& found) {
    for (size_t i = 0; i < content.count; ++i)
        if (!writeAll(fd, content.pieces[i].data, content.pieces[i].size)) return false;
    return setOwnerAndMode(fd, found) && fdatasync(fd) == 0;
}

// Replaces the file in directory `dir` by `content` whole: a reader,
// or the file after the process is killed or the host goes down at any
// point, has the old text or the new one, never a mix, a part or an empty
// file. The text is written to a new file in the same directory, unnamed
// until complete and on the disk, which is then renamed over the path; the
// directory is synced after the rename. A symbolic link at the path is
// replaced itself, its target untouched. Not opened: the new file cannot be
// made, or the path cannot be replaced (a directory there), as an open of the
// path for writing fails. Not written: the text, or its sync, failed.
FileReplaceResult replaceFile(int dir, const ReplacedFile& file, const FileContent& content,
                              const FileFound& found) {
    char named[NAME_MAX + 1] = "";
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR))
        fd = openTempByName(dir, file.temp_name, named);
    if (fd < 0) return kFileNotOpened;
    FileReplaceResult result = writeNewFile(fd, content, found) ? kFileReplaced : kFileNotWritten;
    if (named[0]) {
        // A named file is closed, and its close checked, before it is renamed.
        if (close(fd) != 0) result = kFileNotWritten;
        fd = -1;
        if (result == kFileReplaced && renameat(dir, named, dir, file.name) != 0)
            result = kFileNotOpened;
        if (result != kFileReplaced) unlinkat(dir, named, 0);
    } else if (result == kFileReplaced) {
        result = installUnnamedFile(dir, file, fd);
    }
    if (fd >= 0 && close(fd) != 0 && result == kFileReplaced) result = kFileNotWritten;
    if (result == kFileReplaced && fsync(dir) != 0) result = kFileNotWritten;
    return result;
}

}  // namespace

FileReplaceResult Filter::replaceWholeFile(const ReplacedFile& file, const FileContent& content) {
    const int dir = open(file.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return kFileNotOpened;
    FileFound found;
    const FileReplaceResult result = fileHolds(dir, file.name, content, found)
                                         ? kFileReplaced
                                         : replaceFile(dir, file, content, found);
    close(dir);
    return result;
}
