/*
 * Keeps the bytes of a partly received mail in one file and later hands them back, and checks a
 * mail joined from such pieces. Saving and loading share nothing but the path built in the
 * constructor, so objects made with the same three values use the same file. Each save replaces
 * the earlier content, so the caller passes the old bytes and the new ones together.
 */
#include "receive/cutdownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "base/textutil.h"
#include "base/vr_const.h"
#include "mail/mailheader.h"
#include "mail/mailparts.h"

namespace vr {

namespace fs = std::filesystem;

TCutDownload::TCutDownload(const fs::path& folder, std::int64_t uidValidity, std::int64_t uid)
    : path_(folder / ("cut-" + std::to_string(uidValidity) + "-" + std::to_string(uid) + ".part")) {}

std::string TCutDownload::Load(std::int64_t size) const {
    std::error_code ec;
    const auto have = fs::file_size(path_, ec);
    if (ec || have == 0)
        return {};
    // For a size of 1000, 999 kept bytes are returned, while 1000 or more delete the file.
    if (size <= 0 || have >= static_cast<std::uintmax_t>(size)) {
        Remove();
        return {};
    }
    std::ifstream in(path_, std::ios::binary);
    std::string data(static_cast<std::size_t>(have), '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size())))
        return {};
    return data;
}

bool TCutDownload::Save(std::string_view data) const {
    if (data.empty())
        return false;
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    const fs::path writing = path_.string() + ".new";
    const int fd = ::open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    // A write may take fewer bytes than asked, so the next one starts at `done`; a result of 0 or
    // -1 ends the loop.
    for (std::size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // The call stands before `&& ok`, so that sync and close run even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        fs::rename(writing, path_, ec);
    if (!ok || ec) {
        fs::remove(writing, ec);
        return false;
    }
    return true;
}

void TCutDownload::Remove() const {
    std::error_code ec;
    fs::remove(path_, ec);
}

bool AttachmentsMatchTheirHashes(std::string_view text) {
    TMailHeader header;
    std::vector<TPartSpan> parts;
    ScanMailParts(text, header, parts);
    if (parts.empty())
        return false;
    for (auto& part : parts) {
        TMailHeader partHeader;
        partHeader.ReadFrom(part.Part.Headers);
        const std::string expected = partHeader.FindExtra(HeaderAttachSha256);
        // Parts lacking either header are skipped, not failed.
        if (partHeader.FindExtra(HeaderId3).empty() || expected.empty())
            continue;
        std::string bytes, name;
        if (!ExtractFilePart(part, bytes, name) ||
            UpperAscii(Sha256Hex(bytes)) != UpperAscii(TrimBlanks(expected)))
            return false;
    }
    return true;
}

} // namespace vr
