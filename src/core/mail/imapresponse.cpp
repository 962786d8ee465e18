/*
 * Reads IMAP response text into numbers, word lists and positions, each function working on its
 * arguments alone. A response comes in two forms. TakeLiteral and FindFetchLiteral need the raw
 * one, where a literal is the entry after its announcement; ParseCapabilities, ParseSelect,
 * ParseFetchSize and ParseSearch take the output of JoinLiterals. A value that is missing or
 * unreadable is not an error: it comes back as 0, -1, none or an empty list, depending on the
 * function.
 */
#include "mail/imapresponse.h"

#include "mail/mimecoding.h"

namespace vr {

namespace {

// The text before " <marker>" of an upper-cased line, without anything up to "* ", as a number.
std::int64_t NumberBefore(const std::string& upper, std::size_t at) {
    // For "* 23 EXISTS" `at` is 4, so "* 23" is left, and cutting through "* " gives 23. Text that
    // is no number gives 0.
    std::string_view s = TrimBlanks(std::string_view(upper).substr(0, at));
    if (auto star = s.find("* "); star != std::string_view::npos)
        s = s.substr(star + 2);
    return ToInt64(TrimBlanks(s), 0);
}

// True when `words` holds `name` (any case) directly followed by `value`.
bool HasItemValue(const std::vector<std::string>& words, std::string_view name, std::string_view value) {
    // Each neighbouring pair is tried, not every second one, because values such as flag lists can
    // span several words.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        std::string_view w = words[i];
        // The first name of an item list carries its opening parenthesis and the last value its
        // closing ones: "(UID" and "7)" still match UID and 7.
        if (!w.empty() && w.front() == '(')
            w.remove_prefix(1);
        if (!EqualsNoCase(w, name))
            continue;
        std::string_view v = words[i + 1];
        while (!v.empty() && v.back() == ')')
            v.remove_suffix(1);
        if (v == value)
            return true;
    }
    return false;
}

} // namespace

std::optional<std::uint64_t> LiteralSizeOf(std::string_view line) {
    if (line.empty() || line.back() != '}')
        return std::nullopt;
    const auto brace = line.rfind('{');
    if (brace == std::string_view::npos)
        return std::nullopt;
    const std::string_view digits = line.substr(brace + 1, line.size() - brace - 2);
    // Eighteen digits always fit a signed 64-bit number, so the conversion cannot overflow.
    if (!IsDigits(digits) || digits.size() > 18)
        return std::nullopt;
    return static_cast<std::uint64_t>(ToInt64(digits, 0));
}

std::string StatusWordOf(std::string_view completion) {
    const auto words = SplitWords(completion);
    // The first word is the tag, so a completion with nothing after it has no status.
    return words.size() > 1 ? UpperAscii(words[1]) : std::string();
}

TLines JoinLiterals(const TLines& lines) {
    TLines out;
    // 0 means a new line is expected, 1 the literal, 2 the text that followed it. "* STATUS {5}",
    // "INBOX" and " (UIDVALIDITY 9)" become "* STATUS INBOX (UIDVALIDITY 9)".
    int counter = 0;
    for (const auto& entry : lines) {
        if (counter == 0) {
            std::string line = entry;
            if (!line.empty() && line.back() == '}') {
                if (auto brace = line.rfind('{'); brace != std::string::npos)
                    line.erase(brace);
                counter = 1;
            }
            out.push_back(std::move(line));
        } else {
            out.back() += entry;
            if (++counter > 2)
                counter = 0;
        }
    }
    return out;
}

void TakeLiteral(const TLines& fullResult, TLines& target) {
    // Cleared first, so that a response without a literal leaves nothing of the caller's old
    // lines.
    target.clear();
    for (std::size_t i = 0; i + 1 < fullResult.size(); ++i) {
        if (!fullResult[i].empty() && fullResult[i].back() == '}') {
            TextToLines(fullResult[i + 1], target);
            return;
        }
    }
}

std::string QuoteImapString(const std::string& text) {
    std::string out = "\"";
    // ReadQuoted in imapcommands.cpp undoes this escaping.
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

TLines ParseCapabilities(const TLines& joined) {
    constexpr std::string_view prefix = "* CAPABILITY ";
    TLines caps;
    // Words of several CAPABILITY lines are collected into one list, in the order sent.
    for (const auto& entry : joined)
        if (std::string_view(entry).starts_with(prefix))
            for (auto& word : SplitWords(std::string_view(entry).substr(prefix.size())))
                caps.push_back(std::move(word));
    return caps;
}

std::optional<TLines> CapabilityCodeOf(std::string_view line) {
    // "* OK [CAPABILITY IMAP4rev1 ...] ready" or "S2 OK [CAPABILITY ...] Logged in": the code follows
    // the status word.
    std::size_t open = line.find('[');
    // Only the first bracket is looked at, and it must open a CAPABILITY code.
    if (open == std::string_view::npos || !StartsWithNoCase(line.substr(open + 1), "CAPABILITY "))
        return std::nullopt;
    std::string_view rest = line.substr(open + 1 + std::string_view("CAPABILITY ").size());
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return SplitWords(rest.substr(0, close));
}

TSelectInfo ParseSelect(const TLines& joined) {
    TSelectInfo info;
    for (const auto& entry : joined) {
        const std::string upper = UpperAscii(entry);
        if (auto at = upper.find(" EXISTS"); at != std::string::npos)
            info.count = NumberBefore(upper, at);
        if (auto at = upper.find(" RECENT"); at != std::string::npos)
            info.recent = NumberBefore(upper, at);
        // For "* OK [UIDVALIDITY 385] valid" the text after the 12 characters of "UIDVALIDITY " is
        // cut at "]" and gives 385. Without a number `s` stays empty and the result is 0.
        if (upper.find("UIDVALIDITY") != std::string::npos) {
            std::string_view s;
            if (auto at = upper.find("UIDVALIDITY "); at != std::string::npos)
                s = TrimBlanks(std::string_view(upper).substr(at + 12));
            info.uidValidity = ToInt64(TrimBlanks(s.substr(0, s.find(']'))), 0);
        }
    }
    return info;
}

std::int64_t ParseFetchSize(const TLines& joined) {
    for (const auto& entry : joined) {
        const std::string upper = UpperAscii(entry);
        if (!upper.starts_with("* ") || upper.find("RFC822.SIZE") == std::string::npos)
            continue;
        // "* 1 FETCH (RFC822.SIZE 1234 UID 7)" is cut after the name, at ")" and then at the
        // blank, leaving 1234. The first line that names the item decides the result, even when
        // its number cannot be read.
        const auto value = upper.find("RFC822.SIZE ");
        std::string_view rest =
            value == std::string::npos ? std::string_view() : std::string_view(upper).substr(value + 12);
        rest = TrimBlanks(rest.substr(0, rest.find(')')));
        return ToInt64(TrimBlanks(rest.substr(0, rest.find(' '))), -1);
    }
    return -1;
}

TLines ParseSearch(const TLines& joined) {
    TLines numbers;
    for (const auto& entry : joined) {
        const std::string upper = UpperAscii(entry);
        // The prefix has no blank at its end, so a bare "* SEARCH", the answer when nothing
        // matches, is accepted and adds no words.
        if (upper.starts_with("* SEARCH"))
            for (auto& word : SplitWords(std::string_view(upper).substr(8)))
                numbers.push_back(std::move(word));
    }
    return numbers;
}

std::optional<std::size_t> FindFetchLiteral(const TLines& fullResult, std::string_view item,
                                            std::int64_t number, bool byUid) {
    const std::string want = std::to_string(number);
    // The bound guarantees that the returned index i + 1 exists.
    for (std::size_t i = 0; i + 1 < fullResult.size(); ++i) {
        const std::string& line = fullResult[i];
        if (!LiteralSizeOf(line))
            continue;
        // "* <seq> FETCH (... <item> {N}", the literal, and the rest of the item list after it.
        const auto words = SplitWords(std::string_view(line).substr(0, line.rfind('{')));
        if (words.size() < 4 || words[0] != "*" || !EqualsNoCase(words[2], "FETCH"))
            continue;
        // The item name stands directly before the literal, possibly with the list's opening
        // parenthesis: in "* 3 FETCH (RFC822 {100}" the last word is "(RFC822".
        std::string_view last = words.back();
        if (last.starts_with('('))
            last.remove_prefix(1);
        if (!EqualsNoCase(last, item))
            continue;
        if (!byUid) {
            if (words[1] == want)
                return i + 1;
            continue;
        }
        // A server may send the UID before or after the literal, so the words of the line
        // following it are searched too: " UID 7)" there matches UID 7.
        auto all = words;
        if (i + 2 < fullResult.size())
            for (auto& w : SplitWords(fullResult[i + 2]))
                all.push_back(std::move(w));
        if (HasItemValue(all, "UID", want))
            return i + 1;
    }
    return std::nullopt;
}

} // namespace vr
