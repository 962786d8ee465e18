#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "../store/storefixture.h"
#include "signin/desktopkeyring.h"
#include "store/batchpassword.h"
#include "store/foldermoves.h"
#include "store/mailcore.h"
#include "store/zuncipher.h"

namespace vr::test {

namespace fs = std::filesystem;

namespace {

// The keyring tests need a Secret Service of their own: tests/support/inkeyring.sh runs them in a
// private D-Bus session with a fresh gnome-keyring.
bool InKeyring() {
    return std::getenv("VOSTREL_TEST_KEYRING") != nullptr;
}

// A store with the program folder's vostrel-cli beside it and a file to send.
class BatchPasswordStore : public StoreTest {
protected:
    std::string cli;
    BatchPasswordStore() {
        fs::copy_file(ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
        cli = (dir / "vostrel-cli").string();
        WriteFile(dir / "files" / "a.txt", "alpha");
    }
    // `new` of one file in one mail with the password from the environment, standard error included.
    TRun New(const std::string& password, const std::string& environment = "") {
        setenv("VOSTREL_BATCH_PW", password.c_str(), 1);
        return RunCommand(environment + " " + cli +
                          " new --from Me@Example.org --to you@example.org --subject files --mode one-mail "
                          "--password-env VOSTREL_BATCH_PW " +
                          (dir / "files" / "a.txt").string() + " </dev/null 2>&1");
    }
    std::string Stored(std::int64_t batchId) {
        std::string s = "?";
        GetValueText(*db, "select mactpwd from mailbatch where id = " + std::to_string(batchId), s);
        return s;
    }
    // Every byte of the store's files.
    std::string StoreBytes() {
        std::string all;
        for (const auto& e : fs::directory_iterator(dir.Path() / "db"))
            all += ReadFile(e.path());
        return all;
    }
    // A send batch of `mails` queued mails whose row holds the password as KeepBatchPassword stores it.
    std::int64_t Queued(int type, int mails, const std::string& password) {
        TDbTransaction transaction(*db);
        const std::int64_t id = AddBatch(type, mails);
        std::string notice;
        db->EditRow("mailbatch", id,
                    TDbRow().SetText("mactpwd", KeepBatchPassword(app, "me@example.org", password, notice)));
        for (int seq = 1; seq <= mails; ++seq)
            AddMail(id, type == BatchTypeSend ? FolderOutboxQueue : FolderInboxQueue, seq);
        transaction.Commit();
        EXPECT_EQ(notice, "");
        return id;
    }
    // The queue's record step for one mail of the batch.
    void Record(std::int64_t batchId, int seq, int folder) {
        db->ExecuteDirect("update mailmess set folderid = ? where batchid = ? and mailseq = ?",
                          {std::int64_t{folder}, batchId, std::int64_t{seq}});
        ReleaseDoneBatchPassword(app, batchId);
    }
    std::optional<std::string> InKeyringNow() {
        std::string error;
        return TDesktopKeyring().Find("me@example.org", SecretPassword, error);
    }
};

} // namespace

TEST_F(BatchPasswordStore, KeyringChosenNewKeepsThePasswordThereAndTheStoreOnlyAReference) {
    if (!InKeyring())
        GTEST_SKIP() << "needs tests/support/inkeyring.sh";
    EXPECT_EQ(RunCommand(cli + " account passwords").output, "store\n");
    ASSERT_EQ(RunCommand(cli + " account passwords keyring 2>/dev/null").status, 0);
    EXPECT_EQ(RunCommand(cli + " account passwords").output, "keyring\n");

    const std::string password = "kr-" + NewGuid() + " pässwörd";
    const TRun r = New(password);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find(password), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not available"), std::string::npos) << r.output;
    EXPECT_EQ(Stored(1), "keyring:me@example.org");
    EXPECT_EQ(InKeyringNow().value_or(""), password);
    EXPECT_EQ(StoreBytes().find(password), std::string::npos);
    EXPECT_EQ(StoreBytes().find(EncryptPassword(password, app)), std::string::npos);

    // The send queue's view of the batch: the password as given.
    TMailMess mail;
    ASSERT_TRUE(mail.Load(app, Int("select id from mailmess where batchid = 1")));
    EXPECT_EQ(mail.batch.mactpwd, password);
    EXPECT_EQ(mail.batch.passwordProblem, "");

    // A row of an earlier version, under the cipher, still gives its password.
    const std::int64_t old = AddBatch(BatchTypeSend, 1);
    db->EditRow("mailbatch", old, TDbRow().SetText("mactpwd", EncryptPassword("older secret", app)));
    TMailBatch batch;
    ASSERT_TRUE(batch.Load(app, old));
    EXPECT_EQ(batch.mactpwd, "older secret");

    // A secret the keyring lost: no password, and the words say where it was and what to do.
    TDesktopKeyring().Remove("me@example.org", SecretPassword);
    ASSERT_TRUE(batch.Load(app, 1));
    EXPECT_EQ(batch.mactpwd, "");
    EXPECT_NE(batch.passwordProblem.find("kept in the desktop keyring"), std::string::npos)
        << batch.passwordProblem;
    EXPECT_NE(batch.passwordProblem.find("is queued with the password again"), std::string::npos)
        << batch.passwordProblem;
}

// Two waiting batches of one login share its secret: it goes with the last of them, each row's text
// with its own last mail; a cipher text is blanked with its batch's last mail, a purge drops the secret.
TEST_F(BatchPasswordStore, ThePasswordGoesAfterTheLastMailOnlyWhenNoWaitingBatchSharesIt) {
    if (!InKeyring())
        GTEST_SKIP() << "needs tests/support/inkeyring.sh";
    ASSERT_TRUE(SetPasswordsInKeyring(*db, true));
    const std::int64_t sent = Queued(BatchTypeSend, 2, "shared secret");
    const std::int64_t fetched = Queued(BatchTypeReceive, 1, "shared secret");
    ASSERT_EQ(Stored(sent), "keyring:me@example.org");
    ASSERT_EQ(Stored(fetched), Stored(sent));

    Record(sent, 1, FolderSent);
    EXPECT_EQ(Stored(sent), "keyring:me@example.org"); // one mail still to send
    Record(sent, 2, FolderSent);
    EXPECT_EQ(Stored(sent), "");
    EXPECT_EQ(InKeyringNow().value_or(""), "shared secret"); // the receive batch still waits for it
    Record(fetched, 1, FolderDownloaded);
    EXPECT_EQ(Stored(fetched), "");
    EXPECT_FALSE(InKeyringNow().has_value());

    ASSERT_TRUE(SetPasswordsInKeyring(*db, false));
    const std::int64_t ciphered = Queued(BatchTypeSend, 1, "cipher secret");
    EXPECT_EQ(DecryptPassword(Stored(ciphered), app), "cipher secret");
    Record(ciphered, 1, FolderSent);
    EXPECT_EQ(Stored(ciphered), "");

    // A batch trashed before it was sent, then purged, takes its secret with it.
    ASSERT_TRUE(SetPasswordsInKeyring(*db, true));
    const std::int64_t purged = Queued(BatchTypeSend, 1, "purged secret");
    ASSERT_TRUE(InKeyringNow().has_value());
    MoveBatchToFolder(app, static_cast<std::int32_t>(purged), FolderTrash);
    PurgeBatch(app, purged);
    EXPECT_EQ(Count("mailbatch", "id = " + std::to_string(purged)), 0);
    EXPECT_FALSE(InKeyringNow().has_value());
}

TEST_F(BatchPasswordStore, WithoutASecretServiceNewSaysSoAndKeepsTheCipher) {
    ASSERT_EQ(RunCommand(cli + " account passwords keyring 2>/dev/null").status, 0);
    const TRun r = New("no keyring secret", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("The desktop keyring (Secret Service) is not available"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("kept in the store under the program's cipher instead"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("no keyring secret"), std::string::npos) << r.output;
    EXPECT_FALSE(IsKeyringReference(Stored(1)));
    EXPECT_EQ(DecryptPassword(Stored(1), app), "no keyring secret");
    EXPECT_EQ(RunCommand(cli + " account passwords elsewhere 2>&1").status, 2);
}

} // namespace vr::test
