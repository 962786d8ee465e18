// The server mailbox window against the local Dovecot, driven as a user would (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>

#include "app/statusshape.h"
#include "app/uidispatcher.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "guianswer.h"
#include "mail/imapclient.h"
#include "mail/imapcommands.h"
#include "mail/mailinfo.h"
#include "mailboxprobe.h"
#include "mailserversenv.h"
#include "server/frmsrvmailbox.h"
#include "store/dbaccess.h"
#include "store/listview.h"
#include "store/loggrid.h"
#include "store/newguid.h"
#include "testsupport.h"

namespace vr {

namespace {

// Runs the event loop until `done` holds or the loose limit passes.
bool WaitUntil(const std::function<bool()>& done, int seconds = 120) {
    // The limit runs on the steady clock, so a change of the system time neither cuts the wait
    // short nor stretches it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        // The time is looked at only after `done` has failed, so a condition that comes true on a
        // late pass still counts as met.
        if (std::chrono::steady_clock::now() > until)
            return false;
        // Waiting through QTest keeps the event loop turning. A plain sleep here would hold up the
        // very events that `done` is waiting for.
        QTest::qWait(20);
    }
    return true;
}

// Each test gets its own folder, store and TVRAPP, while the mailbox on the server is shared and
// keeps mails between runs. That is why the tests put a fresh token into their subjects and look
// for their own rows instead of counting all of them. Members are destroyed in reverse order, so
// `app` goes before `dir`.
class ServerMailBoxWindow : public testing::Test {
protected:
    test::TTempDir dir;
    TVRAPP app;

    void SetUp() override {
        // GTEST_FAIL returns from SetUp, and after a fatal failure there googletest does not run
        // the test body.
        if (test::ServerSetting("VOSTREL_IMAP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        for (const char* key :
             {"VOSTREL_IMAP_HOST", "VOSTREL_IMAP_PORT", "VOSTREL_CA_FILE", "VOSTREL_MAIL_DOMAIN"})
            setenv(key, test::ServerSetting(key).c_str(), 1);
        // Path, store and dispatcher are all in place before a test builds a window, because the
        // window is constructed from `app`.
        app.SetProgramPath((dir.Path() / "vostrel").string());
        app.SetConnection(test::MakeStore(dir.Path()));
        app.SetDispatcher(std::make_unique<TUiDispatcher>());
    }

    // A shown window logged in with the test account's user part and `password`.
    std::unique_ptr<TForm_ServerMailBox>
    LogIn(const std::string& password = test::ServerSetting("VOSTREL_TEST_PASSWORD1")) {
        auto w = std::make_unique<TForm_ServerMailBox>(app);
        w->show();
        const std::string user = test::ServerSetting("VOSTREL_TEST_USER1");
        w->Edit_MactUser->setText(QString::fromStdString(user.substr(0, user.find('@'))));
        w->Edit_MActPWD->setText(QString::fromStdString(password));
        // The click only starts the login. Callers have to wait for a row or a log line before
        // they look at results.
        QTest::mouseClick(w->BitBtn_Login, Qt::LeftButton);
        return w;
    }
    // Closes the window the way its cancel button does and waits for the job thread to end.
    static void Close(TForm_ServerMailBox& w) {
        w.close();
        EXPECT_TRUE(WaitUntil([&] { return !w.isVisible(); }));
        // Checked right after the window has disappeared, so the window must have let go of its
        // job thread by the time it hides.
        EXPECT_EQ(w.ImapThread(), nullptr);
    }
    // The first row whose column holds exactly `value`, or -1. Callers wait for >= 0 to see a row
    // arrive and for < 0 to see it go.
    static int RowOf(const TListView& list, const std::string& column, const std::string& value) {
        const TDbResult& rows = list.Model().Rows();
        for (std::size_t i = 0; i < rows.Size(); ++i)
            if (rows.AsText(i, column) == value)
                return static_cast<int>(i);
        return -1;
    }
    static QVariant ProgressColour(const TListView& list, int row) {
        const int column = list.Model().Rows().ColumnIndex("progress");
        return list.Model().data(list.Model().index(row, column), Qt::ForegroundRole);
    }
    static void SelectRow(TListView& list, int row) {
        list.setCurrentIndex(list.Model().index(row, list.Model().Rows().ColumnIndex("subject")));
    }
    std::int32_t Count(const std::string& sql) {
        // No count(*) gives -1, so a query that leaves `n` untouched cannot pass for a count of
        // zero.
        std::int32_t n = -1;
        GetValueInt(*app.Connection(), sql, n);
        return n;
    }
};

TEST_F(ServerMailBoxWindow, LoginShowsTheFoldersAndTheBatchesWithTheirCompletenessThenDownloads) {
    const std::string token = test::Token();
    const std::string complete = NewGuid(), partial = NewGuid();
    {
        // The probe works on user 1, the account LogIn uses. The block ends its life before the
        // window logs in.
        test::TMailbox box(1);
        // The numbers are the mail's place and the batch's size: "whole" gets 1 of 2 and 2 of 2,
        // "half" only 1 of 2 and so stays incomplete.
        box.Append("INBOX", {test::ListedMailText({"whole " + token, complete, 1, 2})});
        box.Append("INBOX", {test::ListedMailText({"whole " + token, complete, 2, 2})});
        box.Append("INBOX", {test::ListedMailText({"half " + token, partial, 1, 2})});
        // Written by hand without any batch fields, so it can show up in the full list but belongs
        // to no batch.
        box.Append("INBOX", {"From: x@vostrel.test\r\nSubject: plain " + token + "\r\n\r\nhi\r\n"});
    }
    auto w = LogIn();
    // The account entry is locked as soon as the click returns, while the login is still under
    // way.
    EXPECT_FALSE(w->Panel_MailAccount->isEnabled());
    // Fatal on failure, because the lines below use the row numbers without checking for -1.
    ASSERT_TRUE(WaitUntil([&] {
        return RowOf(*w->DBGrid_Vostrel, "batchguid", partial) >= 0 &&
               RowOf(*w->DBGrid_Vostrel, "batchguid", complete) >= 0;
    }));
    QStringList folders;
    for (int i = 0; i < w->TreeView_Folders->topLevelItemCount(); ++i)
        folders << w->TreeView_Folders->topLevelItem(i)->text(0);
    for (const char* name : {"INBOX", "Trash", "Sent", "Junk"})
        EXPECT_TRUE(folders.contains(name)) << name;
    EXPECT_EQ(w->TreeView_Folders->currentItem()->text(0), "INBOX");
    EXPECT_TRUE(w->StringGrid_Log->findItems(QString::fromUtf8("已取得邮箱目录"), Qt::MatchExactly).size() ==
                1);
    EXPECT_TRUE(w->Shape1->Colour() == QColor(0, 255, 0));

    // Green only once all of the batch is on the server; its text is the sizes found over the batch's.
    const TListView& batches = *w->DBGrid_Vostrel;
    EXPECT_EQ(ProgressColour(batches, RowOf(batches, "batchguid", complete)).value<QColor>(),
              QColor(0, 0x80, 0));
    // An invalid variant means that the model sets no colour of its own for this cell.
    EXPECT_FALSE(ProgressColour(batches, RowOf(batches, "batchguid", partial)).isValid());
    const int col = batches.Model().Rows().ColumnIndex("progress");
    // The state in words, then the sizes found over the batch's.
    const QString partialText =
        batches.Model()
            .data(batches.Model().index(RowOf(batches, "batchguid", partial), col), Qt::DisplayRole)
            .toString();
    EXPECT_TRUE(partialText.startsWith(QString::fromUtf8("不完整")) && partialText.endsWith("0.0M / 0.0M"))
        << partialText.toStdString();

    // Page 2 lists the inbox; mails that are not the program's are grey.
    const TListView& all = *w->DBGrid_FullList;
    // The full list gets a wait of its own, since the batches being there does not show that this
    // page is filled.
    ASSERT_TRUE(WaitUntil([&] { return RowOf(all, "subject", "plain " + token) >= 0; }));
    EXPECT_TRUE(all.isEnabled());
    EXPECT_EQ(all.Model()
                  .data(all.Model().index(RowOf(all, "subject", "plain " + token), 0), Qt::ForegroundRole)
                  .value<QColor>(),
              QColor(0x80, 0x80, 0x80));

    // The row is made current before the click, which is how the test tells the window which batch
    // is meant.
    SelectRow(*w->DBGrid_Vostrel, RowOf(batches, "batchguid", complete));
    QTest::mouseClick(w->BitBtn_DownloadBatch, Qt::LeftButton);
    EXPECT_TRUE(w->DownloadRequested);
    // A successful download request closes the window by itself with Accepted, so this test does
    // not call Close.
    EXPECT_TRUE(WaitUntil([&] { return !w->isVisible(); }));
    EXPECT_EQ(w->result(), QDialog::Accepted);
    // Both mails of the batch must be in the local store in folder 30, joined to the batch through
    // the guid it has on the server.
    EXPECT_EQ(
        Count("select count(*) from mailmess t2, mailbatch t1 where t1.id = t2.batchid and t2.folderid = 30 "
              "and t1.rbatchguid = '" +
              complete + "'"),
        2);
}

TEST_F(ServerMailBoxWindow, DeletingABatchMovesItToTheServersTrash) {
    const std::string token = test::Token(), guid = NewGuid();
    // Kept open for the whole test, so the server can be asked directly and not only through what
    // the window shows.
    test::TMailbox box(1);
    box.Append("INBOX", {test::ListedMailText({"gone " + token, guid, 1, 1})});
    auto w = LogIn();
    ASSERT_TRUE(WaitUntil([&] { return RowOf(*w->DBGrid_Vostrel, "batchguid", guid) >= 0; }));
    SelectRow(*w->DBGrid_Vostrel, RowOf(*w->DBGrid_Vostrel, "batchguid", guid));
    // The deletion asks first; "取消" leaves the mailbox alone.
    {
        // The answer is set up before the click that raises the question. The block ends it before
        // the one that says yes is made.
        test::TQuestionAnswer no(QString::fromUtf8("取消"));
        QTest::mouseClick(w->BitBtn_DelInboxBatch, Qt::LeftButton);
        EXPECT_TRUE(no.Question().contains("INBOX")) << no.Question().toStdString();
    }
    // A refused question starts no job, so the button was not locked.
    EXPECT_TRUE(w->BitBtn_DelInboxBatch->isEnabled());
    EXPECT_EQ(box.Find("INBOX", "gone " + token).size(), 1u);
    test::TQuestionAnswer yes(QString::fromUtf8("删除"));
    QTest::mouseClick(w->BitBtn_DelInboxBatch, Qt::LeftButton);
    // The button is locked while the deletion runs, which makes its return to enabled the sign
    // that the job has ended.
    EXPECT_FALSE(w->BitBtn_DelInboxBatch->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return w->BitBtn_DelInboxBatch->isEnabled(); }));
    // The folder is listed again, which drops the batch from the cache and the page.
    EXPECT_TRUE(WaitUntil([&] { return RowOf(*w->DBGrid_Vostrel, "batchguid", guid) < 0; }));
    EXPECT_EQ(box.Find("INBOX", "gone " + token).size(), 0u);
    // One copy in Trash and none in INBOX shows a move; a plain erase would leave both counts at
    // zero.
    EXPECT_EQ(box.Find("Trash", "gone " + token).size(), 1u);
    Close(*w);
}

TEST_F(ServerMailBoxWindow, AWrongPasswordShowsWhyWithTheRedLampAndTheEntryStaysShut) {
    auto w = LogIn("wrong password");
    // The log line marks the end of the attempt. The lamp and the entry are checked only after it,
    // when their state is settled.
    ASSERT_TRUE(WaitUntil([&] {
        return !w->StringGrid_Log
                    ->findItems(QString::fromUtf8("登录失败，用户名/密码错误?"), Qt::MatchExactly)
                    .isEmpty();
    }));
    EXPECT_TRUE(w->Shape1->Colour() == QColor(255, 0, 0));
    EXPECT_FALSE(w->Shape1->Circle());
    EXPECT_FALSE(w->Panel_MailAccount->isEnabled());
    EXPECT_EQ(w->TreeView_Folders->topLevelItemCount(), 0);
    Close(*w);
    // The next window offers the last login's user part, never its password.
    TForm_ServerMailBox again(app);
    const std::string user = test::ServerSetting("VOSTREL_TEST_USER1");
    EXPECT_EQ(again.Edit_MactUser->text().toStdString(), user.substr(0, user.find('@')));
    EXPECT_TRUE(again.Edit_MActPWD->text().isEmpty());
    EXPECT_EQ(again.ComboBox_MActDomain->currentText(),
              QChar(u'@') + QString::fromStdString(test::ServerSetting("VOSTREL_MAIL_DOMAIN")));
}

} // namespace

} // namespace vr
