#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "../store/storefixture.h"
#include "base/worker.h"
#include "fakeserver.h"
#include "mail/maildate.h"
#include "mail/mailinfo.h"
#include "server/imapjobs.h"
#include "server/imapthread.h"
#include "server/srvmailbox.h"

namespace vr {

using test::TFakeConnection;
using test::TFakeServer;

namespace {

std::string TagOf(const std::string& line) {
    return line.substr(0, line.find(' '));
}

struct TReply {
    std::string untagged;
    std::string status = "OK done";
};

// Greets, answers CAPABILITY with `caps` and LOGIN with OK, then each further command with the next of
// `replies` (OK once they run out), until the client closes.
TFakeServer::TScript ImapScript(const std::string& caps, std::vector<TReply> replies) {
    return [caps, replies](TFakeConnection& c) {
        c.Send("* OK hi\r\n");
        for (std::size_t i = 0;; ++i) {
            const std::string line = c.ReadLine();
            if (line.empty())
                return;
            TReply r = i == 0                             ? TReply{"* CAPABILITY IMAP4rev1 " + caps + "\r\n"}
                       : i >= 2 && i - 2 < replies.size() ? replies[i - 2]
                                                          : TReply{};
            c.Send(r.untagged + TagOf(line) + " " + r.status + "\r\n");
        }
    };
}

// The commands the client sent after its login, without their tags.
TLines AfterLogin(const TLines& received) {
    TLines out;
    for (std::size_t i = 2; i < received.size(); ++i)
        out.push_back(received[i].substr(received[i].find(' ') + 1));
    return out;
}

class ImapJobs : public test::StoreTest {
protected:
    TLoopDispatcher ui; // the test's thread is the user-interface thread: reports run at once
    TLines log;
    int refreshCount = 0;
    TImapJob::TLogHandler onLog = [this](const std::string& line) { log.push_back(line); };

    void Login(TImapClient& client, const TFakeServer& server) {
        client.TargetHost = "127.0.0.1";
        client.TargetPort = server.PortText();
        ASSERT_TRUE(client.Login());
    }

    TMailFolderCacheData SavedFolder(const std::string& name, int type, std::int64_t uidValidity) {
        TMailFolderCacheData f;
        f.maccount = "me@example.org";
        f.servertype = ServerTypeGmail;
        f.foldernameimap = name;
        f.foldernameutf8 = name;
        f.foldertype = type;
        f.uidvalidity = uidValidity;
        f.Save(*db);
        return f;
    }
    void AddCached(const TMailFolderCacheData& f, std::uint32_t uid, const std::string& subject) {
        db->InsertRow("listcache", TDbRow()
                                       .SetInt("folderid", f.id)
                                       .SetText("folderguid", f.folderguid)
                                       .SetInt("uid", uid)
                                       .SetText("subject", subject)
                                       .SetInt("messtype", MessTypePlain));
    }
};

std::string Literal(const std::string& text) {
    return "{" + std::to_string(text.size()) + "}\r\n" + text;
}

// The FETCH answers of the UIDs first..last, each with a small header.
std::string HeaderItems(std::size_t first, std::size_t last) {
    std::string out;
    for (std::size_t uid = first; uid <= last; ++uid) {
        const std::string n = std::to_string(uid);
        out += "* " + n + " FETCH (UID " + n + " RFC822.SIZE 10 BODY[HEADER] " +
               Literal("Subject: mail " + n + "\r\n\r\n") + ")\r\n";
    }
    return out;
}

} // namespace

// The folders come in the program's order, not the server's: INBOX (listed last here, as some servers
// do after a new login) first, then the special-use folders, then the rest by name. The \Noselect
// "[Gmail]" gets no STATUS and no row.
TEST_F(ImapJobs, GetFoldersReadsGmailsXlist) {
    TFakeServer server(
        ImapScript("XLIST", {{"* XLIST (\\HasNoChildren) \"/\" \"Zeta\"\r\n"
                              "* XLIST (\\HasChildren \\Noselect) \"/\" \"[Gmail]\"\r\n"
                              "* XLIST (\\AllMail \\HasNoChildren) \"/\" \"[Gmail]/All Mail\"\r\n"
                              "* XLIST (\\HasNoChildren \\Inbox \\Trash) \"/\" \"[Gmail]/Bin\"\r\n"
                              "* XLIST (\\HasNoChildren \\sent) \"/\" \"[Gmail]/Sent Mail\"\r\n"
                              "* XLIST (\\HasNoChildren \\junk) \"/\" Spam\r\n"
                              "* XLIST (\\HasNoChildren) \"/\" \"&U,BTFw-\"\r\n"
                              "* XLIST (\\HasNoChildren \\Inbox) \"/\" \"Inbox\"\r\n"},
                             {"* STATUS \"INBOX\" (UIDVALIDITY 11)\r\n"},
                             {"* STATUS \"[Gmail]/Bin\" (MESSAGES 3)\r\n"},
                             {"* STATUS \"[Gmail]/Sent Mail\" (UIDVALIDITY 0)\r\n"},
                             {"* STATUS \"[Gmail]/Sent Mail\" (UIDVALIDITY 14)\r\n"},
                             {"* STATUS Spam (UIDVALIDITY 15)\r\n"},
                             {"* STATUS \"[Gmail]/All Mail\" (UIDVALIDITY 4294967295)\r\n"},
                             {"* STATUS \"Zeta\" (UIDVALIDITY 17)\r\n"},
                             {"* STATUS \"&U,BTFw-\" (UIDVALIDITY 16)\r\n"}}));
    TImapClient client;
    Login(client, server);
    TGetFolders job(ui, app, onLog);
    job.SetImap(client);
    job.Execute();
    client.Sock.CloseSocket();

    struct TWant {
        const char* name;
        const char* display;
        int type;
        std::int64_t uidValidity;
    };
    const TWant want[] = {{"Inbox", "Inbox", FolderTypeInbox, 11},
                          {"[Gmail]/Bin", "[Gmail]/Bin", FolderTypeTrash, NoUidValidity},
                          {"[Gmail]/Sent Mail", "[Gmail]/Sent Mail", FolderTypeSent, 14},
                          {"Spam", "Spam", FolderTypeSpam, 15},
                          {"[Gmail]/All Mail", "[Gmail]/All Mail", FolderTypeAllMail, 4294967295},
                          {"Zeta", "Zeta", FolderTypeNormal, 17},
                          {"&U,BTFw-", "台北", FolderTypeNormal, 16}};
    ASSERT_TRUE(job.Complete);
    ASSERT_EQ(job.Folders.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& f = job.Folders[i];
        EXPECT_EQ(f.foldernameimap, want[i].name);
        EXPECT_EQ(f.foldernameutf8, want[i].display);
        EXPECT_EQ(f.foldertype, want[i].type) << want[i].name;
        EXPECT_EQ(f.uidvalidity, want[i].uidValidity) << want[i].name;
        EXPECT_EQ(f.folderseq, static_cast<int>(i + 1));
    }
    EXPECT_EQ(
        AfterLogin(server.Received()),
        (TLines{"XLIST \"\" \"*\"", "STATUS \"INBOX\" (UIDVALIDITY)", "STATUS \"[Gmail]/Bin\" (UIDVALIDITY)",
                "STATUS \"[Gmail]/Sent Mail\" (UIDVALIDITY)", "STATUS \"[Gmail]/Sent Mail\" (UIDVALIDITY)",
                "STATUS \"Spam\" (UIDVALIDITY)", "STATUS \"[Gmail]/All Mail\" (UIDVALIDITY)",
                "STATUS \"Zeta\" (UIDVALIDITY)", "STATUS \"&U,BTFw-\" (UIDVALIDITY)"}));
    EXPECT_EQ(log.back(), "台北:   16");

    // Saved for the account and found by display name.
    StoreFolders(*db, "me@example.org", job);
    TMailFolderCacheData found;
    ASSERT_TRUE(FindCachedFolder(*db, "me@example.org", "台北", found));
    EXPECT_EQ(found.foldernameselect, "&U,BTFw-");
    EXPECT_EQ(CachedFolders(*db, "me@example.org").size(), std::size(want));
}

TEST_F(ImapJobs, ListWithoutXlistAsksForSpecialUseFlagsWhereOffered) {
    for (const std::string caps : {"SPECIAL-USE", ""}) {
        TFakeServer server(ImapScript(caps, {{"* LIST (\\HasNoChildren) \"/\" INBOX\r\n"},
                                             {"* STATUS \"INBOX\" (UIDVALIDITY 9)\r\n"}}));
        TImapClient client;
        Login(client, server);
        TGetFolders job(ui, app, onLog);
        job.SetImap(client);
        job.Execute();
        client.Sock.CloseSocket();
        ASSERT_EQ(job.Folders.size(), 1u);
        EXPECT_EQ(job.Folders[0].foldertype, FolderTypeInbox);
        EXPECT_EQ(AfterLogin(server.Received()).front(),
                  caps.empty() ? "LIST \"\" \"*\"" : "LIST \"\" \"*\" RETURN (SPECIAL-USE)");
    }
}

TEST_F(ImapJobs, OnlyACompleteListingRemovesCachedFolders) {
    SavedFolder("Old", FolderTypeNormal, 77);
    TGetFolders job(ui, app, onLog);
    TMailFolderCacheData inbox;
    inbox.foldernameimap = inbox.foldernameutf8 = "INBOX";
    inbox.foldertype = FolderTypeInbox;
    inbox.uidvalidity = 5;
    job.Folders.push_back(inbox);
    job.Complete = false; // the listing failed or was cancelled halfway
    StoreFolders(*db, "me@example.org", job);
    EXPECT_EQ(CachedFolders(*db, "me@example.org").size(), 2u);
    job.Complete = true;
    StoreFolders(*db, "me@example.org", job);
    ASSERT_EQ(CachedFolders(*db, "me@example.org").size(), 1u);
    EXPECT_EQ(CachedFolders(*db, "me@example.org")[0].foldernameimap, "INBOX");
}

TEST_F(ImapJobs, FolderListFetchesOnlyNewUidsRecognisesOurMailsAndReconciles) {
    TMailInfo info;
    info.BatchId = 42;
    info.PackType = 1;
    info.ZipType = 1;
    info.MailCount = 2;
    info.MailSeq = 1;
    info.PreLen = 6;
    info.MailAttachSize = 1000;
    info.BatchSrcSize = 5000;
    info.BatchAttachSize = 2000;
    const std::string B = "{0B1C2D3E-0000-4000-8000-00000000000B}",
                      M5 = "{0B1C2D3E-0000-4000-8000-0000000000A5}";
    const std::string own = "From: a@x.org\r\nTo: b@y.org, c@y.org\r\nSubject: [1/2]files\r\n"
                            "Date: Tue, 15 Dec 2026 05:00:00 +0000\r\nMessage-ID: <m5@x.org>\r\n"
                            "VOSTRELID1: " +
                            B + "\r\nVOSTRELID2: " + M5 + "\r\nDIVADOVOVUZ: " + BuildInfoText(info) +
                            "\r\n\r\n";
    const std::string unreadable =
        "From: a@x.org\r\nSubject: odd\r\nVOSTRELID1: {C}\r\nDIVADOVOVUZ: ???\r\n\r\n";
    const std::string plain = "From: z@x.org\r\nSubject: hello\r\n\r\n";
    // Our fields in full, but a mail GUID that would leave the batch folder as a file name.
    const std::string unsafe = "From: a@x.org\r\nSubject: [1/2]files\r\nVOSTRELID1: " + B +
                               "\r\nVOSTRELID2: ../../x\r\nDIVADOVOVUZ: " + BuildInfoText(info) + "\r\n\r\n";
    for (const bool noopWorks : {true, false}) {
        SCOPED_TRACE(noopWorks);
        db->ExecuteDirect("delete from listcache");
        const auto folder = SavedFolder("INBOX", FolderTypeInbox, 3);
        for (std::uint32_t uid = 1; uid <= 4; ++uid)
            AddCached(folder, uid, "cached " + std::to_string(uid));
        TFakeServer server(
            ImapScript("", {{"* 6 EXISTS\r\n* OK [UIDVALIDITY 3] UIDs valid\r\n"},
                            {"* SEARCH 1 2 3 5 6 7 8\r\n"},
                            {"* 4 FETCH (UID 5 RFC822.SIZE 3000 BODY[HEADER] " + Literal(own) + ")\r\n" +
                             "* 5 FETCH (UID 6 RFC822.SIZE 20 BODY[HEADER] " + Literal(unreadable) + ")\r\n" +
                             // No Date field: the server's INTERNALDATE dates it.
                             "* 6 FETCH (UID 7 RFC822.SIZE 10 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
                             "BODY[HEADER] " +
                             Literal(plain) + ")\r\n" + "* 7 FETCH (UID 8 RFC822.SIZE 10 BODY[HEADER] " +
                             Literal(unsafe) + ")\r\n"},
                            {"", noopWorks ? "OK done" : "NO busy"}}));
        TImapClient client;
        Login(client, server);
        TFolderList job(ui, app, onLog, folder);
        refreshCount = 0;
        job.OnRefresh = [this](TFolderList&) { ++refreshCount; };
        job.SetImap(client);
        job.Execute();
        client.Sock.CloseSocket();

        EXPECT_EQ(AfterLogin(server.Received()),
                  (TLines{"SELECT \"INBOX\"", "UID SEARCH ALL", HeaderFetchCommand("5:8"), "NOOP"}));
        EXPECT_TRUE(job.Listed);
        EXPECT_EQ(job.NewCount, 4);
        EXPECT_EQ(job.DeletedCount, noopWorks ? 1 : 0);
        EXPECT_EQ(Count("listcache", "uid = 4"), noopWorks ? 0 : 1);
        // The sixth UID of the server's list (index 5) and the end ask for a refresh, and so does a deletion.
        EXPECT_EQ(refreshCount, noopWorks ? 3 : 2);
        EXPECT_NE(std::find(log.begin(), log.end(), "4 新增"), log.end());

        std::vector<TCacheMailInfo> mails;
        LoadCachedBatchMails(*db, folder.id, B, 42, mails);
        ASSERT_EQ(mails.size(), 1u);
        const auto& m = mails[0];
        EXPECT_EQ(m.messtype, MessTypeOwn);
        EXPECT_EQ(m.uid, 5u);
        EXPECT_EQ(m.messsize, 3000);
        EXPECT_EQ(m.mailguid, M5);
        EXPECT_EQ(m.msgid, "m5@x.org");
        EXPECT_EQ(m.sendto, "b@y.org,c@y.org");
        EXPECT_EQ(m.subject, "[1/2]files");
        EXPECT_EQ((std::vector<std::int64_t>{m.packtype, m.ziptype, m.mailcount, m.mailseq, m.prelen,
                                             m.bssize, m.basize, m.masize}),
                  (std::vector<std::int64_t>{1, 1, 2, 1, 6, 5000, 2000, 1000}));
        EXPECT_EQ(Int("select messtype from listcache where uid = 6 and batchguid = '{C}'"), MessTypePlain);
        EXPECT_EQ(Int("select messtype from listcache where uid = 7 and batchguid is null"), MessTypePlain);
        EXPECT_EQ(Int("select messtype from listcache where uid = 8"), MessTypePlain);
        EXPECT_EQ(Int("select cast(round(messdate * 1440) as integer) from listcache where uid = 7"),
                  std::lround(ParseMailDate("Wed, 17 Jul 1996 02:44:25 -0700") * 1440));
        const auto batches = ServerBatches(*db, folder.id);
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(batches[0].present, 1);
        EXPECT_FALSE(batches[0].Complete());
        EXPECT_EQ(BatchUidSet(*db, folder.id, 42, B), "5");
    }
}

// More new mails than one command asks for: the commands are in flight together, each answer is matched
// by its tag, and a chunk the server refuses ends the listing with the rows before it saved and the
// session still in step.
// Copies of a mail are counted by its Message-ID where it carries ours; a mail of an older sender,
// which the server gave an id of its own for each copy, is counted by its mail GUID.
TEST_F(ImapJobs, TheListingCountsCopiesOfAMailByItsMessageId) {
    const std::string B = "{0B1C2D3E-0000-4000-8000-00000000000B}";
    const auto header = [&](int seq, const std::string& messageId) {
        TMailInfo info;
        info.BatchId = 42;
        info.PackType = info.ZipType = 1;
        info.MailCount = 3;
        info.MailSeq = seq;
        const std::string guid = "{0B1C2D3E-0000-4000-8000-0000000000A" + std::to_string(seq) + "}";
        return "From: a@x.org\r\nSubject: [" + std::to_string(seq) + "/3]files\r\nMessage-ID: <" +
               (messageId.empty() ? MessageIdOfMail(guid) : messageId) + ">\r\nVOSTRELID1: " + B +
               "\r\nVOSTRELID2: " + guid + "\r\nDIVADOVOVUZ: " + BuildInfoText(info) + "\r\n\r\n";
    };
    // Mail 1 three times under our id; mail 2 twice, each copy under an id the server made.
    const std::vector<std::string> headers = {header(1, ""), header(1, ""), header(2, "p1@server"),
                                              header(2, "p2@server"), header(1, "")};
    std::string items;
    for (std::size_t i = 0; i < headers.size(); ++i)
        items += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(i + 1) +
                 " RFC822.SIZE 10 BODY[HEADER] " + Literal(headers[i]) + ")\r\n";
    const auto folder = SavedFolder("INBOX", FolderTypeInbox, 3);
    TFakeServer server(ImapScript(
        "", {{"* 5 EXISTS\r\n* OK [UIDVALIDITY 3] UIDs valid\r\n"}, {"* SEARCH 1 2 3 4 5\r\n"}, {items}}));
    TImapClient client;
    Login(client, server);
    TFolderList job(ui, app, onLog, folder);
    job.SetImap(client);
    job.Execute();
    client.Sock.CloseSocket();
    const auto batches = ServerBatches(*db, folder.id);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].present, 2);
    EXPECT_EQ(batches[0].copies, 3);
    EXPECT_FALSE(batches[0].Complete());
}

TEST(ImapJobChunks, ChunksShrinkTowardsTheEnd) {
    for (const std::size_t total : {1, 49, 50, 51, 503, 5000, 100000}) {
        SCOPED_TRACE(total);
        std::size_t left = total, commands = 0, last = 0;
        while (left > 0) {
            last = TFolderList::ChunkSize(left);
            ASSERT_GT(last, 0u);
            ASSERT_LE(last, std::min(left, TFolderList::FetchChunk));
            left -= last;
            ++commands;
        }
        EXPECT_LE(last, TFolderList::FetchTail);
        EXPECT_LE(commands, total / TFolderList::FetchChunk + 16);
    }
}

TEST_F(ImapJobs, NewHeadersAreAskedForInChunksInFlightTogether) {
    // Two chunks: a first one as large as it gets at this size, and a short last one.
    const std::size_t chunk = TFolderList::FetchTail, total = chunk + 3;
    ASSERT_EQ(TFolderList::ChunkSize(total), chunk);
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        db->ExecuteDirect("delete from listcache");
        const auto folder = SavedFolder("INBOX", FolderTypeInbox, 3);
        TFakeServer server([&](TFakeConnection& c) {
            c.Send("* OK hi\r\n");
            const auto answer = [&](const std::string& untagged) {
                c.Send(untagged + TagOf(c.ReadLine()) + " OK done\r\n");
            };
            answer("* CAPABILITY IMAP4rev1\r\n");
            answer("");
            answer("* " + std::to_string(total) + " EXISTS\r\n");
            std::string search = "* SEARCH";
            for (std::size_t uid = 1; uid <= total; ++uid) {
                search += ' ';
                search += std::to_string(uid);
            }
            answer(search + "\r\n");
            // Both arrive before the first is answered, and the second is answered first.
            const std::string first = c.ReadLine(), second = c.ReadLine();
            c.Send(refused ? TagOf(second) + " NO [UNAVAILABLE] busy\r\n"
                           : HeaderItems(chunk + 1, total) + TagOf(second) + " OK done\r\n");
            c.Send(HeaderItems(1, chunk) + TagOf(first) + " OK done\r\n");
            answer("");
        });
        TImapClient client;
        Login(client, server);
        TFolderList job(ui, app, onLog, folder);
        job.SetImap(client);
        job.Execute();
        client.Sock.CloseSocket();

        EXPECT_EQ(
            AfterLogin(server.Received()),
            (TLines{"SELECT \"INBOX\"", "UID SEARCH ALL", HeaderFetchCommand("1:" + std::to_string(chunk)),
                    HeaderFetchCommand(std::to_string(chunk + 1) + ":" + std::to_string(total)), "NOOP"}));
        const std::size_t saved = refused ? chunk : total;
        EXPECT_EQ(job.Listed, !refused);
        EXPECT_EQ(job.NewCount, static_cast<int>(saved));
        EXPECT_EQ(Count("listcache", "subject = 'mail ' || uid"), static_cast<int>(saved));
        EXPECT_NE(std::find(log.begin(), log.end(), std::to_string(saved) + " 新增"), log.end());
        // Nothing was cached, so nothing can have gone: no second look into the cache is needed.
        EXPECT_NE(std::find(log.begin(), log.end(), "0 删除"), log.end());
        EXPECT_EQ(std::find(log.begin(), log.end(), "S6 NO [UNAVAILABLE] busy") != log.end(), refused);
    }
}

// The cached UIDs are of the UIDVALIDITY they were read under. A SELECT with another value (the folder
// was made again) drops them and reads the whole list afresh; a folder read afresh elsewhere while this
// listing runs gets none of its rows.
TEST_F(ImapJobs, AListingUnderAnotherUidValidityReadsTheFolderAfresh) {
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere);
        db->ExecuteDirect("delete from listcache");
        db->ExecuteDirect("delete from foldercache");
        const auto folder = SavedFolder("INBOX", FolderTypeInbox, 3);
        for (std::uint32_t uid = 1; uid <= 4; ++uid)
            AddCached(folder, uid, "old " + std::to_string(uid));
        const std::int64_t selected = elsewhere ? 3 : 4;
        TFakeServer server([&](TFakeConnection& c) {
            c.Send("* OK hi\r\n");
            const auto answer = [&](const std::string& untagged) {
                c.Send(untagged + TagOf(c.ReadLine()) + " OK done\r\n");
            };
            answer("* CAPABILITY IMAP4rev1\r\n");
            answer("");
            answer("* 2 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(selected) + "] ok\r\n");
            answer(elsewhere ? "* SEARCH 5 6\r\n" : "* SEARCH 1 2\r\n");
            const std::string fetch = c.ReadLine();
            if (elsewhere) {
                // Another process finds the folder changed and reads it afresh meanwhile.
                auto other = folder;
                AdoptUidValidity(*db, other, 5);
            }
            c.Send((elsewhere ? HeaderItems(5, 6) : HeaderItems(1, 2)) + TagOf(fetch) + " OK done\r\n");
            answer("");
        });
        TImapClient client;
        Login(client, server);
        TFolderList job(ui, app, onLog, folder);
        job.SetImap(client);
        job.Execute();
        client.Sock.CloseSocket();
        EXPECT_EQ(AfterLogin(server.Received())[2], HeaderFetchCommand(elsewhere ? "5:6" : "1:2"));
        TMailFolderCacheData now;
        ASSERT_TRUE(now.Load(*db, folder.id));
        EXPECT_NE(now.folderguid, folder.folderguid);
        EXPECT_EQ(now.uidvalidity, elsewhere ? 5 : 4);
        EXPECT_EQ(job.Listed, !elsewhere);
        EXPECT_EQ(Count("listcache"), elsewhere ? 0 : 2);
        EXPECT_EQ(Count("listcache", "subject like 'old%'"), 0);
    }
}

TEST_F(ImapJobs, AFailedSelectOrSearchReconcilesNothing) {
    // SELECT and SEARCH go out together; when either fails both answers are read, so the next command
    // of the session gets its own answer.
    struct Case {
        const char* name;
        std::vector<TReply> replies;
        std::string logged;
    };
    const Case cases[] = {
        {"select fails", {{"", "NO no such folder"}, {"", "BAD no folder selected"}}, "S3 NO no such folder"},
        {"search fails", {{"* OK [UIDVALIDITY 3] ok\r\n"}, {"", "NO search failed"}}, "S4 NO search failed"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        db->ExecuteDirect("delete from listcache");
        const auto folder = SavedFolder("INBOX", FolderTypeInbox, 3);
        AddCached(folder, 1, "kept");
        std::vector<TReply> replies = k.replies;
        replies.push_back({"", "OK still in step"});
        TFakeServer server(ImapScript("", replies));
        TImapClient client;
        Login(client, server);
        TFolderList job(ui, app, onLog, folder);
        job.SetImap(client);
        log.clear();
        job.Execute();
        EXPECT_FALSE(job.Listed);
        EXPECT_EQ(Count("listcache"), 1);
        EXPECT_NE(std::find_if(log.begin(), log.end(),
                               [&](const std::string& line) { return line.ends_with(k.logged); }),
                  log.end());
        EXPECT_TRUE(client.Noop());
        EXPECT_EQ(client.ResultString, "S5 OK still in step");
        client.Sock.CloseSocket();
        EXPECT_EQ(AfterLogin(server.Received()), (TLines{"SELECT \"INBOX\"", "UID SEARCH ALL", "NOOP"}));
    }
}

// The FETCH answer of the verifying header fetch: each UID with the batch GUID its header carries.
std::string BatchHeaders(const std::vector<std::pair<std::uint32_t, std::string>>& mails) {
    std::string out;
    for (const auto& [uid, guid] : mails) {
        const std::string n = std::to_string(uid);
        out += "* " + n + " FETCH (UID " + n + " RFC822.SIZE 10 BODY[HEADER] " +
               Literal("Subject: x\r\nVOSTRELID1: " + guid + "\r\n\r\n") + ")\r\n";
    }
    return out;
}

TEST_F(ImapJobs, DeletionActsOnlyOnMailsWhoseHeadersNameTheBatch) {
    const std::string G = "{0B1C2D3E-0000-4000-8000-00000000000B}",
                      O = "{0B1C2D3E-0000-4000-8000-00000000000C}";
    struct TCase {
        const char* name;
        const char* caps;
        bool fromTrash;
        bool trashKnown;
        const char* uidSet;
        std::vector<TReply> replies; // after the SELECT
        TLines sent;                 // after the SELECT and the header fetch
        bool deleted;
        TLines leftAlone;
    };
    const std::string moveTo = " \"Bin \\\"x\\\"\"";
    const auto ours = [&](std::vector<std::uint32_t> uids) {
        std::vector<std::pair<std::uint32_t, std::string>> m;
        for (auto u : uids)
            m.emplace_back(u, G);
        return TReply{BatchHeaders(m)};
    };
    const TCase cases[] = {
        {"move",
         "MOVE UIDPLUS",
         false,
         true,
         "5:6,9",
         {ours({5, 6, 9})},
         {"UID MOVE 5:6,9" + moveTo},
         true,
         {}},
        {"copy, uid expunge",
         "UIDPLUS",
         false,
         true,
         "5",
         {ours({5})},
         {"UID COPY 5" + moveTo, "UID STORE 5 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5"},
         true,
         {}},
        {"copy, expunge while no other mail is flagged",
         "",
         false,
         true,
         "5",
         {ours({5}), {"* SEARCH\r\n"}, {}, {}, {"* SEARCH 5\r\n"}},
         {"UID SEARCH DELETED", "UID COPY 5" + moveTo, "UID STORE 5 +FLAGS.SILENT (\\Deleted)",
          "UID SEARCH DELETED", "EXPUNGE"},
         true,
         {}},
        {"no UIDPLUS and a mail the user flagged \\Deleted",
         "",
         false,
         true,
         "5",
         {ours({5}), {"* SEARCH 3\r\n"}},
         {"UID SEARCH DELETED"},
         false,
         {}},
        {"no UIDPLUS and a mail flagged meanwhile",
         "",
         true,
         true,
         "5",
         {ours({5}), {"* SEARCH\r\n"}, {}, {"* SEARCH 3 5\r\n"}},
         {"UID SEARCH DELETED", "UID STORE 5 +FLAGS.SILENT (\\Deleted)", "UID SEARCH DELETED",
          "UID STORE 5 -FLAGS.SILENT (\\Deleted)"},
         false,
         {}},
        {"a mail of another batch and one gone",
         "MOVE UIDPLUS",
         false,
         true,
         "5:7",
         {{BatchHeaders({{5, G}, {6, O}})}},
         {"UID MOVE 5" + moveTo},
         true,
         {"6", "7"}},
        {"none of the batch", "MOVE UIDPLUS", false, true, "6", {{BatchHeaders({{6, O}})}}, {}, false, {"6"}},
        {"failed header fetch", "MOVE UIDPLUS", false, true, "5", {{"", "NO busy"}}, {}, false, {}},
        {"failed copy",
         "UIDPLUS",
         false,
         true,
         "5",
         {ours({5}), {"", "NO [OVERQUOTA] full"}},
         {"UID COPY 5" + moveTo},
         false,
         {}},
        {"from the trash",
         "MOVE UIDPLUS",
         true,
         true,
         "5",
         {ours({5})},
         {"UID STORE 5 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5"},
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db->ExecuteDirect("delete from foldercache");
        // Both folders have UIDVALIDITY 1, as some servers give every folder.
        const auto inbox = SavedFolder("INBOX", FolderTypeInbox, 1);
        const auto trash = SavedFolder("Bin \"x\"", c.trashKnown ? FolderTypeTrash : FolderTypeNormal, 1);
        std::vector<TReply> replies{{"* 9 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n"}};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        TFakeServer server(ImapScript(c.caps, replies));
        TImapClient client;
        Login(client, server);
        TDeleteFolderBatch job(ui, app, onLog, c.fromTrash ? trash : inbox, c.uidSet, G);
        job.SetImap(client);
        job.Execute();
        client.Sock.CloseSocket();
        TLines sent{c.fromTrash ? "SELECT \"Bin \\\"x\\\"\"" : "SELECT \"INBOX\"",
                    HeaderFetchCommand(c.uidSet)};
        sent.insert(sent.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(AfterLogin(server.Received()), sent);
        EXPECT_EQ(job.Deleted, c.deleted);
        EXPECT_EQ(job.LeftAlone, c.leftAlone);
    }
}

// A folder deleted and made again under the same name and UIDVALIDITY (some servers do this): the
// batch's cached UIDs now name other mails. The deletion leaves them alone, and the folder's cached list
// is dropped, so that the next listing reads it afresh instead of showing the batch complete for good.
TEST_F(ImapJobs, CachedUidsProvedToHoldOtherMailsAreReadAfresh) {
    const std::string G = "{0B1C2D3E-0000-4000-8000-00000000000B}",
                      O = "{0B1C2D3E-0000-4000-8000-00000000000C}";
    const auto inbox = SavedFolder("INBOX", FolderTypeInbox, 1);
    SavedFolder("Trash", FolderTypeTrash, 1);
    AddCached(inbox, 5, "old 5");
    AddCached(inbox, 6, "old 6");
    TFakeServer server(ImapScript(
        "MOVE UIDPLUS", {{"* 2 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n"}, {BatchHeaders({{5, O}, {6, O}})}}));
    TImapClient client;
    Login(client, server);
    TDeleteFolderBatch job(ui, app, onLog, inbox, "5:6", G);
    job.SetImap(client);
    job.Execute();
    client.Sock.CloseSocket();
    EXPECT_EQ(AfterLogin(server.Received()), (TLines{"SELECT \"INBOX\"", HeaderFetchCommand("5:6")}));
    EXPECT_FALSE(job.Deleted);
    EXPECT_EQ(job.LeftAlone, (TLines{"5", "6"}));
    EXPECT_TRUE(job.ListForgotten);
    EXPECT_EQ(Count("listcache", "folderid = " + std::to_string(inbox.id)), 0);
    TMailFolderCacheData now;
    ASSERT_TRUE(now.Load(*db, inbox.id));
    EXPECT_NE(now.folderguid, inbox.folderguid);
    EXPECT_EQ(now.uidvalidity, 1);
}

// Nothing is sent to the server when the job cannot know what it would act on.
TEST_F(ImapJobs, DeletionOnAStaleListTouchesNothing) {
    struct TCase {
        const char* name;
        bool trashKnown;
        const char* uidSet;
        const char* select;
        bool relisted; // the cached list was read afresh meanwhile
        std::size_t sent;
    };
    const TCase cases[] = {
        {"no trash", false, "5", "* OK [UIDVALIDITY 1] ok\r\n", false, 0},
        {"not a UID set", true, "5 6)", "* OK [UIDVALIDITY 1] ok\r\n", false, 0},
        {"the folder was made again", true, "5", "* OK [UIDVALIDITY 2] ok\r\n", false, 1},
        {"no UIDVALIDITY", true, "5", "* 9 EXISTS\r\n", false, 1},
        {"the list was read again meanwhile", true, "5", "* OK [UIDVALIDITY 1] ok\r\n", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db->ExecuteDirect("delete from foldercache");
        db->ExecuteDirect("delete from listcache");
        const auto inbox = SavedFolder("INBOX", FolderTypeInbox, 1);
        SavedFolder("Trash", c.trashKnown ? FolderTypeTrash : FolderTypeNormal, 1);
        AddCached(inbox, 5, "cached");
        if (c.relisted) {
            auto again = inbox;
            AdoptUidValidity(*db, again, 9);
            AdoptUidValidity(*db, again, 1);
        }
        TFakeServer server(ImapScript("MOVE UIDPLUS", {{c.select}}));
        TImapClient client;
        Login(client, server);
        TDeleteFolderBatch job(ui, app, onLog, inbox, c.uidSet, "{G}");
        job.SetImap(client);
        job.Execute();
        client.Sock.CloseSocket();
        EXPECT_EQ(AfterLogin(server.Received()).size(), c.sent);
        EXPECT_FALSE(job.Deleted);
        // A folder found changed drops its cached list: the next listing reads it afresh.
        const bool changed = std::string(c.select).find("[UIDVALIDITY 1]") == std::string::npos;
        EXPECT_EQ(Count("listcache"), changed || c.relisted ? 0 : 1);
    }
}

TEST_F(ImapJobs, AnUnreachableServerIsTriedAgainAfterGrowingPauses) {
    int port = 0;
    {
        TFakeServer closed([](TFakeConnection&) {});
        port = closed.Port();
        // Nobody accepts on the port once the fake server is gone.
        TImapClient knock;
        knock.TargetHost = "127.0.0.1";
        knock.TargetPort = closed.PortText();
        knock.Connect();
    }
    setenv("VOSTREL_IMAP_HOST", "127.0.0.1", 1);
    setenv("VOSTREL_IMAP_PORT", std::to_string(port).c_str(), 1);
    TLines statuses;
    const auto start = std::chrono::steady_clock::now();
    {
        TImapThread thread(ui, app);
        thread.Handlers.onStatus = [&](const std::string& s) { statuses.push_back(s); };
        thread.Handlers.onLog = onLog;
        ASSERT_TRUE(thread.Start());
        // Attempts at about 0 s, 1 s and 3 s: within 2.5 s two or three, never a stream of them.
        ui.RunUntil(
            [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2500); });
        EXPECT_GE(thread.FailedAttempts(), 1);
        EXPECT_LE(thread.FailedAttempts(), 3);
        EXPECT_FALSE(thread.LoginFailed());
    } // stopping ends the pause at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(statuses, TLines(statuses.size(), StatusEnded));
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("错误", 0) == 0; }),
        1)
        << "a repeated error is logged once";
    unsetenv("VOSTREL_IMAP_HOST");
    unsetenv("VOSTREL_IMAP_PORT");
}

// Sends one command and keeps its answer's status word ('' when none came).
class TOneCommand : public TImapJob {
public:
    using TImapJob::TImapJob;
    void Execute() override { answer = Imap->Command("CHECK"); }
    std::string answer;
};

// A connection whose reply did not come in its time limit is dropped and a fresh login made, without a
// NOOP into it that would wait out the time limit once more.
TEST_F(ImapJobs, AStalledReplyIsFollowedByAFreshLoginNotANoop) {
    constexpr int limitMs = 3000;
    struct TCase {
        const char* name;
        std::size_t stallAt; // the command of the first connection that is never answered
        TLines answers;      // of the two jobs
    };
    // The first connection's commands: CAPABILITY, LOGIN, CAPABILITY, then the jobs' CHECK.
    const TCase cases[] = {
        {"the first job's command", 3, {"", "OK"}},
        {"the CAPABILITY after the login", 2, {"OK", "OK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::atomic<int> connections{0};
        TLines afterStall; // what the client still sent on the stalled connection
        TFakeServer server(
            [&](TFakeConnection& conn) {
                const bool stalls = connections++ == 0;
                if (!conn.StartTls())
                    return;
                conn.Send("* OK hi\r\n");
                std::size_t i = 0;
                for (std::string line = conn.ReadLine(); !line.empty(); line = conn.ReadLine(), ++i) {
                    if (stalls && i == c.stallAt) {
                        for (std::string more = conn.ReadLine(); !more.empty(); more = conn.ReadLine())
                            afterStall.push_back(more);
                        return;
                    }
                    const bool caps = line.find(" CAPABILITY") != std::string::npos;
                    conn.Send((caps ? "* CAPABILITY IMAP4rev1\r\n" : "") + TagOf(line) + " OK done\r\n");
                }
            },
            2);
        setenv("VOSTREL_IMAP_HOST", "127.0.0.1", 1);
        setenv("VOSTREL_IMAP_PORT", server.PortText().c_str(), 1);
        setenv("VOSTREL_CA_FILE", test::TestCaFile().c_str(), 1);
        TLines answers;
        const auto start = std::chrono::steady_clock::now();
        {
            TImapThread thread(ui, app);
            thread.Handlers.onLog = onLog;
            thread.UserName = "me@example.org";
            thread.Password = "secret";
            thread.ReplyTimeoutMs = limitMs;
            for (int i = 0; i < 2; ++i) {
                auto job = std::make_unique<TOneCommand>(ui, app, onLog);
                job->OnDone = [&](std::unique_ptr<TImapJob> done) {
                    answers.push_back(static_cast<TOneCommand&>(*done).answer);
                };
                thread.AddJob(std::move(job));
            }
            ASSERT_TRUE(thread.Start());
            ui.RunUntil([&] {
                return answers.size() == 2 ||
                       std::chrono::steady_clock::now() - start > std::chrono::seconds(60);
            });
        }
        // One time limit, a retry pause of a second and two logins on loopback; a NOOP into the stalled
        // link would add a whole time limit.
        const auto took = std::chrono::steady_clock::now() - start;
        unsetenv("VOSTREL_IMAP_HOST");
        unsetenv("VOSTREL_IMAP_PORT");
        unsetenv("VOSTREL_CA_FILE");
        server.Received(); // the script has ended: what it recorded can be read
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(connections.load(), 2);
        EXPECT_EQ(afterStall, TLines{}) << "nothing more is asked of a connection whose reply timed out";
        EXPECT_LT(took, std::chrono::milliseconds(2 * limitMs));
        EXPECT_EQ(std::count(log.begin(), log.end(), "已登录" + std::string(LogSep) + "me@example.org"),
                  c.answers[0].empty() ? 2 : 1);
    }
}

} // namespace vr
