#include "mail/mailinfo.h"

#include <charconv>
#include <chrono>
#include <cstdio>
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

std::string FormatFileStamp(const TFileStamp& stamp) {
    using namespace std::chrono;
    if (stamp.Nanoseconds < 0 || stamp.Nanoseconds > 999999999)
        return {};
    // Days and the second within the day, rounded towards the past for times before 1970.
    std::int64_t day = stamp.Seconds / 86400, second = stamp.Seconds % 86400;
    if (second < 0) {
        second += 86400;
        --day;
    }
    // Beyond the calendar's range the date would wrap; those years have no four-digit form anyway.
    if (day < -719162 || day > 2932896)
        return {};
    const year_month_day date{sys_days{days{day}}};
    const int year = static_cast<int>(date.year());
    if (year < 1 || year > 9999)
        return {};
    char text[40];
    int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", year,
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                          static_cast<int>(second % 60));
    std::string out(text, static_cast<std::size_t>(n));
    if (stamp.Nanoseconds != 0) {
        n = std::snprintf(text, sizeof text, ".%09d", static_cast<int>(stamp.Nanoseconds));
        std::string fraction(text, static_cast<std::size_t>(n));
        while (fraction.back() == '0')
            fraction.pop_back();
        out += fraction;
    }
    out += 'Z';
    return out;
}

bool ParseFileStamp(std::string_view text, TFileStamp& stamp) {
    using namespace std::chrono;
    // Fixed positions: YYYY-MM-DDTHH:MM:SS, then an optional fraction and Z.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() < shape.size() + 1 || text.back() != 'Z')
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !IsDigits(text.substr(i, 1)) : text[i] != shape[i])
            return false;
    const auto number = [&](std::size_t at, std::size_t width) {
        int value = 0;
        for (std::size_t i = at; i < at + width; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                              day{static_cast<unsigned>(number(8, 2))}};
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (number(0, 4) < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59)
        return false;
    std::int32_t nanoseconds = 0;
    const std::string_view fraction = text.substr(shape.size(), text.size() - shape.size() - 1);
    if (!fraction.empty()) {
        if (fraction.size() < 2 || fraction.size() > 10 || fraction[0] != '.' ||
            !IsDigits(fraction.substr(1)))
            return false;
        for (std::size_t i = 1; i < 10; ++i)
            nanoseconds = nanoseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    stamp.Seconds = static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * 86400 +
                    hour * 3600 + minute * 60 + second;
    stamp.Nanoseconds = nanoseconds;
    return true;
}

std::string MakeSubjectPrefix(int sequence, int count) {
    std::string prefix = "[";
    prefix += std::to_string(sequence);
    prefix += '/';
    prefix += std::to_string(count);
    prefix += "] ";
    return prefix;
}

std::string MakeParitySubjectPrefix(int index, int count) {
    return "[冗余 " + std::to_string(index) + "/" + std::to_string(count) + "] ";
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
