// The outbox view driving the send queue, offscreen, over a real store file. The sending itself through
// real servers is in tests/integration/gui.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/batchpage.h"
#include "app/statusshape.h"
#include "app/uidispatcher.h"
#include "app/vrapp.h"
#include "base/tdatetime.h"
#include "base/vr_const.h"
#include "send/fraoutbox.h"
#include "sendrows.h"
#include "store/dbaccess.h"
#include "store/listview.h"
#include "store/loggrid.h"
#include "testsupport.h"

namespace vr {

namespace {

// A loopback port nobody listens on: connections to it are refused at once.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class OutboxViewTest : public ::testing::Test {
protected:
    test::TTempDir dir;
    TVRAPP app;

    OutboxViewTest() {
        app.SetProgramPath((dir / "vostrel").string());
        app.SetConnection(test::MakeStore(dir.Path()));
        app.SetDispatcher(std::make_unique<TUiDispatcher>());
        SetSettingText(*app.Connection(), CfgSmtpHost, "127.0.0.1");
        SetSettingInt(*app.Connection(), CfgSmtpPort, ClosedPort());
    }
    test::TSendBatchIds Queue(const std::string& subject) {
        const auto file = dir / (subject + ".bin");
        test::WriteFile(file, "volume");
        return test::AddSendBatch(app, {.account = "me@example.org",
                                        .password = "secret",
                                        .recipients = "to@example.org",
                                        .subject = subject,
                                        .body = "body of " + subject,
                                        .files = {file}});
    }
    int Folder(std::int64_t mailId) {
        std::int32_t folder = -1;
        GetValueInt(*app.Connection(), "select folderid from mailmess where id = " + std::to_string(mailId),
                    folder);
        return folder;
    }
    static int LogCount(TFrame_Outbox& v, const QString& prefix) {
        int n = 0;
        for (int r = 0; r < v.StringGrid_Log->rowCount(); ++r)
            n += v.StringGrid_Log->item(r, 1)->text().startsWith(prefix) ? 1 : 0;
        return n;
    }
    static bool WaitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 60000); }
};

} // namespace

TEST_F(OutboxViewTest, EmptyQueueEndsAndEachStartIsANewRun) {
    TFrame_Outbox v(app);
    EXPECT_TRUE(v.BitBtn_DelBatch_Queue->isEnabled()) << "as designed until a status arrives";
    const QString empty = QString::fromUtf8("没有需要发送的邮件");
    for (int run = 1; run <= 2; ++run) {
        v.BitBtn_start->click();
        ASSERT_TRUE(WaitFor([&] { return !v.Sending() && LogCount(v, empty) == run; })) << run;
        EXPECT_FALSE(v.Shape1->Circle());
        EXPECT_EQ(v.Shape1->Colour(), QColor(Qt::red));
        EXPECT_TRUE(v.BitBtn_DelBatch_Queue->isEnabled());
        EXPECT_EQ(app.Workers().Count(), 1u) << "the ended queue is replaced, not kept beside the new one";
    }
}

// The end of a run that sent nothing, and a stop by the user, give no notice; a run halted by an error
// gives one with its reason.
TEST_F(OutboxViewTest, ARunHaltedByAnErrorGivesANoticeAndAQuietEndNone) {
    TFrame_Outbox v(app);
    QSignalSpy notices(&v, &TFrame_Outbox::Notice);
    v.BitBtn_start->click();
    ASSERT_TRUE(WaitFor([&] { return !v.Sending(); }));
    QApplication::processEvents();
    EXPECT_EQ(notices.count(), 0);

    Queue("gone");
    std::filesystem::remove(dir / "gone.bin"); // the volume vanished: the queue cannot go on
    v.BitBtn_start->click();
    ASSERT_TRUE(WaitFor([&] { return notices.count() > 0; }));
    EXPECT_EQ(notices.at(0).at(0).toString(), QString::fromUtf8("发送停止"));
    EXPECT_FALSE(notices.at(0).at(1).toString().isEmpty());
}

// A batch made just after the queue found nothing more to send, while it is still ending, is sent by a
// new queue.
TEST_F(OutboxViewTest, StartWhileTheQueueEndsStartsANewOne) {
    TFrame_Outbox v(app);
    // The check runs after the log line has its text, and before the queue's next report.
    bool queued = false;
    QObject::connect(v.StringGrid_Log->model(), &QAbstractItemModel::rowsInserted, &v, [&] {
        QMetaObject::invokeMethod(
            &v,
            [&] {
                const QTableWidgetItem* last = v.StringGrid_Log->item(v.StringGrid_Log->rowCount() - 1, 1);
                if (queued || !last || last->text() != QString::fromUtf8("没有需要发送的邮件"))
                    return;
                queued = true;
                Queue("late");
                v.BitBtn_start->click();
            },
            Qt::QueuedConnection);
    });
    v.BitBtn_start->click();
    // The new queue tries the late batch's server.
    ASSERT_TRUE(WaitFor([&] { return LogCount(v, QString::fromUtf8("错误:   ")) == 1; }));
    EXPECT_TRUE(v.Sending());
    v.BitBtn_stop->click();
}

TEST_F(OutboxViewTest, StartTwiceRunsOneQueueAndStopLeavesTheMailQueued) {
    const auto ids = Queue("retry");
    TFrame_Outbox v(app);
    ASSERT_EQ(v.TabSheet_Queue->Grid->RowCount(), 1);
    v.BitBtn_start->click();
    // The refused connection is shown once, and the login is tried again and again.
    ASSERT_TRUE(WaitFor([&] { return LogCount(v, QString::fromUtf8("错误:   ")) == 1; }));
    EXPECT_TRUE(v.Shape1->Circle());
    EXPECT_FALSE(v.BitBtn_DelBatch_Queue->isEnabled()) << "no batch leaves the queue while it runs";
    v.BitBtn_start->click();
    EXPECT_TRUE(v.Sending());
    EXPECT_EQ(app.Workers().Count(), 1u);

    const std::int64_t before = TickCountMs();
    v.BitBtn_stop->click();
    EXPECT_LT(TickCountMs() - before, 10000);
    EXPECT_FALSE(v.Sending());
    EXPECT_EQ(app.Workers().Count(), 0u);
    EXPECT_FALSE(v.Shape1->Circle()) << "the queue's last status ran while the stop waited";
    EXPECT_TRUE(v.BitBtn_DelBatch_Queue->isEnabled());
    EXPECT_EQ(Folder(ids.mailIds[0]), FolderOutboxQueue);
    EXPECT_EQ(v.TabSheet_Queue->Grid->RowCount(), 1);
    v.BitBtn_stop->click(); // nothing left to stop
}

TEST_F(OutboxViewTest, ReloadKeepsTheUsersRow) {
    const auto first = Queue("first");
    const auto second = Queue("second");
    TFrame_Outbox v(app);
    TListView& list = *v.TabSheet_Queue->Grid;
    ASSERT_EQ(list.RowCount(), 2);
    list.selectRow(1);
    ASSERT_EQ(list.CurrentInt("batchid"), second.batchId);
    EXPECT_EQ(v.TabSheet_Queue->Memo_Body->toPlainText(), QString::fromUtf8("body of second"));
    // A mail of the other batch was sent meanwhile.
    app.Connection()->EditRow("mailmess", first.mailIds[0], TDbRow().SetInt("folderid", FolderSent));
    v.Reload();
    EXPECT_EQ(list.CurrentInt("batchid"), second.batchId);
    EXPECT_EQ(v.TabSheet_Sent->Grid->CurrentInt("batchid"), first.batchId);
    // Once its row is gone the first row is current.
    app.Connection()->EditRow("mailmess", second.mailIds[0], TDbRow().SetInt("folderid", FolderSent));
    v.Reload();
    EXPECT_EQ(list.RowCount(), 0);
    EXPECT_EQ(v.TabSheet_Sent->Grid->CurrentInt("batchid"), first.batchId)
        << "kept although the newer batch is listed above it";
}

} // namespace vr
