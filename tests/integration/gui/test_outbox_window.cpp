// Sending from the desktop through the local Postfix into Dovecot, driven as a user would (offscreen):
// the new-batch window makes the batch, the outbox sends it, the mailbox holds it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdlib>
#include <functional>
#include <random>

#include "app/batchpage.h"
#include "app/fraprogress.h"
#include "app/frmmain.h"
#include "app/frmprogress.h"
#include "app/statusshape.h"
#include "app/vrapp.h"
#include "base/tdatetime.h"
#include "base/vr_const.h"
#include "batch/franewbatch.h"
#include "batch/frmnewbatch.h"
#include "mailboxprobe.h"
#include "mailserversenv.h"
#include "send/fraoutbox.h"
#include "sendrows.h"
#include "store/dbaccess.h"
#include "store/listview.h"
#include "store/loggrid.h"
#include "testsupport.h"

namespace vr {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

bool WaitFor(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, 180000);
}

// The mails of test user 1 whose subject holds `token`, once delivered.
std::size_t Delivered(const std::string& token, std::size_t count) {
    TImapClient imap;
    std::string error;
    EXPECT_TRUE(test::ConnectTestUser(imap, test::ServerSettings(), 1, &error)) << error;
    EXPECT_TRUE(imap.SelectFolder("INBOX"));
    const std::size_t n = test::WaitForSubject(imap, token, count).size();
    imap.Logout();
    return n;
}

class OutboxWindow : public testing::Test {
protected:
    test::TTempDir dir;
    TVRAPP app;
    std::unique_ptr<TForm_Main> w;

    void SetUp() override {
        if (test::ServerSetting("VOSTREL_SMTP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
        for (const char* key : {"VOSTREL_SMTP_HOST", "VOSTREL_SMTP_PORT", "VOSTREL_IMAP_HOST",
                                "VOSTREL_IMAP_PORT", "VOSTREL_CA_FILE", "VOSTREL_MAIL_DOMAIN"})
            setenv(key, test::ServerSetting(key).c_str(), 1);
        app.SetProgramPath((dir / "vostrel").string());
        test::MakeStoreFile(dir / "db" / "vostrel.db");
        std::filesystem::create_directories(dir / "working" / "outbox");
        w = std::make_unique<TForm_Main>(app);
        w->show();
    }
    void TearDown() override {
        if (w)
            w->close(); // stops the send queue before the store closes
    }
    TFrame_Outbox& Outbox() { return *w->Frame_Outbox; }
    int LogCount(const QString& prefix) {
        int n = 0;
        for (int r = 0; r < Outbox().StringGrid_Log->rowCount(); ++r)
            n += Outbox().StringGrid_Log->item(r, 1)->text().startsWith(prefix) ? 1 : 0;
        return n;
    }
    QString LogText() {
        QString text;
        for (int r = 0; r < Outbox().StringGrid_Log->rowCount(); ++r)
            text += Outbox().StringGrid_Log->item(r, 1)->text() + "\n";
        return text;
    }
    int Folder(std::int64_t mailId) {
        std::int32_t folder = -1;
        GetValueInt(*app.Connection(), "select folderid from mailmess where id = " + std::to_string(mailId),
                    folder);
        return folder;
    }
    // A queued mail of 6 MiB, long enough on the wire to be stopped in the middle.
    test::TSendBatchIds QueueBigMail(const std::string& token) {
        const auto file = dir / "big.bin";
        test::WriteFile(file, test::RandomBytes(6 << 20, std::random_device{}()));
        const auto ids = test::AddSendBatch(app, {.account = test::ServerSetting("VOSTREL_TEST_USER2"),
                                                  .password = test::ServerSetting("VOSTREL_TEST_PASSWORD2"),
                                                  .recipients = test::ServerSetting("VOSTREL_TEST_USER1"),
                                                  .subject = "big " + token,
                                                  .files = {file}});
        Outbox().Reload();
        EXPECT_EQ(Outbox().TabSheet_Queue->Grid->RowCount(), 1);
        return ids;
    }
    // Runs `action` from the event loop once the mail in transfer is `percent` % on its way, queued
    // behind the report as a click of the user would be.
    void WhenTransferAt(int percent, std::function<void()> action) {
        auto once = std::make_shared<bool>(false);
        QObject::connect(Outbox().Frame_Progress->ProgressBar, &QProgressBar::valueChanged, &Outbox(),
                         [=](int value) {
                             if (!*once && value >= percent) {
                                 *once = true;
                                 QMetaObject::invokeMethod(qApp, action, Qt::QueuedConnection);
                             }
                         });
    }
    static QString Cell(const TListView& list, int row, const std::string& column) {
        const TListModel& m = list.Model();
        return m.data(m.index(row, m.Rows().ColumnIndex(column)), Qt::DisplayRole).toString();
    }
};

} // namespace

TEST_F(OutboxWindow, ANewBatchIsSentAndShowsAsSent) {
    const std::string token = test::Token();
    for (const char* name : {"upload/a.bin", "upload/b.bin", "upload/deeper/c.bin"}) {
        std::filesystem::create_directories((dir / name).parent_path());
        test::WriteFile(dir / name, test::RandomBytes(150000, std::random_device{}()));
    }
    const std::string sender = test::ServerSetting("VOSTREL_TEST_USER2");

    // The window is modal: it is filled from the event loop that runs it, as a user would.
    QString windowLog;
    QTimer::singleShot(0, [&] {
        auto* form = qobject_cast<TForm_NewBatch*>(QApplication::activeModalWidget());
        ASSERT_NE(form, nullptr);
        // A preparation that never ends would hold the test in the window for ever.
        QTimer::singleShot(200000, form, [form] { form->done(QDialog::Rejected); });
        TFrame_NewBatch& f = *form->Frame;
        f.Edit_SentTo->setText(Q(test::ServerSetting("VOSTREL_TEST_USER1")));
        f.Edit_Subject->setText(Q("files " + token));
        f.Memo_body->setPlainText("three files");
        // One data mail and no parity mail: the sessions below count one login.
        f.ComboBox_parity->setCurrentIndex(f.ComboBox_parity->findText(QString::fromUtf8("无")));
        f.Edit_SendFrom->setText(Q(sender.substr(0, sender.find('@'))));
        f.Edit_SendPW->setText(Q(test::ServerSetting("VOSTREL_TEST_PASSWORD2")));
        EXPECT_TRUE(f.CheckBox_CheckSender->isChecked()) << "the account is tried on the server first";
        f.AddFolder(Q((dir / "upload").string()));
        ASSERT_TRUE(WaitFor([&] { return !f.Sizing(); }));
        QPlainTextEdit* memo = f.ProgressLog->Memo_Log;
        QObject::connect(memo, &QPlainTextEdit::textChanged, form,
                         [memo, &windowLog] { windowLog = memo->toPlainText(); });
        QTest::mouseClick(f.BitBtn_PrepareMails, Qt::LeftButton);
    });
    QTest::mouseClick(w->ToolButton_NewMail, Qt::LeftButton);
    ASSERT_TRUE(windowLog.contains(QString::fromUtf8("正在准备邮件..."))) << windowLog.toStdString();

    // The window closed by itself; the outbox shows its queue page and sends.
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->CurrentFrame(), &Outbox());
    EXPECT_EQ(Outbox().PageControl1->currentWidget(), static_cast<QWidget*>(Outbox().TabSheet_Queue));
    const TListView& sent = *Outbox().TabSheet_Sent->Grid;
    ASSERT_TRUE(WaitFor([&] {
        return !Outbox().Sending() && sent.RowCount() == 1 && Outbox().TabSheet_Queue->Grid->RowCount() == 0;
    })) << LogText().toStdString();

    std::int32_t mails = 0;
    ASSERT_TRUE(GetValueInt(*app.Connection(), "select mailcount from mailbatch", mails));
    ASSERT_GE(mails, 1);
    EXPECT_EQ(LogCount(QString::fromUtf8("已登录:   ") + Q(sender)), 1) << LogText().toStdString();
    EXPECT_EQ(LogCount(QString::fromUtf8("已发送邮件:   ")), mails);
    EXPECT_EQ(LogCount(QString::fromUtf8("没有需要发送的邮件")), 1);
    EXPECT_FALSE(Outbox().Shape1->Circle());
    EXPECT_TRUE(Outbox().BitBtn_DelBatch_Queue->isEnabled());
    EXPECT_TRUE(Outbox().Frame_Progress->isHidden());
    // The progress cell is full: all of the batch is done.
    const QStringList halves = Cell(sent, 0, "progress").split(" / ");
    ASSERT_EQ(halves.size(), 2);
    EXPECT_EQ(halves[0], halves[1]);
    EXPECT_EQ(Cell(sent, 0, "subject"), Q("files " + token));
    EXPECT_EQ(Delivered(token, static_cast<std::size_t>(mails)), static_cast<std::size_t>(mails));
}

TEST_F(OutboxWindow, AStopFromTheViewLeavesTheMailQueuedAndTheNextStartSendsItOnce) {
    const std::string token = test::Token();
    const auto ids = QueueBigMail(token);

    // The user presses stop while the progress strip moves.
    std::int64_t pressedAt = 0;
    WhenTransferAt(5, [&] {
        pressedAt = TickCountMs();
        Outbox().BitBtn_stop->click();
    });
    Outbox().BitBtn_start->click();
    ASSERT_TRUE(WaitFor([&] { return pressedAt > 0 && !Outbox().Sending(); })) << LogText().toStdString();
    EXPECT_LT(TickCountMs() - pressedAt, 10000);
    EXPECT_EQ(LogCount(QString::fromUtf8("取消发送邮件")), 1) << LogText().toStdString();
    EXPECT_EQ(LogCount(QString::fromUtf8("已发送邮件")), 0);
    EXPECT_EQ(Folder(ids.mailIds[0]), FolderOutboxQueue);
    EXPECT_EQ(Outbox().TabSheet_Queue->Grid->RowCount(), 1);
    EXPECT_FALSE(Outbox().Shape1->Circle());
    EXPECT_TRUE(Outbox().Frame_Progress->isHidden());

    // Started again, the whole mail goes out, once.
    Outbox().BitBtn_start->click();
    ASSERT_TRUE(WaitFor([&] { return !Outbox().Sending() && Outbox().TabSheet_Sent->Grid->RowCount() == 1; }))
        << LogText().toStdString();
    EXPECT_EQ(Folder(ids.mailIds[0]), FolderSent);
    EXPECT_EQ(Delivered(token, 1), 1u);
}

// Closing the program during a transfer stops the send queue before the store closes; the mail stays queued.
TEST_F(OutboxWindow, ClosingWhileSendingKeepsTheMailQueued) {
    const auto ids = QueueBigMail(test::Token());
    WhenTransferAt(5, [&] { w->close(); });
    Outbox().BitBtn_start->click();
    ASSERT_TRUE(WaitFor([&] { return !w->isVisible(); })) << LogText().toStdString();
    EXPECT_EQ(app.Connection(), nullptr);
    EXPECT_EQ(app.Workers().Count(), 0u);
    TDbConnection db(app.DatabasePath());
    std::int32_t folder = -1;
    ASSERT_TRUE(GetValueInt(db, "select folderid from mailmess where id = " + std::to_string(ids.mailIds[0]),
                            folder));
    EXPECT_EQ(folder, FolderOutboxQueue);
}

} // namespace vr
