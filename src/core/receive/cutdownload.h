#pragma once
// What a cut download leaves on the disk, so that the next attempt asks the server only for the rest.
// The file is named after the folder's UIDVALIDITY and the mail's UID, so that the bytes of one mail
// are never taken for another; it is replaced whole (written under another name, synced, renamed), so
// a crash leaves either the old bytes or the new ones, never a torn file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vr {

class TCutDownload {
public:
    TCutDownload(const std::filesystem::path& folder, std::int64_t uidValidity, std::int64_t uid);

    const std::filesystem::path& Path() const { return path_; }
    // The bytes kept from before: empty when there are none, or when they cannot be the start of a mail
    // of `size` bytes (as many or more; the file is then removed).
    std::string Load(std::int64_t size) const;
    // Keeps `data`, all that arrived of the mail so far. False when it could not be written.
    bool Save(std::string_view data) const;
    void Remove() const;

private:
    std::filesystem::path path_;
};

// For a mail put together from pieces: every attachment of ours that names the SHA-256 of its bytes has
// bytes with that hash. A mail whose parts cannot be read fails too.
bool AttachmentsMatchTheirHashes(std::string_view text);

} // namespace vr
