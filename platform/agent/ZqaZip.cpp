// The stand-in's package writer: a real zip file written with wxBase's zip
// stream, whose entries carry the text attribute of text members, and a copy
// of every member kept for the read-back.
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

// Reads `in` to its end; false on a read error.
bool ReadAll(wxInputStream& in, std::string& data) {
    char buffer[4096];
    for (;;) {
        in.Read(buffer, sizeof buffer);
        size_t got = in.LastRead();
        data.append(buffer, got);
        if (got == 0 || !in.IsOk()) break;
    }
    wxStreamError state = in.GetLastError();
    return state == wxSTREAM_NO_ERROR || state == wxSTREAM_EOF;
}

// Writes one entry to the zip stream; false when the stream failed.
bool WriteEntry(wxZipOutputStream& zip, const wxString& name, bool text, const std::string& data) {
    wxZipEntry* entry = new wxZipEntry(name);
    entry->SetIsText(text);
    if (!zip.PutNextEntry(entry)) return false;
    if (!data.empty()) zip.Write(data.data(), data.size());
    return zip.CloseEntry() && zip.IsOk();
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
// A failed add leaves no member behind in the read-back.
bool Zip::Add(wxInputStream& in, bool text, const wxString& name) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->failNext > 0) {
        --impl_->failNext;
        return false;
    }
    if (impl_->closed || !impl_->ok) return false;
    Member member{std::string(name.utf8_str()), text, std::string()};
    if (!ReadAll(in, member.data)) return false;
    if (impl_->zip &&
        (!WriteEntry(*impl_->zip, name, text, member.data) || impl_->file->Failed())) {
        impl_->ok = false;
        return false;
    }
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
