// vostrel-cli server and fetch against a scripted server whose folders all have one UIDVALIDITY, as
// some servers give: every folder keeps its own mails through folders, list, batches, queue, fetch and
// delete, and a mail of another batch or one the user flagged \Deleted is never removed.
#include <gtest/gtest.h>

#include <filesystem>

#include "../store/storefixture.h"
#include "fakeimap.h"
#include "mailboxprobe.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

// The mail has no VOSTRELID1 field, so it belongs to no batch.
std::string PlainMail(const std::string& subject) {
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject +
           "\r\nDate: Tue, 15 Dec 2026 05:00:00 +0000\r\n\r\nbody\r\n";
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The VOSTRELID1 values of the fetched mail files under the program folder.
std::vector<std::string> FetchedBatches(const fs::path& home) {
    std::vector<std::string> out;
    // A recursive_directory_iterator throws on a missing folder, so a run that fetched nothing
    // gives an empty list instead.
    if (!fs::exists(home / "working" / "inbox"))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(home / "working" / "inbox"))
        if (e.path().extension() == ".eml") {
            const std::string text = ReadFile(e.path());
            const std::size_t at = text.find("VOSTRELID1: ");
            // 12 is the length of "VOSTRELID1: " and 38 that of a GUID: 36 characters and two
            // braces. A file without the field adds an empty string, so it fails the comparison
            // rather than going unnoticed.
            out.push_back(at == std::string::npos ? "" : text.substr(at + 12, 38));
        }
    return out;
}

} // namespace

class CliSharedUidValidity : public StoreTest {
protected:
    std::string cli;
    CliSharedUidValidity() {
        // The program keeps its working folder beside its binary. Running a copy in the test's own
        // folder puts the fetched mails where FetchedBatches looks for them.
        fs::copy_file(ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
        cli = (dir / "vostrel-cli").string();
    }
    // The shell gets the settings as variables for this one command. Standard error is joined to
    // the output so that the tests can look for error texts in it, and the empty input keeps a
    // prompt from waiting forever.
    TRun Cli(const TFakeImapServer& server, const std::string& args) {
        return RunCommand("VOSTREL_IMAP_HOST=127.0.0.1 VOSTREL_IMAP_PORT=" + server.PortText() +
                          " VOSTREL_CA_FILE=" + TestCaFile() + " VOSTREL_TEST_PW=pw " + cli + " " + args +
                          " 2>&1 </dev/null");
    }
    TRun Server(const TFakeImapServer& server, const std::string& args) {
        return Cli(server, "server --user me@example.org --password-env VOSTREL_TEST_PW " + args);
    }
};

TEST_F(CliSharedUidValidity, EveryFolderKeepsItsOwnMails) {
    struct TVariant {
        const char* name;
        std::uint32_t uidValidity;
        const char* caps;
    };
    const TVariant variants[] = {{"UIDVALIDITY 1 everywhere, MOVE and UIDPLUS", 1, "MOVE UIDPLUS"},
                                 {"one large UIDVALIDITY, neither MOVE nor UIDPLUS", 1765432100, ""}};
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        // Both variants share one database and one program folder. Rows or mail files left by the
        // first would spoil the counts and the fetched list of the second.
        for (const char* table : {"listcache", "foldercache", "mailmess", "mailbatch"})
            db->ExecuteDirect(std::string("delete from ") + table);
        fs::remove_all(dir / "working");
        const std::string A = NewGuid(), B = NewGuid(), C = NewGuid(), D = NewGuid();
        TFakeImapServer server({{"INBOX", "", v.uidValidity},
                                {"Trash", "\\Trash", v.uidValidity},
                                {"Work", "", v.uidValidity},
                                {"Archive", "", v.uidValidity}},
                               v.caps);
        // UIDs 1 and 2 in every folder but Archive: a cache that mixed folders up would act on others.
        server.Append("INBOX", ListedMailText({"a", A, 1, 2}));
        server.Append("INBOX", ListedMailText({"a", A, 2, 2}));
        // This mail makes the deletion below differ between the variants: it is already flagged,
        // and it is not part of batch A.
        server.Append("INBOX", PlainMail("flagged by the user"), {"\\Deleted"});
        server.Append("Work", ListedMailText({"b", B, 1, 2}));
        server.Append("Work", ListedMailText({"b", B, 2, 2}));
        // Two complete batches of one mail each, so that removing C leaves a neighbour that must
        // survive.
        server.Append("Trash", ListedMailText({"c", C, 1, 1}));
        server.Append("Trash", ListedMailText({"d", D, 1, 1}));

        auto r = Server(server, "folders");
        ASSERT_EQ(r.status, 0) << r.output;
        for (const char* name : {" INBOX\n", " Trash\n", " Work\n", " Archive\n"})
            EXPECT_TRUE(Has(r.output, std::to_string(v.uidValidity) + name)) << r.output;
        // A cache keyed on UIDVALIDITY alone would fold the four folders into one row.
        EXPECT_EQ(Count("foldercache"), 4);

        r = Server(server, "list Work");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(Has(r.output, "[2/2]b")) << r.output;
        // INBOX has a mail under UID 1 as well, so its subject would show up here if the folders'
        // lists were mixed.
        EXPECT_FALSE(Has(r.output, "[1/2]a")) << r.output;
        r = Server(server, "batches INBOX");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(Has(r.output, A + " 2/2 complete")) << r.output;
        EXPECT_FALSE(Has(r.output, B)) << r.output;
        r = Server(server, "batches Trash");
        EXPECT_TRUE(Has(r.output, C + " 1/1 complete") && Has(r.output, D) && !Has(r.output, A)) << r.output;

        r = Server(server, "queue INBOX " + A);
        ASSERT_EQ(r.status, 0) << r.output;
        // The command names no folder or batch: what to fetch comes from the queue filled just
        // before.
        r = Cli(server, "fetch");
        EXPECT_EQ(r.status, 0) << r.output;
        // The same UIDs read from Work would give B, and from Trash C and D. Directory order does
        // not matter, as both values are equal.
        EXPECT_EQ(FetchedBatches(dir.Path()), (std::vector<std::string>{A, A}));
        EXPECT_EQ(Count("mailmess", "folderid = 31"), 2);

        // Taken before the first deletion, because Work holds the same UIDs as the batch deleted
        // from INBOX.
        const auto work = server.Subjects("Work");
        r = Server(server, "delete INBOX " + A);
        const bool uidplus = std::string(v.caps).find("UIDPLUS") != std::string::npos;
        if (uidplus) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(server.Subjects("INBOX"), (std::vector<std::string>{"flagged by the user"}));
            // The moved mails come after the two that were there.
            EXPECT_EQ(server.Subjects("Trash"),
                      (std::vector<std::string>{"[1/1]c", "[1/1]d", "[1/2]a", "[2/2]a"}));
        } else {
            // A plain EXPUNGE would take the user's flagged mail with the batch.
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_TRUE(Has(r.output, "flagged \\Deleted")) << r.output;
            EXPECT_EQ(server.Subjects("INBOX"),
                      (std::vector<std::string>{"[1/2]a", "[2/2]a", "flagged by the user"}));
            // The refusal comes before any copying, so the Trash gains nothing.
            EXPECT_EQ(server.Subjects("Trash"), (std::vector<std::string>{"[1/1]c", "[1/1]d"}));
        }
        // In both outcomes the user's mail is the last in INBOX, and its flag must be neither
        // cleared nor added to.
        EXPECT_EQ(server.Folder("INBOX").mails.back().flags, (std::set<std::string>{"\\Deleted"}));

        // Inside the Trash a batch is removed for good, and only it.
        const auto inbox = server.Subjects("INBOX");
        // This succeeds without UIDPLUS too: EXPUNGE acts on the selected folder only, and no
        // other mail in the Trash is flagged.
        r = Server(server, "delete Trash " + C);
        EXPECT_EQ(r.status, 0) << r.output;
        auto trash = server.Subjects("Trash");
        EXPECT_EQ(std::count(trash.begin(), trash.end(), "[1/1]c"), 0);
        EXPECT_EQ(std::count(trash.begin(), trash.end(), "[1/1]d"), 1);
        // With UIDPLUS the Trash held four mails, c, d and the two of A, and loses one. Without it
        // there were two, and d remains.
        EXPECT_EQ(trash.size(), uidplus ? 3u : 1u);
        EXPECT_EQ(server.Subjects("INBOX"), inbox);
        EXPECT_EQ(server.Subjects("Work"), work);
        // Archive started empty, so a mail here would have been put into the wrong folder.
        EXPECT_EQ(server.Subjects("Archive"), std::vector<std::string>{});
    }
}

} // namespace vr::test
