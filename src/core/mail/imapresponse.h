#pragma once
// What an IMAP server answers, read as plain text: pure functions over the lines of one response
// (FullResult, with literals as entries of their own) and its tagged completion, so that each rule can
// be tested with the raw lines a server sends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/textutil.h"

namespace vr {

// The size announced by a line that ends in "{N}"; none when it does not end so or N is not a number.
std::optional<std::uint64_t> LiteralSizeOf(std::string_view line);
// The status word of a completion ("S5 OK done" gives "OK"), upper case; '' when there is none.
std::string StatusWordOf(std::string_view completion);

// Rewrites a response so that a line that announced a literal holds its own text, the literal and the
// line that followed the literal.
TLines JoinLiterals(const TLines& lines);
// The lines of the first literal of a raw response, split at line ends (TextToLines); empty when
// there is none.
void TakeLiteral(const TLines& fullResult, TLines& target);
// An IMAP quoted string: a backslash before every double quote and backslash.
std::string QuoteImapString(const std::string& text);

// The capability words of the "* CAPABILITY " lines of a joined response.
TLines ParseCapabilities(const TLines& joined);

// The capability words a server put in a status line as a response code ("[CAPABILITY ...]"), as in a
// greeting or a login's completion; none when the line carries no such code.
std::optional<TLines> CapabilityCodeOf(std::string_view line);

struct TSelectInfo {
    std::int64_t count = 0;       // EXISTS
    std::int64_t recent = 0;      // RECENT
    std::int64_t uidValidity = 0; // UIDVALIDITY
};
TSelectInfo ParseSelect(const TLines& joined);
// The RFC822.SIZE of the first FETCH line that has one; -1 when there is none.
std::int64_t ParseFetchSize(const TLines& joined);
// The numbers of the "* SEARCH" lines, in order.
TLines ParseSearch(const TLines& joined);

// The index in a raw response of the literal that carries data item `item` (such as "RFC822") of
// message `number`: a UID when `byUid` (the FETCH must name "UID <number>"), else the message sequence
// number. None when the server sent no such data, as for a message expunged meanwhile.
std::optional<std::size_t> FindFetchLiteral(const TLines& fullResult, std::string_view item,
                                            std::int64_t number, bool byUid);

} // namespace vr
