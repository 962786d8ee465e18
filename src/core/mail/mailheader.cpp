#include "mail/mailheader.h"

#include <charconv>

#include "base/textutil.h"
#include "mail/headertext.h"
#include "mail/maildate.h"

namespace vr {

std::string AddressPart(std::string_view s) {
    std::size_t open = s.find('<');
    if (open != std::string_view::npos) {
        std::size_t close = s.find('>', open + 1);
        std::string_view inner =
            s.substr(open + 1, close == std::string_view::npos ? s.npos : close - open - 1);
        return std::string(TrimBlanks(inner));
    }
    return std::string(TrimBlanks(s));
}

std::string UnfoldHeaderLine(const TLines& lines, std::size_t& index, std::size_t end) {
    if (index >= end)
        return {};
    std::string result = lines[index++];
    if (!result.empty()) {
        // A continuation is joined only while it is not the last line of the list.
        while (index + 1 < end) {
            const std::string& next = lines[index];
            if (next.empty())
                break;
            char first = next[0] == '\t' ? ' ' : next[0];
            if (first != ' ' && first != '"' && first != ':' && first != '=')
                break;
            std::string tabless = next;
            for (char& c : tabless)
                if (c == '\t')
                    c = ' ';
            result.push_back(' ');
            result.append(TrimBlanks(tabless));
            ++index;
        }
    }
    result.resize(TrimRightBlanks(result).size());
    return result;
}

std::string UnfoldHeaderLine(const TLines& lines, std::size_t& index) {
    return UnfoldHeaderLine(lines, index, lines.size());
}

namespace {

MessagePriority PriorityOf(std::string_view value) {
    std::string_view word = TrimBlanks(value);
    std::size_t end = 0;
    while (end < word.size() && word[end] != ' ' && word[end] != '\t' && word[end] != '(' && word[end] != ';')
        ++end;
    word = word.substr(0, end);
    int number = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
    if (ec == std::errc() && ptr == word.data() + word.size() && !word.empty()) {
        if (number == 1 || number == 2)
            return MessagePriority::High;
        if (number == 3)
            return MessagePriority::Normal;
        if (number == 4 || number == 5)
            return MessagePriority::Low;
        return MessagePriority::Unspecified;
    }
    const std::string lower = LowerAscii(word);
    if (lower == "urgent" || lower == "high" || lower == "highest")
        return MessagePriority::High;
    if (lower == "normal" || lower == "medium")
        return MessagePriority::Normal;
    if (lower == "low" || lower == "lowest" || lower == "no-priority" || lower == "non-urgent")
        return MessagePriority::Low;
    return MessagePriority::Unspecified;
}

// Cuts an address list at commas outside double quotes.
void SplitAddressList(std::string_view value, CharsetId charset, TLines& out) {
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '"')
            quoted = !quoted;
        if (i == value.size() || (value[i] == ',' && !quoted)) {
            std::string_view piece = TrimBlanks(value.substr(start, i - start));
            if (!piece.empty()) {
                std::string decoded = DecodeHeaderText(piece, charset);
                if (!decoded.empty())
                    out.push_back(std::move(decoded));
            }
            start = i + 1;
        }
    }
}

std::string JoinAddresses(const TLines& list, CharsetId charset) {
    std::string out;
    for (const auto& entry : list) {
        if (!out.empty())
            out += ", ";
        out += EncodeAddress(entry, charset);
    }
    return out;
}

} // namespace

void TMailHeader::Clear() {
    CharsetId keep = HeaderCharset;
    *this = TMailHeader();
    HeaderCharset = keep;
}

void TMailHeader::WriteTo(TLines& lines) {
    if (SentAt == 0)
        SentAt = Now();
    TLines head;
    head.push_back("From: " + EncodeAddress(Sender, HeaderCharset));
    if (!Recipients.empty())
        head.push_back("To: " + JoinAddresses(Recipients, HeaderCharset));
    if (!Subject.empty())
        head.push_back("Subject: " + EncodeHeaderText(Subject, HeaderCharset));
    head.push_back("Date: " + FormatMailDate(SentAt));
    if (!CopyRecipients.empty())
        head.push_back("CC: " + JoinAddresses(CopyRecipients, HeaderCharset));
    if (!Organization.empty())
        head.push_back("Organization: " + EncodeHeaderText(Organization, HeaderCharset));
    head.push_back(std::string("MIME-Version: 1.0 ") + MimeProducerComment);
    head.push_back("X-mailer: " + (Mailer.empty() ? std::string(DefaultMailerText) : Mailer));
    std::string_view id = TrimBlanks(MessageId);
    if (!id.empty())
        head.push_back("Message-ID: <" + std::string(id) + ">");
    if (!ReplyTo.empty())
        head.push_back("Reply-To: " + AddressPart(ReplyTo));
    if (Priority == MessagePriority::Low) {
        head.push_back("Priority: non-urgent");
        head.push_back("X-Priority: 5");
        head.push_back("X-MSMAIL-Priority: low");
    } else if (Priority == MessagePriority::High) {
        head.push_back("Priority: urgent");
        head.push_back("X-Priority: 1");
        head.push_back("X-MSMAIL-Priority: High");
    }
    for (const auto& extra : ExtraHeaders)
        if (!extra.empty())
            head.push_back(extra);
    lines.insert(lines.begin(), std::make_move_iterator(head.begin()), std::make_move_iterator(head.end()));
}

void TMailHeader::ReadFrom(const TLines& lines) {
    Clear();
    std::size_t index = 0;
    while (index < lines.size()) {
        std::string line = UnfoldHeaderLine(lines, index);
        if (line.empty())
            break;
        if (!ParseLine(line))
            ExtraHeaders.push_back(std::move(line));
    }
    for (MessagePriority p : {PriorityLevel1, PriorityLevel2, PriorityLevel3}) {
        if (p != MessagePriority::Unspecified) {
            Priority = p;
            break;
        }
    }
}

bool TMailHeader::ParseLine(std::string_view line) {
    auto is = [&](std::string_view name) { return StartsWithNoCase(line, name); };
    std::string_view value = HeaderValue(line);
    if (is("X-MAILER:")) {
        Mailer = std::string(value);
    } else if (is("FROM:")) {
        Sender = DecodeHeaderText(value, HeaderCharset);
    } else if (is("SUBJECT:")) {
        Subject = DecodeHeaderText(value, HeaderCharset);
    } else if (is("ORGANIZATION:")) {
        Organization = DecodeHeaderText(value, HeaderCharset);
    } else if (is("TO:")) {
        SplitAddressList(value, HeaderCharset, Recipients);
    } else if (is("CC:")) {
        SplitAddressList(value, HeaderCharset, CopyRecipients);
    } else if (is("DATE:")) {
        SentAt = ParseMailDate(value);
    } else if (is("REPLY-TO:")) {
        ReplyTo = DecodeHeaderText(value, HeaderCharset);
    } else if (is("MESSAGE-ID:")) {
        MessageId = AddressPart(value);
    } else if (is("PRIORITY:")) {
        PriorityLevel1 = PriorityOf(value);
    } else if (is("X-PRIORITY:")) {
        PriorityLevel2 = PriorityOf(value);
    } else if (is("X-MSMAIL-PRIORITY:")) {
        PriorityLevel3 = PriorityOf(value);
    } else if (is("MIME-VERSION:") || is("CONTENT-TYPE:") || is("CONTENT-DESCRIPTION:") ||
               is("CONTENT-DISPOSITION:") || is("CONTENT-ID:") || is("CONTENT-TRANSFER-ENCODING:")) {
        // Known; the MIME part reads these itself.
    } else {
        return false;
    }
    return true;
}

std::string TMailHeader::FindExtra(std::string_view name) const {
    for (const auto& extra : ExtraHeaders)
        if (StartsWithNoCase(extra, name))
            return std::string(HeaderValue(extra));
    return {};
}

} // namespace vr
