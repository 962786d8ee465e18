/*
 * Turns folder listing, header fetching, status and deletion requests into IMAP command texts and
 * picks the answers apart into plain structures. The small readers in the unnamed namespace hand
 * on one cursor, `pos`, left just past what they consumed, so a parser is a chain of such calls
 * and their order is the grammar. A literal arrives as the entry after the line that announced it,
 * so ParseFolderList and ParseHeaderFetch move their loop index past the literals they use.
 * FetchSizesAndHeaders is the one function here that sends a command: it checks the set, sends,
 * then parses client.FullResult.
 */
#include "mail/imapcommands.h"

#include <algorithm>
#include <charconv>

#include "base/textutil.h"
#include "mail/maildate.h"
#include "mail/mimecoding.h"

namespace vr {

namespace {

// The number N when `line` ends with a literal announcement "{N}".
bool LiteralAnnounced(std::string_view line, std::size_t& brace) {
    if (line.empty() || line.back() != '}')
        return false;
    brace = line.rfind('{');
    // At least one character must stand between the braces: "{}" has brace 0 and size 2, and 0 + 2
    // > 1 refuses it.
    if (brace == std::string_view::npos || brace + 2 > line.size() - 1)
        return false;
    std::uint64_t n = 0;
    const char* first = line.data() + brace + 1;
    const char* last = line.data() + line.size() - 1;
    auto [p, ec] = std::from_chars(first, last, n);
    // Reading into an unsigned type takes no minus sign and reports overflow; `p == last` refuses
    // trailing text such as "{12x}".
    return ec == std::errc() && p == last;
}

void SkipBlanks(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && s[pos] == ' ')
        ++pos;
}

// A quoted string at `pos` (which holds the opening quote), escapes undone; false when unterminated.
bool ReadQuoted(std::string_view s, std::size_t& pos, std::string& out) {
    out.clear();
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string. A backslash that is the last character of `s` stays in the text.
        if (c == '\\' && pos + 1 < s.size())
            c = s[++pos];
        out += c;
    }
    // `pos` is at the end of `s` here, so a caller that loops on it still finishes.
    return false;
}

// An atom: everything up to a blank or one of `stops`.
std::string ReadAtom(std::string_view s, std::size_t& pos, std::string_view stops = "") {
    const std::size_t start = pos;
    // The result is empty and `pos` unmoved when the cursor already stands on a blank or a stop
    // character.
    while (pos < s.size() && s[pos] != ' ' && stops.find(s[pos]) == std::string_view::npos)
        ++pos;
    return std::string(s.substr(start, pos - start));
}

// Reads "(flags) delimiter " of a LIST line from `pos`, leaving `pos` at the mailbox name (or the end).
bool ReadListPrefix(std::string_view s, std::size_t& pos, TLines& flags) {
    SkipBlanks(s, pos);
    if (pos >= s.size() || s[pos] != '(')
        return false;
    // The first closing parenthesis ends the flags, since an IMAP flag cannot contain one.
    const std::size_t close = s.find(')', pos);
    if (close == std::string_view::npos)
        return false;
    flags = SplitWords(s.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    SkipBlanks(s, pos);
    std::string delimiter;
    if (pos < s.size() && s[pos] == '"') {
        if (!ReadQuoted(s, pos, delimiter))
            return false;
    } else {
        // The delimiter is read just to get past it; its value is dropped in both branches.
        ReadAtom(s, pos); // NIL
    }
    SkipBlanks(s, pos);
    return true;
}

// Marks a literal's place in the text of a FETCH entry: the byte never occurs in a response line.
constexpr char LiteralMark = '\x01';

// Skips one value of a FETCH item list: a parenthesised list, a quoted string, a literal mark or an atom.
void SkipValue(std::string_view s, std::size_t& pos) {
    if (pos >= s.size())
        return;
    if (s[pos] == '(') {
        int depth = 0;
        std::string ignored;
        while (pos < s.size()) {
            // Quoted strings are skipped whole, so a parenthesis inside one does not change the
            // depth: in ("a)" b) the list ends after b. ReadQuoted has already moved `pos`, hence
            // the `continue`.
            if (s[pos] == '"') {
                ReadQuoted(s, pos, ignored);
                continue;
            }
            if (s[pos] == '(')
                ++depth;
            else if (s[pos] == ')' && --depth == 0) {
                ++pos;
                return;
            }
            ++pos;
        }
        return;
    }
    std::string ignored;
    // A literal mark with its index contains no blank, so it is passed as an atom. Stopping at ")"
    // leaves the parenthesis that closes the whole entry to ReadFetchItems.
    if (s[pos] == '"')
        ReadQuoted(s, pos, ignored);
    else
        ReadAtom(s, pos, ")");
}

// "* <number> FETCH ...", in any letter case.
bool IsFetchEntry(std::string_view line) {
    if (!line.starts_with("* "))
        return false;
    std::size_t pos = 2;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9')
        ++pos;
    // `pos > 2` demands at least one digit after "* ".
    return pos > 2 && StartsWithNoCase(line.substr(pos), " FETCH ");
}

// Reads the item list of one FETCH entry; `literals` are the literals the text marks.
TFetchedHeader ReadFetchItems(std::string_view s, const std::vector<std::string_view>& literals) {
    TFetchedHeader item;
    std::size_t pos = s.find('(');
    if (pos == std::string_view::npos)
        return item;
    ++pos;
    while (pos < s.size()) {
        SkipBlanks(s, pos);
        if (pos >= s.size() || s[pos] == ')')
            break;
        // The key is empty when the cursor stands on "("; SkipValue then consumes that list, so
        // each turn of the loop moves `pos` forward.
        const std::string key = UpperAscii(ReadAtom(s, pos, "("));
        SkipBlanks(s, pos);
        if (key == "UID" || key == "RFC822.SIZE") {
            // An unreadable number becomes -1, which is also the size's initial value. A UID
            // outside 1 to 0xFFFFFFFF leaves `uid` at 0, and ParseHeaderFetch drops such an entry.
            const std::int64_t v = ToInt64(ReadAtom(s, pos, ")"), -1);
            if (key == "RFC822.SIZE")
                item.size = v;
            else if (v > 0 && v <= 0xFFFFFFFFLL)
                item.uid = static_cast<std::uint32_t>(v);
        } else if (key == "INTERNALDATE" && pos < s.size() && s[pos] == '"') {
            ReadQuoted(s, pos, item.internalDate);
        } else if ((key == "BODY[HEADER]" || key == "RFC822.HEADER") && pos < s.size()) {
            // The digits after the mark are an index into `literals`: mark and "0" stand for
            // literals[0]. The text is copied into the item, which therefore does not depend on
            // the response lines afterwards.
            if (s[pos] == LiteralMark) {
                std::size_t end = pos + 1;
                const std::string index = ReadAtom(s, end, ")");
                const std::int64_t n = ToInt64(index, -1);
                if (n >= 0 && static_cast<std::size_t>(n) < literals.size())
                    item.header = literals[static_cast<std::size_t>(n)];
                pos = end;
            } else if (s[pos] == '"') {
                ReadQuoted(s, pos, item.header);
            } else {
                ReadAtom(s, pos, ")"); // NIL
            }
        } else {
            // An item that was not asked for, such as FLAGS (\Seen), is passed over with its value
            // so that the next key is read from the right place.
            SkipValue(s, pos);
        }
    }
    return item;
}

} // namespace

std::vector<TListedFolder> ParseFolderList(const TLines& fullResult) {
    std::vector<TListedFolder> out;
    for (std::size_t i = 0; i < fullResult.size(); ++i) {
        const std::string& line = fullResult[i];
        std::size_t pos = 0;
        if (StartsWithNoCase(line, "* LIST "))
            pos = 7;
        else if (StartsWithNoCase(line, "* XLIST "))
            pos = 8;
        else
            continue;
        TListedFolder folder;
        std::size_t brace = 0;
        if (LiteralAnnounced(line, brace) && i + 1 < fullResult.size()) {
            // Only the text before the brace is parsed as the prefix. `line` and `head` still
            // refer to the announcing entry after `i` moves on below.
            const std::string_view head(line.data(), brace);
            folder.name = fullResult[i + 1];
            // The rest of the line after the literal is an entry of its own.
            i += i + 2 < fullResult.size() && fullResult[i + 2].compare(0, 2, "* ") != 0 ? 2 : 1;
            // The prefix must use up the whole head, which shows that the literal stands in the
            // name's place. `i` has already moved, so the literal of a refused entry is not
            // examined as a line of its own.
            if (ReadListPrefix(head, pos, folder.flags) && pos == head.size())
                out.push_back(std::move(folder));
            continue;
        }
        if (!ReadListPrefix(line, pos, folder.flags) || pos >= line.size())
            continue;
        if (line[pos] == '"') {
            if (!ReadQuoted(line, pos, folder.name))
                continue;
        } else {
            folder.name = ReadAtom(line, pos);
        }
        if (!folder.name.empty())
            out.push_back(std::move(folder));
    }
    return out;
}

bool HasFlag(const TListedFolder& folder, std::string_view flag) {
    const std::string want = UpperAscii(flag);
    return std::any_of(folder.flags.begin(), folder.flags.end(),
                       [&](const std::string& f) { return UpperAscii(f) == want; });
}

std::string FolderListCommand(const TImapClient& client) {
    // The order decides when a server offers both: XLIST wins over SPECIAL-USE.
    if (!client.FindCapability("XLIST").empty())
        return "XLIST \"\" \"*\"";
    if (!client.FindCapability("SPECIAL-USE").empty())
        return "LIST \"\" \"*\" RETURN (SPECIAL-USE)";
    return "LIST \"\" \"*\"";
}

TDateTime ParseInternalDate(std::string_view text) {
    // "dd-Mon-yyyy hh:mm:ss +zzzz" is a mail date with dashes in its date part.
    std::string date(TrimBlanks(text));
    const std::size_t blank = date.find(' ');
    // Only dashes before the first blank change, so the zone keeps its minus sign: "17-Jul-1996
    // 02:44:25 -0700" becomes "17 Jul 1996 02:44:25 -0700". Without a blank, `blank` is npos and
    // min() limits the loop to the text.
    for (std::size_t i = 0; i < std::min(blank, date.size()); ++i)
        if (date[i] == '-')
            date[i] = ' ';
    return date.empty() ? 0 : ParseMailDate(date);
}

std::string ImapIdCommand() {
#ifndef VOSTREL_VERSION
// The value must be a string literal, because it is joined to its neighbours at compile time.
#define VOSTREL_VERSION "0"
#endif
    return "ID (\"name\" \"Vostrel\" \"version\" \"" VOSTREL_VERSION "\")";
}

std::string MakeUidSet(std::vector<std::uint32_t> uids) {
    // Sorting first brings duplicates together for unique() and makes neighbouring numbers
    // adjacent for the run search. An empty input gives an empty set, which IsUidSet refuses.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        // Extends the run from `i` to the last consecutive UID `j`. For 5, 3, 4, 9, 4 the sorted
        // list is 3, 4, 5, 9 and the result "3:5,9".
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (!set.empty())
            set += ',';
        set += std::to_string(uids[i]);
        if (j > i)
            set += ':' + std::to_string(uids[j]);
        i = j + 1;
    }
    return set;
}

bool IsUidSet(std::string_view set) {
    // This tests characters, not structure: ",:" passes here, while "1:*" does not.
    return !set.empty() && set.find_first_not_of("0123456789,:") == std::string_view::npos;
}

bool ReadUidSet(std::string_view set, std::vector<std::uint32_t>& uids, std::size_t limit) {
    uids.clear();
    if (!IsUidSet(set))
        return false;
    const auto number = [](std::string_view text, std::uint64_t& v) {
        v = 0;
        // Ten characters are enough for the largest 32-bit UID and keep the sum far below the
        // 64-bit limit until the range test.
        if (text.empty() || text.size() > 10)
            return false;
        for (const char c : text)
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        return v > 0 && v <= 0xFFFFFFFFULL;
    };
    std::size_t start = 0;
    // `<=` gives a trailing comma its empty last item: for "5," `start` reaches 2, the size, and
    // number() refuses the empty text.
    while (start <= set.size()) {
        const std::size_t comma = std::min(set.find(',', start), set.size());
        const std::string_view item = set.substr(start, comma - start);
        const std::size_t colon = item.find(':');
        std::uint64_t first = 0, last = 0;
        if (!number(item.substr(0, colon), first) ||
            !number(colon == std::string_view::npos ? item : item.substr(colon + 1), last))
            return false;
        // IMAP lets a range be written in either order, so "5:3" names the same UIDs as "3:5".
        if (first > last)
            std::swap(first, last);
        // The range holds last - first + 1 UIDs, so `>=` refuses one that does not fit, before
        // anything is added. With limit 10 and 8 UIDs read, "1:2" fits (1 < 2) and "1:3" does not.
        // UIDs of earlier items stay in `uids` on failure.
        if (last - first >= limit - uids.size() || uids.size() >= limit)
            return false;
        // The 64-bit counter lets the loop end when `last` is 0xFFFFFFFF.
        for (std::uint64_t v = first; v <= last; ++v)
            uids.push_back(static_cast<std::uint32_t>(v));
        start = comma + 1;
    }
    return true;
}

// PEEK keeps the fetch from marking the messages as seen. The server answers with the name
// BODY[HEADER], which is the key ReadFetchItems compares.
std::string HeaderFetchCommand(const std::string& uidSet) {
    // INTERNALDATE dates a mail that carries no Date field of its own.
    return "UID FETCH " + uidSet + " (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])";
}

std::vector<TFetchedHeader> ParseHeaderFetch(const TLines& fullResult) {
    std::vector<TFetchedHeader> out;
    for (std::size_t i = 0; i < fullResult.size(); ++i) {
        if (!IsFetchEntry(fullResult[i]))
            continue;
        // The entry's text with each literal replaced by a mark, and the line parts after them.
        std::string text = fullResult[i];
        // These views point into `fullResult`, which must stay unchanged until ReadFetchItems has
        // copied the header.
        std::vector<std::string_view> literals;
        std::size_t brace = 0;
        // The text after a literal may announce another one, hence the loop. "* 3 FETCH (UID 7
        // BODY[HEADER] {20}", the header and ")" become one text ending in the mark, "0" and ")".
        // A UID sent after the header is thus found as well.
        while (LiteralAnnounced(text, brace) && i + 1 < fullResult.size()) {
            text.resize(brace);
            text += LiteralMark + std::to_string(literals.size());
            literals.push_back(fullResult[++i]);
            if (i + 1 < fullResult.size() && fullResult[i + 1].compare(0, 2, "* ") != 0)
                text += fullResult[++i];
        }
        TFetchedHeader item = ReadFetchItems(text, literals);
        if (item.uid != 0)
            out.push_back(std::move(item));
    }
    return out;
}

bool FetchSizesAndHeaders(TImapClient& client, const std::string& uidSet, std::vector<TFetchedHeader>& out) {
    out.clear();
    if (!IsUidSet(uidSet))
        return false;
    // The response is parsed whatever the status, so `out` can hold entries although the result is
    // false.
    const bool ok = client.Command(HeaderFetchCommand(uidSet)) == "OK";
    out = ParseHeaderFetch(client.FullResult);
    return ok;
}

std::int64_t ParseStatusItem(const TLines& fullResult, std::string_view item) {
    const std::string want = UpperAscii(item);
    for (const auto& entry : JoinLiterals(fullResult)) {
        if (!StartsWithNoCase(entry, "* STATUS "))
            continue;
        const std::size_t open = entry.rfind('(');
        if (open == std::string::npos)
            continue;
        const std::size_t close = entry.find(')', open);
        const auto words = SplitWords(std::string_view(entry).substr(open + 1, close - open - 1));
        // Names and values alternate, so stepping by two keeps a value from being compared as a
        // name.
        for (std::size_t k = 0; k + 1 < words.size(); k += 2)
            if (UpperAscii(words[k]) == want)
                return ToInt64(words[k + 1], -1);
    }
    return -1;
}

std::string UidCopyCommand(const std::string& uidSet, const std::string& mailbox) {
    return "UID COPY " + uidSet + " " + QuoteImapString(mailbox);
}

// Needs a server with the MOVE extension.
std::string UidMoveCommand(const std::string& uidSet, const std::string& mailbox) {
    return "UID MOVE " + uidSet + " " + QuoteImapString(mailbox);
}

// SILENT asks the server not to report the changed flags back.
std::string UidStoreDeletedCommand(const std::string& uidSet) {
    return "UID STORE " + uidSet + " +FLAGS.SILENT (\\Deleted)";
}

std::string UidStoreUndeletedCommand(const std::string& uidSet) {
    return "UID STORE " + uidSet + " -FLAGS.SILENT (\\Deleted)";
}

// Removes only those messages of the set that carry \Deleted, so UidStoreDeletedCommand has to
// come first.
std::string UidExpungeCommand(const std::string& uidSet) {
    return "UID EXPUNGE " + uidSet;
}

} // namespace vr
