/*
 * Turns the raw lines of an SMTP reply into codes, readable text and capability values, keeping no
 * state between calls. Enhanced-code parsing is the shared base: the text of a line depends on it
 * to know whether a code must be cut off, and the joined server text is built from those pieces. A
 * description puts a class prefix before either a table text or that joined text. Input that does
 * not parse yields 0, an all-zero code or an empty string, so callers test for these values.
 */
#include "mail/smtpreply.h"

namespace vr {

namespace {

// The class is not part of the key: 4.2.2 and 5.2.2 share the text "Mailbox full" and differ only
// in the prefix put before it.
struct TEnhText {
    int subject, detail;
    const char* text;
};

// RFC 3463 subject and detail texts.
constexpr TEnhText EnhTexts[] = {
    {0, 0, "Other undefined Status"},
    {1, 0, "Other address status"},
    {1, 1, "Bad destination mailbox address"},
    {1, 2, "Bad destination system address"},
    {1, 3, "Bad destination mailbox address syntax"},
    {1, 4, "Destination mailbox address ambiguous"},
    {1, 5, "Destination mailbox address valid"},
    {1, 6, "Mailbox has moved"},
    {1, 7, "Bad sender's mailbox address syntax"},
    {1, 8, "Bad sender's system address"},
    {2, 0, "Other or undefined mailbox status"},
    {2, 1, "Mailbox disabled, not accepting messages"},
    {2, 2, "Mailbox full"},
    {2, 3, "Message Length exceeds administrative limit"},
    {2, 4, "Mailing list expansion problem"},
    {3, 0, "Other or undefined mail system status"},
    {3, 1, "Mail system full"},
    {3, 2, "System not accepting network messages"},
    {3, 3, "System not capable of selected features"},
    {3, 4, "Message too big for system"},
    {3, 5, "System incorrectly configured"},
    {4, 0, "Other or undefined network or routing status"},
    {4, 1, "No answer from host"},
    {4, 2, "Bad connection"},
    {4, 3, "Routing server failure"},
    {4, 4, "Unable to route"},
    {4, 5, "Network congestion"},
    {4, 6, "Routing loop detected"},
    {4, 7, "Delivery time expired"},
    {5, 0, "Other or undefined protocol status"},
    {5, 1, "Invalid command"},
    {5, 2, "Syntax error"},
    {5, 3, "Too many recipients"},
    {5, 4, "Invalid command arguments"},
    {5, 5, "Wrong protocol version"},
    {6, 0, "Other or undefined media error"},
    {6, 1, "Media not supported"},
    {6, 2, "Conversion required and prohibited"},
    {6, 3, "Conversion required but not supported"},
    {6, 4, "Conversion with loss performed"},
    {6, 5, "Conversion failed"},
    {7, 0, "Other or undefined security status"},
    {7, 1, "Delivery not authorized, message refused"},
    {7, 2, "Mailing list expansion prohibited"},
    {7, 3, "Security conversion required but not possible"},
    {7, 4, "Security features not supported"},
    {7, 5, "Cryptographic failure"},
    {7, 6, "Cryptographic algorithm not supported"},
    {7, 7, "Message integrity failure"},
};

// The text of a line after the code and its separator, and after an enhanced code when there is one.
std::string_view LineText(std::string_view line) {
    std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
    const TEnhancedCode code = ParseEnhancedCode(line);
    if (code.cls != 0) {
        // The code ends at the first blank. A line that holds only a code, such as "250 2.0.0",
        // has no words and gives an empty text.
        const auto blank = text.find(' ');
        text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    }
    return TrimBlanks(text);
}

} // namespace

bool ReplyContinues(std::string_view line) {
    // The first hyphen must be the one at index 3, so later hyphens as in "250-my-host" do no
    // harm, and a line too short to have one ends the reply.
    return line.find('-') == 3;
}

int ReplyCodeOf(std::string_view firstLine) {
    if (firstLine.size() < 3 || !IsDigits(firstLine.substr(0, 3)))
        return 0;
    return static_cast<int>(ToInt64(firstLine.substr(0, 3), 0));
}

TEnhancedCode ParseEnhancedCode(std::string_view firstLine) {
    const std::string_view text = firstLine.size() > 4 ? firstLine.substr(4) : std::string_view();
    const auto dot1 = text.find('.');
    const std::string_view cls = TrimBlanks(text.substr(0, dot1));
    // A missing first dot must be ruled out before dot1 + 1 is used below, since npos + 1 wraps to
    // 0. Ordinary words fail here too: "250 mail.example.com" gives the class "mail", which is not
    // one digit.
    if (cls.size() != 1 || cls[0] < '1' || cls[0] > '9' || dot1 == std::string_view::npos)
        return {};
    const auto dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos)
        return {};
    const std::string_view subject = TrimBlanks(text.substr(dot1 + 1, dot2 - dot1 - 1));
    if (subject.empty() || subject.size() > 3)
        return {};
    std::string_view detail = text.substr(dot2 + 1);
    // The detail stops at the first blank, so "550 5.1.1 User unknown" yields 5, 1, 1 and leaves
    // the words out.
    detail = TrimBlanks(detail.substr(0, detail.find(' ')));
    if (detail.empty() || detail.size() > 3)
        return {};
    return {cls[0] - '0', static_cast<int>(ToInt64(subject, 0)), static_cast<int>(ToInt64(detail, 0))};
}

std::string ReplyText(const TLines& reply) {
    std::string text;
    for (const auto& line : reply) {
        const std::string_view part = LineText(line);
        // Lines without words are skipped so that they add no extra blank.
        if (part.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += part;
    }
    return text;
}

std::string EnhancedCodeDescription(TEnhancedCode code, const TLines& reply) {
    // Without an enhanced code the reply code's class stands in, and the server's own words say what
    // happened: the table's "Other undefined Status" would say less than they do.
    const int cls = code.cls != 0 ? code.cls : (reply.empty() ? 0 : ReplyCodeOf(reply[0]) / 100);
    const char* prefix = cls == 2   ? "Success-"
                         : cls == 4 ? "Persistent Transient Failure-"
                         : cls == 5 ? "Permanent Failure-"
                         : cls == 0 ? ""
                                    : "\?\?\?-";
    if (code.cls != 0)
        for (const auto& e : EnhTexts)
            if (e.subject == code.subject && e.detail == code.detail)
                return prefix + std::string(e.text);
    std::string words = ReplyText(reply);
    // Takes the first line that is not empty, unshortened, reply code included.
    for (std::size_t i = 0; words.empty() && i < reply.size(); ++i)
        words = reply[i]; // no code either: the line as it came
    return prefix + words;
}

TLines ParseCapabilityLines(const TLines& ehloReply) {
    TLines caps;
    // A line too short for any text still adds an empty entry, so entry i - 1 always belongs to
    // reply line i.
    for (std::size_t i = 1; i < ehloReply.size(); ++i)
        caps.push_back(ehloReply[i].size() > 4 ? ehloReply[i].substr(4) : std::string());
    return caps;
}

std::int64_t SizeCapabilityValue(std::string_view capability) {
    // Skips the five characters of "SIZE " without checking them, so the caller must pass the
    // right capability. "SIZE 1000" gives 1000, a bare "SIZE" gives 0.
    const std::int64_t size = capability.size() > 5 ? ToInt64(TrimBlanks(capability.substr(5)), 0) : 0;
    return size < 0 ? 0 : size;
}

} // namespace vr
