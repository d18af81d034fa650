// The stand-in's package writer: a real zip file written with wxBase's zip
// stream, whose entries carry the text attribute of text members, and a copy
// of every member kept for the read-back. A member is read in pieces, each
// written into the zip as it comes and added to the copy, which is sized
// once from the stream's length: the writer never holds a member twice.
#include <wx/stream.h>
#include <wx/zipstrm.h>

#include <sys/stat.h>

#include <cstdio>

#include "ZqaStandIn.h"

namespace ZqaStandIn {

namespace {

// The zip file as a wx output stream that never fails towards wx: wx's zip
// writer cannot be closed or destroyed safely after its output failed (a
// full disk), and wx's own file stream closes its FILE a second time after a
// failed fclose. So this sink keeps the position itself, remembers a failed
// write, seek, flush or close for Close() to answer, and closes its FILE
// exactly once.
class FileSink : public wxOutputStream {
public:
    explicit FileSink(FILE* file) : file_(file) {
        struct stat st;
        seekable_ = fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() override { Close(); }

    bool IsSeekable() const override { return seekable_; }
    // True once a write, seek, flush or close of the file failed.
    bool Failed() const { return failed_; }

    // Flushes and closes the file once; false when anything written to it
    // failed. Later calls only repeat the answer.
    bool Close() override {
        if (file_) {
            if (fflush(file_) != 0) failed_ = true;
            if (fclose(file_) != 0) failed_ = true;
            file_ = nullptr;
        }
        return !failed_;
    }

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override {
        if (!file_ || failed_ || fwrite(buffer, 1, size, file_) != size) failed_ = true;
        position_ += static_cast<wxFileOffset>(size);
        if (position_ > end_) end_ = position_;
        return size;
    }
    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override {
        const wxFileOffset base = mode == wxFromStart     ? 0
                                  : mode == wxFromCurrent ? position_
                                                          : end_;
        position_ = base + offset;
        if (!file_ || failed_ || fseeko(file_, position_, SEEK_SET) != 0) failed_ = true;
        return position_;
    }
    wxFileOffset OnSysTell() const override { return position_; }

private:
    FILE* file_;
    bool seekable_ = false;
    bool failed_ = false;
    wxFileOffset position_ = 0;
    wxFileOffset end_ = 0;
};

// The bytes read from a member at a time.
const size_t kPieceSize = 16 * 1024;

// True when `in` ended without a read error.
bool ReadToEnd(const wxInputStream& in) {
    wxStreamError state = in.GetLastError();
    return state == wxSTREAM_NO_ERROR || state == wxSTREAM_EOF;
}

// Reads `in` from where it stands to its end into `data`, and each piece
// into the open entry of `zip` when there is one; false on a read error.
// `written` turns false when the zip stream failed. The copy is sized once
// when the stream knows its length.
bool CopyMember(wxInputStream& in, wxZipOutputStream* zip, std::string& data, bool& written) {
    const wxFileOffset length = in.GetLength();
    const wxFileOffset at = in.TellI();
    if (length != wxInvalidOffset && at != wxInvalidOffset && length > at)
        data.reserve(static_cast<size_t>(length - at));
    char piece[kPieceSize];
    for (;;) {
        size_t got = in.Read(piece, sizeof piece).LastRead();
        if (got != 0) {
            data.append(piece, got);
            if (zip && written && !zip->Write(piece, got).IsOk()) written = false;
        }
        if (got == 0 || !in.IsOk()) break;
    }
    return ReadToEnd(in);
}

// Writes one member, read from `in` (into `data` as well), as a new entry
// of the zip stream; false when the zip stream failed. `read` tells whether
// `in` was read to its end; when it was not, the entry holds what was read
// and is closed all the same, so that the file stays a valid zip.
bool WriteEntry(wxZipOutputStream& zip, const wxString& name, bool text, wxInputStream& in,
                std::string& data, bool& read) {
    wxZipEntry* entry = new wxZipEntry(name);
    entry->SetIsText(text);
    read = false;
    if (!zip.PutNextEntry(entry)) return false;
    bool written = true;
    read = CopyMember(in, &zip, data, written);
    return zip.CloseEntry() && zip.IsOk() && written;
}

}  // namespace

struct Zip::Impl {
    mutable std::mutex mutex;
    std::unique_ptr<FileSink> file;  // none when kept in memory only
    std::unique_ptr<wxZipOutputStream> zip;
    std::vector<Member> members;
    int failNext = 0;
    bool closed = false;
    bool ok = true;  // the file was opened and every write so far succeeded
};

Zip::Zip(const std::string& path) : impl_(new Impl) {
    if (path.empty()) return;
    // Opened here rather than by wx, which would log the failure.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        impl_->ok = false;
        return;
    }
    impl_->file.reset(new FileSink(file));
    impl_->zip.reset(new wxZipOutputStream(*impl_->file));
}

Zip::~Zip() { Close(); }

// False when the file could not be created or a write failed.
bool Zip::IsOk() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->ok;
}

// True when the member was read to its end and, for a file, written into it.
// A failed add leaves no member behind in the read-back; a stream that fails
// part way leaves in the file an entry of what it gave.
bool Zip::Add(wxInputStream& in, bool text, const wxString& name) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->failNext > 0) {
        --impl_->failNext;
        return false;
    }
    if (impl_->closed || !impl_->ok) return false;
    Member member{std::string(name.utf8_str()), text, std::string()};
    bool read = false;
    if (!impl_->zip) {
        bool unused = true;
        read = CopyMember(in, nullptr, member.data, unused);
    } else if (!WriteEntry(*impl_->zip, name, text, in, member.data, read) ||
               impl_->file->Failed()) {
        impl_->ok = false;
        return false;
    }
    if (!read) return false;
    impl_->members.push_back(std::move(member));
    return true;
}

// Finishes the zip file once; true when the file (if any) is complete.
bool Zip::Close() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return impl_->ok;
    impl_->closed = true;
    if (impl_->zip) {
        if (!impl_->zip->Close()) impl_->ok = false;
        impl_->zip.reset();
    }
    if (impl_->file) {
        if (!impl_->file->Close()) impl_->ok = false;
        impl_->file.reset();
    }
    return impl_->ok;
}

// A copy of the members, in the order added.
std::vector<Member> Zip::Members() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->members;
}

// The next `count` adds fail (count 0 or less: none).
void Zip::FailNextAdds(int count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->failNext = count > 0 ? count : 0;
}

}  // namespace ZqaStandIn
