#pragma once
// The folder listing, header listing and deletion steps of the server mailbox: pure builders of the
// command texts, pure parsers of the raw responses (as TImapClient::FullResult holds them, each literal
// one entry after the line that announced it), and thin session calls over TImapClient::Command.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/tdatetime.h"
#include "mail/imapclient.h"

namespace vr {

// One entry of a LIST or XLIST answer.
struct TListedFolder {
    TLines flags;     // as sent ("\HasNoChildren", "\Trash", ...)
    std::string name; // the server's name, quoting undone (still modified UTF-7)
};

// The LIST or XLIST entries of a raw response, in order. The name is an atom, a quoted string (a
// backslash escapes a quote or a backslash) or a literal; entries that cannot be read are skipped.
std::vector<TListedFolder> ParseFolderList(const TLines& fullResult);
// True when the entry carries `flag` (IMAP flags ignore letter case).
bool HasFlag(const TListedFolder& folder, std::string_view flag);

// The folder listing command: XLIST where the server offers it, otherwise LIST, asking for the
// special-use flags where the server offers them.
std::string FolderListCommand(const TImapClient& client);

// The ID command (RFC 2971) with the program's name and version, nothing about the user or the machine:
// some servers (163 Mail) refuse SELECT to a client that has not sent one.
std::string ImapIdCommand();

// A UID set for a command: ascending runs written as "first:last", joined by commas.
std::string MakeUidSet(std::vector<std::uint32_t> uids);
// True when `set` holds only digits, commas and colons (and something): safe to put into a command.
bool IsUidSet(std::string_view set);
// The UIDs of a set of numbers and "first:last" ranges, in order; false for anything else, for a UID
// of 0 or above 32 bits, or when the set names more than `limit` UIDs.
bool ReadUidSet(std::string_view set, std::vector<std::uint32_t>& uids, std::size_t limit = 1000000);

// Size and header of one message, from a UID FETCH of RFC822.SIZE and BODY.PEEK[HEADER].
struct TFetchedHeader {
    std::uint32_t uid = 0;
    std::int64_t size = -1;
    std::string header;       // the header block as sent
    std::string internalDate; // INTERNALDATE as sent ("17-Jul-1996 02:44:25 -0700"); '' when none came
};

// The time an INTERNALDATE names, in local time; 0 when it cannot be read.
TDateTime ParseInternalDate(std::string_view text);

std::string HeaderFetchCommand(const std::string& uidSet);
// The FETCH entries of a raw response that name a UID, in order.
std::vector<TFetchedHeader> ParseHeaderFetch(const TLines& fullResult);
// Sends the header fetch of `uidSet`; true when the server answered OK. `out` gets what came.
bool FetchSizesAndHeaders(TImapClient& client, const std::string& uidSet, std::vector<TFetchedHeader>& out);

// The numbers of a STATUS answer's item (such as UIDVALIDITY), -1 when it is missing. The item list is
// the last parenthesised group of the line, so the mailbox name cannot mislead.
std::int64_t ParseStatusItem(const TLines& fullResult, std::string_view item);

// Deletion steps; `uidSet` must pass IsUidSet and `mailbox` is the real name (quoted here).
std::string UidCopyCommand(const std::string& uidSet, const std::string& mailbox);
std::string UidMoveCommand(const std::string& uidSet, const std::string& mailbox);
std::string UidStoreDeletedCommand(const std::string& uidSet);
std::string UidStoreUndeletedCommand(const std::string& uidSet);
std::string UidExpungeCommand(const std::string& uidSet);

} // namespace vr
