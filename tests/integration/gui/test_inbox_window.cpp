// Receiving on the desktop through the local Dovecot, driven as a user would (offscreen): a batch sent
// by vostrel-cli is listed and queued in the server mailbox window, fetched by the inbox view and saved
// into a folder, where the user's files come back as they were.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "app/batchpage.h"
#include "app/fraprogress.h"
#include "app/frmmain.h"
#include "app/frmprogress.h"
#include "app/statusshape.h"
#include "app/vrapp.h"
#include "base/tdatetime.h"
#include "base/vr_const.h"
#include "mailboxprobe.h"
#include "mailserversenv.h"
#include "receive/frainbox.h"
#include "server/frmsrvmailbox.h"
#include "store/dbaccess.h"
#include "store/listview.h"
#include "store/loggrid.h"
#include "testsupport.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

bool WaitFor(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 240000);
}

QString LogText(const TLogGrid& log) {
    QString text;
    for (int r = 0; r < log.rowCount(); ++r)
        text += log.item(r, 1)->text() + "\n";
    return text;
}

int RowOf(const TListView& list, const std::string& column, const std::string& value) {
    const TDbResult& rows = list.Model().Rows();
    for (std::size_t i = 0; i < rows.Size(); ++i)
        if (rows.AsText(i, column) == value)
            return static_cast<int>(i);
    return -1;
}

void SelectRow(TListView& list, int row) {
    list.setCurrentIndex(list.Model().index(row, list.Model().Rows().ColumnIndex("subject")));
}

class InboxWindow : public testing::Test {
protected:
    test::TTempDir dir;
    TVRAPP app;
    std::unique_ptr<TForm_Main> w;

    void SetUp() override {
        if (test::ServerSetting("VOSTREL_IMAP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        for (const char* key :
             {"VOSTREL_SMTP_HOST", "VOSTREL_SMTP_PORT", "VOSTREL_IMAP_HOST", "VOSTREL_IMAP_PORT",
              "VOSTREL_CA_FILE", "VOSTREL_MAIL_DOMAIN", "VOSTREL_TEST_PASSWORD2"})
            setenv(key, test::ServerSetting(key).c_str(), 1);
        app.SetProgramPath((dir / "desk" / "vostrel").string());
        test::MakeStoreFile(dir / "desk" / "db" / "vostrel.db");
        w = std::make_unique<TForm_Main>(app);
        w->show();
    }
    void TearDown() override {
        if (w)
            w->close(); // stops the fetch queue before the store closes
    }
    TFrame_Inbox& Inbox() { return *w->Frame_Inbox; }

    // Packs and sends `folder` from test user 2 to test user 1 with the command-line program of a
    // program folder of its own, and waits until the mails are delivered; the number of mails.
    std::size_t SendWithCli(const fs::path& folder, const std::string& subject, const std::string& volume,
                            const std::string& options = "") {
        const fs::path home = dir / "cli";
        test::MakeStoreFile(home / "db" / "vostrel.db");
        fs::copy_file(test::ProgramHome() / "vostrel-cli", home / "vostrel-cli");
        const std::string cli = "cd " + home.string() + " && ./vostrel-cli ";
        auto r = test::RunCommand(
            cli + "new --parity none --from " + test::ServerSetting("VOSTREL_TEST_USER2") + " --to " +
            test::ServerSetting("VOSTREL_TEST_USER1") + " --subject '" + subject + "' --volume " + volume +
            " " + options + " --password-env VOSTREL_TEST_PASSWORD2 " + folder.string() + " </dev/null 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        r = test::RunCommand(cli + "send 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        std::size_t sent = 0;
        for (std::size_t at = 0; (at = r.output.find("已发送邮件", at)) != std::string::npos; ++at)
            ++sent;
        TImapClient imap;
        std::string error;
        EXPECT_TRUE(test::ConnectTestUser(imap, test::ServerSettings(), 1, &error)) << error;
        EXPECT_TRUE(imap.SelectFolder("INBOX"));
        EXPECT_EQ(test::WaitForSubject(imap, subject, sent).size(), sent);
        imap.Logout();
        return sent;
    }

    // "接收", log in as test user 1, wait until the batch is listed green, "下载(&G)": true when the window
    // queued it. The modal window is driven from the event loop that runs it, as a user would.
    bool QueueThroughServerWindow(const std::string& subject) {
        bool queued = false;
        QTimer::singleShot(0, [&] {
            auto* form = qobject_cast<TForm_ServerMailBox*>(QApplication::activeModalWidget());
            ASSERT_NE(form, nullptr);
            QTimer::singleShot(300000, form, [form] { form->close(); }); // never held for ever
            const std::string user = test::ServerSetting("VOSTREL_TEST_USER1");
            form->Edit_MactUser->setText(Q(user.substr(0, user.find('@'))));
            form->Edit_MActPWD->setText(Q(test::ServerSetting("VOSTREL_TEST_PASSWORD1")));
            QTest::mouseClick(form->BitBtn_Login, Qt::LeftButton);
            TListView& batches = *form->DBGrid_Vostrel;
            // Green once every mail of the batch is listed.
            ASSERT_TRUE(WaitFor([&] {
                const int row = RowOf(batches, "subject", subject);
                if (row < 0)
                    return false;
                const int column = batches.Model().Rows().ColumnIndex("progress");
                return batches.Model().data(batches.Model().index(row, column), Qt::ForegroundRole).isValid();
            })) << LogText(*form->StringGrid_Log).toStdString();
            SelectRow(batches, RowOf(batches, "subject", subject));
            QTest::mouseClick(form->BitBtn_DownloadBatch, Qt::LeftButton);
            queued = form->DownloadRequested;
        });
        QTest::mouseClick(w->ToolButton_GetMail, Qt::LeftButton);
        return queued;
    }
    // Runs `action` from a posted call, as a click would come, once the progress bar passed 5%.
    void OnceTheDownloadMoves(const std::function<void()>& action) {
        auto pressed = std::make_shared<bool>(false);
        QObject::connect(Inbox().Frame_Progress->ProgressBar, &QProgressBar::valueChanged, &Inbox(),
                         [pressed, action](int value) {
                             if (!*pressed && value >= 5) {
                                 *pressed = true;
                                 QTimer::singleShot(0, action);
                             }
                         });
    }
    // Presses "开始接收" and waits until the queue has ended by itself; its log.
    QString FetchAll() {
        Inbox().BitBtn_start->click();
        WaitFor([&] { return !Inbox().Fetching(); });
        return LogText(*Inbox().StringGrid_Log);
    }
    // "保存附件到指定文件夹" on the first downloaded batch into `folder`; the save log once the main window
    // is back.
    QString SaveFirstDownloaded(const fs::path& folder) {
        fs::create_directories(folder);
        Inbox().chooseFolder = [folder](const QString&) { return Q(folder.string()); };
        SelectRow(*Inbox().TabSheet_Down->Grid, 0);
        QTest::mouseClick(Inbox().BitBtn_SaveAttach, Qt::LeftButton);
        EXPECT_FALSE(w->isEnabled());
        TForm_ProgressLog& progress = *Inbox().ProgressLog;
        QString saveLog;
        const auto keep = QObject::connect(progress.Memo_Log, &QPlainTextEdit::textChanged, &progress,
                                           [&] { saveLog = progress.Memo_Log->toPlainText(); });
        EXPECT_TRUE(WaitFor([&] { return w->isEnabled(); }));
        QObject::disconnect(keep);
        return saveLog;
    }
    int MailFolder(TDbConnection& db, const std::string& subject) {
        std::int32_t folder = -1;
        GetValueInt(db, "select folderid from mailmess where substr(subject, prelen + 1) = ?", folder,
                    {subject});
        return folder;
    }
};

} // namespace

TEST_F(InboxWindow, ABatchSentByTheCommandLineIsListedQueuedFetchedAndSavedAsItWas) {
    std::random_device rd;
    const std::string token = "gr" + std::to_string(rd()) + std::to_string(rd());
    const std::string big = test::RandomBytes(1000 * 1000, rd());
    test::WriteFile(dir / "files" / "big.bin", big);
    test::WriteFile(dir / "files" / "说明.txt", "alpha\n");
    const std::string subject = "files " + token;
    const std::size_t mails = SendWithCli(dir / "files", subject, "450K");
    ASSERT_EQ(mails, 3u) << "1 MB in volumes of 450 KiB";

    ASSERT_TRUE(QueueThroughServerWindow(subject));

    // The inbox shows the queued batch; "开始接收" fetches it with the progress strip moving.
    EXPECT_EQ(w->CurrentFrame(), &Inbox());
    ASSERT_EQ(RowOf(*Inbox().TabSheet_Queue->Grid, "subject", subject), 0);
    bool stripShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &Inbox(),
                     [&] { stripShown = stripShown || Inbox().Frame_Progress->isVisible(); });
    watch.start(5);
    QTest::mouseClick(Inbox().BitBtn_start, Qt::LeftButton);
    EXPECT_FALSE(Inbox().BitBtn_start->isEnabled());
    const TLogGrid& log = *Inbox().StringGrid_Log;
    ASSERT_TRUE(WaitFor([&] { return !Inbox().Fetching(); })) << LogText(log).toStdString();
    watch.stop();
    EXPECT_TRUE(stripShown);
    EXPECT_TRUE(Inbox().Frame_Progress->isHidden());
    EXPECT_TRUE(Inbox().BitBtn_start->isEnabled());
    EXPECT_FALSE(Inbox().Shape1->Circle());
    EXPECT_EQ(Inbox().TabSheet_Queue->Grid->RowCount(), 0);
    const TListView& done = *Inbox().TabSheet_Down->Grid;
    ASSERT_EQ(RowOf(done, "subject", subject), 0) << LogText(log).toStdString();
    const QString lines = LogText(log);
    EXPECT_EQ(lines.count(QString::fromUtf8("已下载邮件:   ")), 3) << lines.toStdString();
    EXPECT_TRUE(lines.endsWith(QString::fromUtf8("没有需要接收的邮件\n"))) << lines.toStdString();

    // "保存附件到指定文件夹" into a folder of the user's: the main window waits, the log window tells.
    fs::create_directories(dir / "saved");
    Inbox().chooseFolder = [&](const QString&) { return Q((dir / "saved").string()); };
    SelectRow(*Inbox().TabSheet_Down->Grid, 0);
    const auto batchId = done.CurrentInt("batchid");
    ASSERT_TRUE(batchId);
    QTest::mouseClick(Inbox().BitBtn_SaveAttach, Qt::LeftButton);
    EXPECT_FALSE(w->isEnabled());
    TForm_ProgressLog& progress = *Inbox().ProgressLog;
    QString saveLog;
    QObject::connect(progress.Memo_Log, &QPlainTextEdit::textChanged, &progress,
                     [&] { saveLog = progress.Memo_Log->toPlainText(); });
    ASSERT_TRUE(WaitFor([&] { return w->isEnabled(); }));
    EXPECT_FALSE(progress.isVisible()) << saveLog.toStdString();
    EXPECT_EQ(saveLog.count(QString::fromUtf8("分离附件:   attach.7z.00")), 3) << saveLog.toStdString();
    EXPECT_TRUE(test::ReadFile(dir / "saved" / "files" / "big.bin") == big);
    EXPECT_EQ(test::ReadFile(dir / "saved" / "files" / "说明.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(app.InboxFolder() + std::to_string(*batchId) + "/detach"));
}

TEST_F(InboxWindow, AStopOrACloseDuringADownloadLeavesTheMailQueuedWithoutAFile) {
    std::random_device rd;
    const std::string subject = "big gr" + std::to_string(rd()) + std::to_string(rd());
    test::WriteFile(dir / "big" / "big.bin", test::RandomBytes(6 << 20, rd()));
    ASSERT_EQ(SendWithCli(dir / "big", subject, "10M"), 1u);
    ASSERT_TRUE(QueueThroughServerWindow(subject));

    // "停止接收" while the strip moves: the queue ends within a moment, the mail stays queued.
    std::int64_t pressedAt = 0;
    OnceTheDownloadMoves([&] {
        pressedAt = TickCountMs();
        Inbox().BitBtn_stop->click();
    });
    Inbox().BitBtn_start->click();
    const TLogGrid& log = *Inbox().StringGrid_Log;
    ASSERT_TRUE(WaitFor([&] { return pressedAt > 0 && !Inbox().Fetching(); })) << LogText(log).toStdString();
    EXPECT_LT(TickCountMs() - pressedAt, 10000);
    const QString lines = LogText(log);
    EXPECT_EQ(lines.count(QString::fromUtf8("取消接收邮件")), 1) << lines.toStdString();
    EXPECT_EQ(lines.count(QString::fromUtf8("已下载邮件")), 0) << lines.toStdString();
    EXPECT_EQ(MailFolder(*app.Connection(), subject), FolderInboxQueue);
    EXPECT_TRUE(Inbox().Frame_Progress->isHidden());
    EXPECT_FALSE(Inbox().Shape1->Circle());
    EXPECT_TRUE(Inbox().BitBtn_start->isEnabled());

    // Started again, and the program closed during the download: the queue stops before the store
    // closes, and nothing of the mail is left under a mail file's name.
    OnceTheDownloadMoves([&] { w->close(); });
    Inbox().BitBtn_start->click();
    ASSERT_TRUE(WaitFor([&] { return app.Connection() == nullptr; })) << LogText(log).toStdString();
    w.reset();
    TDbConnection db(app.DatabasePath());
    EXPECT_EQ(MailFolder(db, subject), FolderInboxQueue);
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(app.InboxFolder(), ec))
        EXPECT_NE(entry.path().extension(), ".eml") << entry.path();
}

TEST_F(InboxWindow, AnEncryptedBatchIsSavedOnceTheRightArchivePasswordIsGiven) {
    std::random_device rd;
    const std::string subject = "secret gr" + std::to_string(rd()) + std::to_string(rd());
    const std::string password = "开门 sesame";
    setenv("VOSTREL_ARCHIVE_PW", password.c_str(), 1);
    const std::string plan = test::RandomBytes(300000, rd());
    test::WriteFile(dir / "secret" / "plan.bin", plan);
    ASSERT_EQ(
        SendWithCli(dir / "secret", subject, "1M", "--encrypt --archive-password-env VOSTREL_ARCHIVE_PW"),
        1u);
    ASSERT_TRUE(QueueThroughServerWindow(subject));
    const QString fetched = FetchAll();
    ASSERT_EQ(RowOf(*Inbox().TabSheet_Down->Grid, "subject", subject), 0) << fetched.toStdString();

    // A wrong password fails the saving with its reason on screen; the mails stay for another try.
    std::vector<std::string> answers = {password, "wrong"};
    int asked = 0;
    Inbox().askArchivePassword = [&]() -> std::optional<std::string> {
        ++asked;
        const std::string answer = answers.back();
        answers.pop_back();
        return answer;
    };
    QString saveLog = SaveFirstDownloaded(dir / "saved");
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(saveLog.contains(QString::fromUtf8("压缩包密码错误"))) << saveLog.toStdString();
    EXPECT_TRUE(Inbox().ProgressLog->isVisible());
    EXPECT_FALSE(fs::exists(dir / "saved" / "secret" / "plan.bin"));
    Inbox().ProgressLog->BitBtn_OK->click();

    saveLog = SaveFirstDownloaded(dir / "saved");
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(Inbox().ProgressLog->isVisible()) << saveLog.toStdString();
    EXPECT_TRUE(test::ReadFile(dir / "saved" / "secret" / "plan.bin") == plan);
    EXPECT_FALSE(saveLog.contains(Q(password))) << "the password is never shown";
}

} // namespace vr
