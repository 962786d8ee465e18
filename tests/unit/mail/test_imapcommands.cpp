/*
 * Checks the text side of IMAP: server answers are parsed from raw lines, and commands are built
 * from UID sets and mailbox names. An answer may be spread over several elements of the raw list,
 * since a literal such as {9} puts its content in the next one. No connection is involved.
 */
#include <gtest/gtest.h>

#include "mail/imapcommands.h"
#include "mail/maildate.h"

namespace vr {

TEST(ImapCommands, FolderListEntriesOfBothDialects) {
    const TLines raw = {
        "* XLIST (\\HasNoChildren \\Inbox) \"/\" \"Inbox\"",
        "* XLIST (\\HasChildren \\Noselect) \"/\" \"[Gmail]\"",
        "* XLIST (\\AllMail \\HasNoChildren) \"/\" \"[Gmail]/All Mail\"",
        "* LIST (\\HasNoChildren) \".\" INBOX",
        "* list (\\trash) NIL \"We\\\"ird\\\\Name\"",
        "* LIST (\\Sent) \"/\" {9}",
        "Sent Mail",
        "",
        "* LIST (\\Junk) \"/\" \"&U,BTFw-\"",
        "* OK not a list line",
        "* LIST (\\Drafts) \"/\" \"unterminated",
    };
    // Seven of the eleven elements give a folder. The {9} entry takes its name from the following
    // element, while the OK line and the name with no closing quote are dropped. Names stay in
    // their encoded form, as "&U,BTFw-" shows.
    const auto folders = ParseFolderList(raw);
    ASSERT_EQ(folders.size(), 7u);
    const TLines names = {"Inbox",         "[Gmail]",   "[Gmail]/All Mail", "INBOX",
                          "We\"ird\\Name", "Sent Mail", "&U,BTFw-"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(folders[i].name, names[i]) << i;
    EXPECT_EQ(folders[2].flags, (TLines{"\\AllMail", "\\HasNoChildren"}));
    EXPECT_TRUE(HasFlag(folders[4], "\\Trash"));
    EXPECT_TRUE(HasFlag(folders[1], "\\NOSELECT"));
    // Flags match without regard to case but only as a whole, so "\All" is not found in
    // "\AllMail".
    EXPECT_FALSE(HasFlag(folders[2], "\\All"));
}

TEST(ImapCommands, UidSetsAreRunsAndOnlyDigitsCommasColonsPass) {
    // The numbers are sorted and the second 3 is dropped, giving 1 2 3 5 7 8 9; neighbours then
    // join into 1:3 and 7:9.
    EXPECT_EQ(MakeUidSet({7, 1, 2, 3, 5, 9, 8, 3}), "1:3,5,7:9");
    EXPECT_EQ(MakeUidSet({4294967295u}), "4294967295");
    EXPECT_EQ(MakeUidSet({}), "");
    for (const char* good : {"1", "1,2", "1:9,12"})
        EXPECT_TRUE(IsUidSet(good)) << good;
    // A set is placed in a command as it is, so a space or line break could change the command or
    // start another.
    for (const char* bad : {"", "1 2", "1,2)", "1\r\nS9 EXPUNGE", "*", "1:*"})
        EXPECT_FALSE(IsUidSet(bad)) << bad;
}

TEST(ImapCommands, HeaderFetchAnswersInAnyItemOrder) {
    // The "{5}" inside the header must be read as header text and not as the announcement of a
    // literal.
    const std::string h1 = "Subject: a\r\nX: {5}\r\n\r\n";
    const std::string h2 = "Subject: b\r\n\r\n";
    const TLines raw = {
        "* 1 FETCH (UID 10 RFC822.SIZE 1200 BODY[HEADER] {" + std::to_string(h1.size()) + "}",
        h1,
        ")",
        "* 2 FETCH (RFC822.SIZE 99 FLAGS (\\Seen) BODY[HEADER] {" + std::to_string(h2.size()) + "}",
        h2,
        " UID 4294967295)",
        "* 3 FETCH (FLAGS (\\Seen))",
        "* 4 FETCH (UID 12 RFC822.SIZE 5 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" BODY[HEADER] \"Subject: "
        "q\")",
        "* 5 fetch (UID 13 RFC822.SIZE 6 BODY[HEADER] \"Subject: r\")",
        // Not a FETCH entry, whatever it says after the word.
        "* OK [ALERT] FETCH (UID 14 RFC822.SIZE 7 BODY[HEADER] \"Subject: s\")",
    };
    const auto items = ParseHeaderFetch(raw);
    // Entry 3 has neither UID nor header and is left out, so items[2] is entry 4.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].uid, 10u);
    EXPECT_EQ(items[0].size, 1200);
    EXPECT_EQ(items[0].header, h1);
    // This UID arrives after the header literal, so parsing must go on behind it.
    EXPECT_EQ(items[1].uid, 4294967295u);
    EXPECT_EQ(items[1].size, 99);
    EXPECT_EQ(items[1].header, h2);
    EXPECT_EQ(items[2].header, "Subject: q");
    EXPECT_EQ(items[2].internalDate, "17-Jul-1996 02:44:25 -0700");
    EXPECT_EQ(items[0].internalDate, "");
    EXPECT_DOUBLE_EQ(ParseInternalDate(items[2].internalDate),
                     ParseMailDate("Wed, 17 Jul 1996 02:44:25 -0700"));
    EXPECT_GT(ParseInternalDate(" 7-Jul-1996 02:44:25 +0000"), 0);
    // Zero stands for a missing date.
    EXPECT_EQ(ParseInternalDate(""), 0);
    EXPECT_EQ(items[3].uid, 13u);
    // BODY.PEEK fetches the header without marking the mail as seen.
    EXPECT_EQ(HeaderFetchCommand("1:3"), "UID FETCH 1:3 (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER])");
}

TEST(ImapCommands, StatusItemIsReadFromTheItemList) {
    EXPECT_EQ(ParseStatusItem({"* STATUS \"INBOX\" (UIDVALIDITY 1800000000)"}, "uidvalidity"), 1800000000);
    // The quoted mailbox name contains the item name, a number and a bracket. It must be skipped
    // as a unit, and -1 reports that the item is absent.
    EXPECT_EQ(ParseStatusItem({"* STATUS \"UIDVALIDITY 5 (x\" (MESSAGES 2)"}, "UIDVALIDITY"), -1);
    EXPECT_EQ(ParseStatusItem({"* STATUS {3}", "a b", " (MESSAGES 2 UIDVALIDITY 7)"}, "UIDVALIDITY"), 7);
    EXPECT_EQ(ParseStatusItem({}, "UIDVALIDITY"), -1);
}

TEST(ImapCommands, DeletionCommandsQuoteTheMailbox) {
    EXPECT_EQ(UidCopyCommand("1:2", "[Gmail]/Trash"), "UID COPY 1:2 \"[Gmail]/Trash\"");
    // A quote and a backslash in the name each get a backslash in front, so the quoted string does
    // not end early.
    EXPECT_EQ(UidMoveCommand("3", "We\"ird\\T"), "UID MOVE 3 \"We\\\"ird\\\\T\"");
    EXPECT_EQ(UidStoreDeletedCommand("3,5"), "UID STORE 3,5 +FLAGS.SILENT (\\Deleted)");
    // Naming the UIDs limits the removal to them; a plain EXPUNGE would remove other mails marked
    // as deleted too.
    EXPECT_EQ(UidExpungeCommand("3,5"), "UID EXPUNGE 3,5");
}

} // namespace vr
