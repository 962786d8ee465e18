#include "mail/mailinfo.h"

#include <charconv>
#include <optional>

#include "base/textutil.h"
#include "mail/mimecoding.h"

namespace vr {

namespace {

void AddLine(std::string& text, const char* key, std::int64_t value) {
    text += key;
    text += '=';
    text += std::to_string(value);
    text += "\r\n";
}

// The text after the first "=" of the first line whose key is `key`.
std::optional<std::string_view> ValueOf(const TLines& lines, std::string_view key) {
    for (const auto& line : lines) {
        std::string_view s = line;
        std::size_t eq = s.find('=');
        if (eq != std::string_view::npos && TrimBlanks(s.substr(0, eq)) == key)
            return TrimBlanks(s.substr(eq + 1));
    }
    return std::nullopt;
}

template <typename T> bool ReadNumber(const TLines& lines, std::string_view key, T& into) {
    auto value = ValueOf(lines, key);
    if (!value || value->empty())
        return false;
    T number{};
    auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (ec != std::errc() || ptr != value->data() + value->size())
        return false;
    into = number;
    return true;
}

} // namespace

std::string MessageIdOfMail(std::string_view mailGuid) {
    if (mailGuid.size() >= 2 && mailGuid.front() == '{' && mailGuid.back() == '}')
        mailGuid = mailGuid.substr(1, mailGuid.size() - 2);
    if (mailGuid.empty())
        return {};
    if (mailGuid.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
        std::string_view::npos)
        return {};
    std::string id(mailGuid);
    id += '@';
    id += MessageIdDomain;
    return id;
}

std::string MakeSubjectPrefix(int sequence, int count) {
    std::string prefix = "[";
    prefix += std::to_string(sequence);
    prefix += '/';
    prefix += std::to_string(count);
    prefix += "] ";
    return prefix;
}

std::string BuildInfoText(const TMailInfo& mail) {
    std::string text;
    AddLine(text, "BI", mail.BatchId);
    AddLine(text, "PT", mail.PackType);
    AddLine(text, "ZM", mail.ZipType);
    AddLine(text, "MC", mail.MailCount);
    AddLine(text, "MS", mail.MailSeq);
    AddLine(text, "PL", mail.PreLen);
    AddLine(text, "MZ", mail.MailAttachSize);
    AddLine(text, "BSZ", mail.BatchSrcSize);
    AddLine(text, "BZ", mail.BatchAttachSize);
    return EncodeBase64(text);
}

std::string BuildAttachmentInfoText(const TAttachInfo& attachment, int position) {
    std::string text;
    AddLine(text, "ZM", attachment.ZipType);
    AddLine(text, "AS", position);
    AddLine(text, "AZ", attachment.FileSize);
    AddLine(text, "AA", attachment.FileAge);
    if (attachment.FileTime)
        AddLine(text, "AT", *attachment.FileTime);
    return EncodeBase64(text);
}

bool ParseInfoText(std::string_view text, TMailInfo& mail) {
    TLines lines;
    TextToLines(DecodeBase64(text), lines);
    if (!ReadNumber(lines, "BI", mail.BatchId) || !ReadNumber(lines, "PT", mail.PackType) ||
        !ReadNumber(lines, "ZM", mail.ZipType) || !ReadNumber(lines, "MC", mail.MailCount) ||
        !ReadNumber(lines, "MS", mail.MailSeq) || !ReadNumber(lines, "PL", mail.PreLen) ||
        !ReadNumber(lines, "MZ", mail.MailAttachSize))
        return false;
    if (!ReadNumber(lines, "BSZ", mail.BatchSrcSize))
        mail.BatchSrcSize = 0;
    return ReadNumber(lines, "BZ", mail.BatchAttachSize);
}

bool ParseAttachmentInfoText(std::string_view text, TAttachInfo& attachment, int& position) {
    TLines lines;
    TextToLines(DecodeBase64(text), lines);
    if (!ReadNumber(lines, "ZM", attachment.ZipType) || !ReadNumber(lines, "AS", position) ||
        !ReadNumber(lines, "AZ", attachment.FileSize) || !ReadNumber(lines, "AA", attachment.FileAge))
        return false;
    std::int64_t time = 0;
    attachment.FileTime.reset();
    if (ReadNumber(lines, "AT", time))
        attachment.FileTime = time;
    return true;
}

} // namespace vr
