// The stand-in's package writer: a real zip file written with wxBase's zip
// stream, whose entries carry the text attribute of text members, and a copy
// of every member kept for the read-back.
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <cstdio>

#include "ZqaStub.h"

namespace ZqaStub {

struct Zip::Impl {
    mutable std::mutex mutex;
    std::unique_ptr<wxFFileOutputStream> file;  // none when kept in memory only
    std::unique_ptr<wxZipOutputStream> zip;
    std::vector<Member> members;
    int failNext = 0;
    bool closed = false;
    bool ok = true;  // the file was opened and every write so far succeeded
};

namespace {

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

Zip::Zip(const std::string& path) : impl_(new Impl) {
    if (path.empty()) return;
    // Opened here rather than by wx, which would log the failure.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        impl_->ok = false;
        return;
    }
    impl_->file.reset(new wxFFileOutputStream(file));
    impl_->zip.reset(new wxZipOutputStream(*impl_->file));
}

Zip::~Zip() {
    Close();
}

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
    if (impl_->zip && !WriteEntry(*impl_->zip, name, text, member.data)) {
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

}  // namespace ZqaStub
