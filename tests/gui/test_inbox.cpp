// The inbox view in the main window: the fetch queue's start, lamp and end, and the saving's refusals
// and failures, over a real store file (the round trip through the servers is an integration test).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <filesystem>

#include "app/batchpage.h"
#include "app/frmmain.h"
#include "app/frmprogress.h"
#include "app/statusshape.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "receive/frainbox.h"
#include "receive/saveattachthread.h"
#include "store/dbaccess.h"
#include "store/listview.h"
#include "store/loggrid.h"
#include "store/newguid.h"
#include "testsupport.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

bool HasLine(const TLogGrid& log, const char* text) {
    return !log.findItems(Q(text), Qt::MatchExactly).isEmpty();
}

class InboxViewTest : public ::testing::Test {
protected:
    test::TTempDir dir;
    TVRAPP app;

    InboxViewTest() {
        app.SetProgramPath((dir / "vostrel").string());
        test::MakeStoreFile(dir / "db" / "vostrel.db");
    }

    // A received volume batch of `mails` mails, `downloaded` of them in the downloaded folder and the
    // rest queued; no mail file exists.
    static std::int64_t AddReceived(TDbConnection& db, int mails, int downloaded) {
        const std::string guid = NewGuid();
        const std::int64_t id = db.InsertRow("mailbatch", TDbRow()
                                                              .SetInt("batchtype", BatchTypeReceive)
                                                              .SetText("batchguid", guid)
                                                              .SetInt("mailcount", mails)
                                                              .SetInt("attachsize", mails * 1000)
                                                              .SetInt("packtype", PackSevenZipVolumes)
                                                              .SetInt("ziptype", ZipSevenZip)
                                                              .SetDateTime("batchtime", 46000.5));
        for (int i = 1; i <= mails; ++i)
            db.InsertRow("mailmess",
                         TDbRow()
                             .SetInt("batchid", id)
                             .SetText("batchguid", guid)
                             .SetInt("folderid", i <= downloaded ? FolderDownloaded : FolderInboxQueue)
                             .SetInt("mailseq", i)
                             .SetInt("attachsize", 1000)
                             .SetText("messfilename", std::to_string(id) + "-" + std::to_string(i) + ".eml"));
        return id;
    }
    static void SelectFirst(TListView& list) {
        list.setCurrentIndex(list.Model().index(0, list.Model().Rows().ColumnIndex("subject")));
    }
};

TEST_F(InboxViewTest, TheFetchQueueRunsWithTheStartButtonShutAndEndsByItselfWhenNothingIsQueued) {
    TForm_Main w(app);
    TFrame_Inbox& inbox = *w.Frame_Inbox;
    EXPECT_TRUE(inbox.BitBtn_start->isEnabled());
    EXPECT_FALSE(inbox.Shape1->Circle());
    inbox.BitBtn_start->click();
    EXPECT_TRUE(inbox.Fetching());
    EXPECT_FALSE(inbox.BitBtn_start->isEnabled());
    EXPECT_FALSE(inbox.BitBtn_DelBatch_Queue->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return inbox.Shape1->Circle(); }, 60000));
    EXPECT_FALSE(inbox.BitBtn_start->isEnabled());
    inbox.BitBtn_startClick(); // does nothing while the queue runs
    ASSERT_TRUE(QTest::qWaitFor([&] { return !inbox.Fetching(); }, 60000));
    QApplication::processEvents();
    EXPECT_TRUE(HasLine(*inbox.StringGrid_Log, "没有需要接收的邮件"));
    EXPECT_EQ(inbox.StringGrid_Log->rowCount(), 1) << "one queue ran";
    EXPECT_FALSE(inbox.Shape1->Circle());
    EXPECT_EQ(inbox.Shape1->Colour(), QColor(255, 0, 0));
    EXPECT_TRUE(inbox.BitBtn_start->isEnabled());
    EXPECT_TRUE(inbox.BitBtn_DelBatch_Queue->isEnabled());

    // A second start replaces the ended queue; stopping it waits until it has ended.
    inbox.BitBtn_start->click();
    inbox.BitBtn_stop->click();
    EXPECT_FALSE(inbox.Fetching());
    EXPECT_TRUE(inbox.BitBtn_start->isEnabled());
}

TEST_F(InboxViewTest, TheHiddenGetMailButtonOpensTheServerMailboxAndAQueuedDownloadReloadsTheLists) {
    TForm_Main w(app);
    TFrame_Inbox& inbox = *w.Frame_Inbox;
    int opened = 0;
    w.serverMailboxWindow = [&](QWidget&) {
        ++opened;
        AddReceived(*app.Connection(), 2, 0); // what "下载(&G)" leaves in the store
        return true;
    };
    w.ToolButton_Config->click();
    // The window is never shown, so only an explicit hide keeps the button off its page.
    EXPECT_FALSE(inbox.BitBtn_GetMail->isVisibleTo(inbox.TabSheet_Queue));
    inbox.BitBtn_GetMail->click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(w.CurrentFrame(), &inbox);
    EXPECT_EQ(inbox.TabSheet_Queue->Grid->RowCount(), 1);

    // Whatever page the inbox showed, the queued batch is in sight afterwards.
    inbox.PageControl1->setCurrentWidget(inbox.TabSheet_Down);
    w.ToolButton_GetMail->click();
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(inbox.PageControl1->currentWidget(), static_cast<QWidget*>(inbox.TabSheet_Queue));
}

TEST_F(InboxViewTest, SavingIsRefusedForMissingMailsAndVanishedFoldersAndStartsAtTheExportFolder) {
    TForm_Main w(app);
    TDbConnection& db = *app.Connection();
    TFrame_Inbox& inbox = *w.Frame_Inbox;
    QStringList asked;
    QString answer;
    inbox.chooseFolder = [&](const QString& start) {
        asked << start;
        return answer;
    };
    // Without a row only a beep.
    inbox.BitBtn_SaveAttachClick();
    EXPECT_TRUE(asked.isEmpty());

    // A batch with a mail missing stands in the downloaded list only when the counts agree; make it
    // look complete, then take one mail back into the queue.
    const std::int64_t id = AddReceived(db, 2, 2);
    inbox.Reload();
    ASSERT_EQ(inbox.TabSheet_Down->Grid->RowCount(), 1);
    SelectFirst(*inbox.TabSheet_Down->Grid);
    db.ExecuteDirect("update mailmess set folderid = 30 where mailseq = 2");
    inbox.BitBtn_SaveAttachClick();
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(w.StatusPanels[1]->text(), QString::fromStdString(MailsMissingText(id, 1)));
    db.ExecuteDirect("update mailmess set folderid = 31");

    // A remembered folder that is gone: the chooser starts at the export folder; a cancel stops.
    SetSettingText(db, CfgSaveAttachDir, (dir / "gone").string());
    inbox.BitBtn_SaveAttachClick();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.back().toStdString(), app.ExportFolder());
    EXPECT_EQ(inbox.SaveThread(), nullptr);

    // A chosen folder that does not exist is named in the status bar; nothing starts, nothing is kept.
    answer = QString::fromStdString((dir / "nowhere").string());
    inbox.BitBtn_SaveAttachClick();
    EXPECT_EQ(w.StatusPanels[1]->text(), Q("目录不存在: ") + answer);
    EXPECT_EQ(inbox.SaveThread(), nullptr);
    EXPECT_TRUE(fs::is_directory(app.ExportFolder()));
    std::string kept;
    GetSettingText(db, CfgSaveAttachDir, kept);
    EXPECT_EQ(kept, (dir / "gone").string());
}

TEST_F(InboxViewTest, AFailedSaveGivesTheWindowBackAndKeepsItsReasonOnScreen) {
    std::int64_t batch = 0;
    {
        TDbConnection db(app.DatabasePath());
        batch = AddReceived(db, 1, 1);
    }
    TForm_Main w(app);
    w.show();
    TFrame_Inbox& inbox = *w.Frame_Inbox;
    fs::create_directories(dir / "out");
    inbox.chooseFolder = [&](const QString&) { return QString::fromStdString((dir / "out").string()); };
    SelectFirst(*inbox.TabSheet_Down->Grid);
    inbox.BitBtn_SaveAttachClick();
    ASSERT_NE(inbox.SaveThread(), nullptr);
    TForm_ProgressLog& log = *inbox.ProgressLog;
    EXPECT_FALSE(w.isEnabled());
    EXPECT_TRUE(log.isVisible());
    EXPECT_TRUE(log.isEnabled()) << "the log window stays usable while the main window waits";
    EXPECT_EQ(log.windowTitle(), Q("保存附件"));
    EXPECT_EQ(log.Label_Notice->text(), Q("正在保存附件, 请稍候..."));
    // A window of the main window's, so the window manager keeps it above the greyed main window.
    ASSERT_NE(log.windowHandle(), nullptr);
    EXPECT_EQ(log.windowHandle()->transientParent(), w.windowHandle());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isEnabled(); }, 60000));
    EXPECT_TRUE(log.isVisible());
    EXPECT_TRUE(log.BitBtn_OK->isVisible());
    EXPECT_TRUE(log.isEnabled());
    // The notice says how it ended; the log says why, and names the batch as the lists do.
    EXPECT_EQ(log.Label_Notice->text(), Q("保存附件失败, 原因见下面的记录"));
    EXPECT_TRUE(log.Memo_Log->toPlainText().contains(Q("找不到邮件文件")));
    EXPECT_TRUE(log.Memo_Log->toPlainText().contains(
        QString::fromStdString("保存附件失败:   第 " + std::to_string(batch) + " 批次")));
    std::string kept;
    GetSettingText(*app.Connection(), CfgSaveAttachDir, kept);
    EXPECT_EQ(kept, (dir / "out").string());
    log.BitBtn_OK->click();
    EXPECT_FALSE(log.isVisible());
}

TEST_F(InboxViewTest, AReloadKeepsTheUsersBatchForTheDeleteButton) {
    TForm_Main w(app);
    TDbConnection& db = *app.Connection();
    TFrame_Inbox& inbox = *w.Frame_Inbox;
    struct TPage {
        const char* name;
        TBatchPage* TFrame_Inbox::*page;
        QPushButton* TFrame_Inbox::*button;
        int downloaded;
        TDateTime newerTime; // sorts first in that list
    };
    const TPage pages[] = {
        {"queue", &TFrame_Inbox::TabSheet_Queue, &TFrame_Inbox::BitBtn_DelBatch_Queue, 0, 45999.5},
        {"downloaded", &TFrame_Inbox::TabSheet_Down, &TFrame_Inbox::BitBtn_DelBatch_Down, 1, 46001.5},
    };
    const auto inTrash = [&](std::int64_t batch) {
        std::int32_t n = 0;
        GetValueInt(db,
                    "select count(*) from mailmess where folderid = " + std::to_string(FolderTrash) +
                        " and batchid = " + std::to_string(batch),
                    n);
        return n > 0;
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.name);
        TListView& list = *(inbox.*p.page)->Grid;
        AddReceived(db, 1, p.downloaded);
        const std::int64_t chosen = AddReceived(db, 1, p.downloaded);
        inbox.Reload();
        ASSERT_EQ(list.RowCount(), 2);
        list.selectRow(list.CurrentInt("batchid") == chosen ? 0 : 1);
        ASSERT_EQ(list.CurrentInt("batchid"), chosen);
        // A fetched mail meanwhile lists another batch first.
        const std::int64_t newer = AddReceived(db, 1, p.downloaded);
        db.EditRow("mailbatch", newer, TDbRow().SetDateTime("batchtime", p.newerTime));
        inbox.Reload();
        ASSERT_EQ(list.RowCount(), 3);
        EXPECT_EQ(list.Model().Rows().AsInt64(list.Model().RowAt(0), "batchid"), newer);
        EXPECT_EQ(list.CurrentInt("batchid"), chosen);
        (inbox.*p.button)->click();
        EXPECT_TRUE(inTrash(chosen));
        EXPECT_FALSE(inTrash(newer));
    }
}

} // namespace

} // namespace vr
