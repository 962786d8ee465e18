#pragma once
// The top-level header fields of one mail: written in front of a rendered mail, read back from the
// header block of a received one (or of a header block fetched alone).
#include <cstddef>
#include <string>
#include <string_view>

#include "base/tdatetime.h"
#include "mail/charsets.h"
#include "mail/mimecoding.h"

namespace vr {

enum class MessagePriority { Unspecified = 0, Low = 1, Normal = 2, High = 3 };

class TMailHeader {
public:
    std::string Sender;
    TLines Recipients;
    TLines CopyRecipients;
    std::string Subject;
    std::string Organization;
    // Complete header lines ("Name: value") the class does not otherwise understand, in order.
    TLines ExtraHeaders;
    TDateTime SentAt = 0; // 0: unset, WriteTo uses the current time
    std::string Mailer;
    CharsetId HeaderCharset = SystemCharset();
    std::string ReplyTo;
    std::string MessageId; // without angle brackets
    MessagePriority Priority = MessagePriority::Unspecified;
    // Work fields of the parser: what Priority, X-Priority and X-MSMAIL-Priority said.
    MessagePriority PriorityLevel1 = MessagePriority::Unspecified;
    MessagePriority PriorityLevel2 = MessagePriority::Unspecified;
    MessagePriority PriorityLevel3 = MessagePriority::Unspecified;

    // Every field back to its default; HeaderCharset stays.
    void Clear();
    // Inserts the header lines in front of what `lines` holds.
    void WriteTo(TLines& lines);
    // Clear, then read the header block at the top of `lines` (up to the first empty line).
    void ReadFrom(const TLines& lines);
    // One unfolded header line into the fields; false when the name is not one this class knows.
    bool ParseLine(std::string_view line);
    // The trimmed value of the first extra header whose name begins with `name` (letter case ignored).
    std::string FindExtra(std::string_view name) const;
};

// Takes the header line at `index` and the continuation lines that follow it (a continuation is never
// the last line of the list), advancing `index` past them. TABs in continuations become spaces,
// trailing blanks go.
std::string UnfoldHeaderLine(const TLines& lines, std::size_t& index);
// The same over lines[index, end).
std::string UnfoldHeaderLine(const TLines& lines, std::size_t& index, std::size_t end);

// The text written by WriteTo after "MIME-Version: 1.0" and as the default X-mailer.
inline constexpr const char* MimeProducerComment = "(produced by the Vostrel mail library)";
inline constexpr const char* DefaultMailerText = "Vostrel mail library";

// What stands between angle brackets, or the whole trimmed text when there are none.
std::string AddressPart(std::string_view s);

} // namespace vr
