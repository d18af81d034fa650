// The whole-file replace: puts a new content at a file's path so that a
// reader, or the file after a crash, has the old content or the new one,
// never a mix, a part or an empty file.
#ifndef FC_PLUGINS_FILTER_CORE_FILEREPLACE_H
#define FC_PLUGINS_FILTER_CORE_FILEREPLACE_H

#include <cstddef>

namespace Filter {

// One piece of a file's content.
struct FilePiece {
    const char* data;
    size_t size;
};

// A file's content: its pieces in order.
struct FileContent {
    const FilePiece* pieces;
    size_t count;
};

// The file to replace: its directory, its name there, and the one name a
// complete new file has before it is renamed over it (a crash leaves at most
// this file, which the next replace replaces).
struct ReplacedFile {
    const char* dir;
    const char* name;
    const char* temp_name;
};

enum FileReplaceResult { kFileReplaced, kFileNotOpened, kFileNotWritten };

// Puts `content` at the file's path, unless the file holds it already (its
// modification time then moves to now, as a write would move it). A new file
// gets mode 0644 and this process's owner; a replaced regular file's owner
// and mode are kept, the mode cut to 0666. The directory is opened once, not
// through a symbolic link, and every step is made in it, so that a directory
// swapped for a link meanwhile does not move the write elsewhere; a symbolic
// link at the path is replaced itself, its target untouched. Not opened: the
// new file cannot be made, or the path cannot be replaced (a directory
// there), as an open of the path for writing fails. Not written: the
// content, or its sync, failed.
FileReplaceResult replaceWholeFile(const ReplacedFile& file, const FileContent& content);

}  // namespace Filter

#endif
