// The main window and its views, driven as a user would, over a real store file.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <QTreeWidget>

#include "app/batchpage.h"
#include "app/fraconfig.h"
#include "app/frahelp.h"
#include "app/fraprogress.h"
#include "app/fratrash.h"
#include "app/frmmain.h"
#include "app/frmprogress.h"
#include "app/qttranslation.h"
#include "app/statusshape.h"
#include "app/vrapp.h"
#include "base/lunardate.h"
#include "base/vr_const.h"
#include "guianswer.h"
#include "mail/maildate.h"
#include "receive/frainbox.h"
#include "send/fraoutbox.h"
#include "store/dbaccess.h"
#include "store/listview.h"
#include "store/loggrid.h"
#include "store/storeinfo.h"
#include "testsupport.h"

namespace vr {

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A program folder with a fresh store; rows are written before the window opens it.
class MainWindowTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the folder outlasts both app and the setup
    // connection that use the store file in it.
    test::TTempDir dir;
    TVRAPP app;

    // Opens only a setup connection. app has none until a main window opens the store, so a test
    // can fill the tables first.
    MainWindowTest() {
        app.SetProgramPath((dir / "vostrel").string());
        test::MakeStoreFile(dir / "db" / "vostrel.db");
        store_ = std::make_unique<TDbConnection>(app.DatabasePath());
    }
    // Uses the window's connection once there is one and the setup connection before that. Between
    // CloseSetupConnection() and the making of a window neither exists, so it must not be called
    // there.
    TDbConnection& Db() { return app.Connection() ? *app.Connection() : *store_; }
    // Call this before making the window, so that the window's connection is the only one on the
    // store and Db() moves over to it.
    void CloseSetupConnection() { store_.reset(); }

    // A batch of `mails` mails of 1 MiB each, all in `folder` (remembering `previous`).
    std::int64_t AddBatch(int type, int mails, int folder, std::optional<int> previous = {}) {
        // The new row's id ties the mails below to the batch. In a fresh store ids count up from
        // 1, which is why tests can expect 1, 2, 3.
        const std::int64_t id = Db().InsertRow("mailbatch", TDbRow()
                                                                .SetInt("batchtype", type)
                                                                .SetInt("mailcount", mails)
                                                                .SetInt("attachsize", mails * 1048576LL)
                                                                .SetText("sendfrom", "from@example.org")
                                                                .SetText("sendto", "to@example.org")
                                                                .SetDateTime("batchtime", 46000.5)
                                                                .SetDateTime("createtime", 46000.5));
        for (int i = 1; i <= mails; ++i) {
            TDbRow row;
            // The folder is kept on the mails, not on the batch. prelen is 5 because "[1/1]" has
            // five characters; the trash list shows the rest, such as "资料 3".
            row.SetInt("batchid", id)
                .SetInt("folderid", folder)
                .SetInt("mailseq", i)
                .SetInt("attachsize", 1048576)
                .SetText("subject", "[1/1]资料 " + std::to_string(id))
                .SetInt("prelen", 5);
            // Without a previous folder the column is left out of the insert. Tests that restore a
            // batch must pass one, as that is where its mails return to.
            if (previous)
                row.SetInt("folderidpre", *previous);
            Db().InsertRow("mailmess", row);
        }
        return id;
    }
    // Takes a statement that yields one integer. n starts at -1, which no count can be, so a
    // result that was not filled in does not pass for 0.
    int Count(const std::string& sql) {
        std::int32_t n = -1;
        GetValueInt(Db(), sql, n);
        return n;
    }

private:
    std::unique_ptr<TDbConnection> store_;
};

// Without a recursive flag findItems looks at top-level items only, which is where the folder
// nodes are. An unknown text gives null.
QTreeWidgetItem* Node(TForm_Main& w, const char* text) {
    const auto found = w.TreeView_MailFolders->findItems(Q(text), Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.front();
}

} // namespace

TEST_F(MainWindowTest, TreeAndToolBarSwitchTheViews) {
    CloseSetupConnection();
    TForm_Main w(app);
    ASSERT_TRUE(w.DatabaseOpen());
    EXPECT_EQ(w.CurrentFrame(), w.Frame_Inbox) << "the inbox shows first";
    ASSERT_EQ(w.TreeView_MailFolders->topLevelItemCount(), 4);
    // Each node carries its number in the user role of column 0; the numbers follow the order of
    // the tree.
    const int data[] = {9000, 9001, 9002, 9003};
    const char* texts[] = {"收件箱", "发件箱", "已发出", "回收站"};
    for (int i = 0; i < 4; ++i) {
        QTreeWidgetItem* node = w.TreeView_MailFolders->topLevelItem(i);
        EXPECT_EQ(node->text(0), Q(texts[i]));
        EXPECT_EQ(node->data(0, Qt::UserRole).toInt(), data[i]);
        EXPECT_EQ(w.TreeView_MailFolders->visualItemRect(node).height(), 35);
    }

    // "已发出" and "发件箱" lead to the same view and differ only in the tab brought to the front, so
    // the frame alone would not tell them apart.
    w.TreeView_MailFolders->setCurrentItem(Node(w, "已发出"));
    EXPECT_EQ(w.CurrentFrame(), w.Frame_Outbox);
    EXPECT_EQ(w.Frame_Outbox->PageControl1->currentWidget(),
              static_cast<QWidget*>(w.Frame_Outbox->TabSheet_Sent));
    w.TreeView_MailFolders->setCurrentItem(Node(w, "发件箱"));
    EXPECT_EQ(w.Frame_Outbox->PageControl1->currentWidget(),
              static_cast<QWidget*>(w.Frame_Outbox->TabSheet_Queue));
    w.TreeView_MailFolders->setCurrentItem(Node(w, "回收站"));
    EXPECT_EQ(w.CurrentFrame(), w.Frame_Trash);
    w.ToolButton_Config->click();
    EXPECT_EQ(w.CurrentFrame(), w.Frame_Config);
    w.ToolButton_Help->click();
    EXPECT_EQ(w.CurrentFrame(), w.Frame_Help);
    w.TreeView_MailFolders->setCurrentItem(Node(w, "收件箱"));
    EXPECT_EQ(w.CurrentFrame(), w.Frame_Inbox);
    // Only the shown view is visible.
    w.show();
    // isVisible() is false for every child of a window that is not shown, so this check has to
    // come after show().
    EXPECT_TRUE(w.Frame_Inbox->isVisible());
    EXPECT_FALSE(w.Frame_Outbox->isVisible());

    // After a view without a node, the node that was current before is no longer highlighted, and a
    // click on it shows its view.
    for (QToolButton* button : {w.ToolButton_Config, w.ToolButton_Help}) {
        button->click();
        // Qt reports a new current item only when it changes. Had the inbox node stayed current,
        // the click below would change nothing and the help or settings view would remain.
        EXPECT_EQ(w.TreeView_MailFolders->currentItem(), nullptr);
        EXPECT_TRUE(w.TreeView_MailFolders->selectedItems().isEmpty());
        QTreeWidgetItem* inbox = Node(w, "收件箱");
        // visualItemRect is in viewport coordinates, so the click goes to the viewport and not to
        // the tree widget itself.
        QTest::mouseClick(w.TreeView_MailFolders->viewport(), Qt::LeftButton, {},
                          w.TreeView_MailFolders->visualItemRect(inbox).center());
        EXPECT_EQ(w.CurrentFrame(), w.Frame_Inbox) << button->text().toStdString();
    }

    EXPECT_EQ(w.ToolButton_NewMail->text(), Q("发送"));
    EXPECT_EQ(w.ToolButton_NewMail->toolTip(), Q("新邮件 (Ctrl+N)"));
    EXPECT_EQ(w.ToolButton_NewMail->size(), QSize(100, 50));
    EXPECT_EQ(w.Frame_Help->Memo_Help->document()->blockCount(), 22);
}

TEST_F(MainWindowTest, KeysOpenCloseReloadAndDeleteAndEveryButtonSaysWhatItDoes) {
    const std::int64_t sent = AddBatch(BatchTypeSend, 1, FolderSent);
    CloseSetupConnection();
    TForm_Main w(app);
    w.show();
    // Shortcuts are delivered in the active window only, so the keys below would be lost without
    // this and the wait after it.
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    int newBatch = 0;
    // Stands in for the new-batch window: the comma expression counts the call and returns false,
    // so Ctrl+N can be checked without a dialog opening.
    w.newBatchWindow = [&](QWidget&) { return ++newBatch, false; };

    QTest::keyClick(&w, Qt::Key_F1);
    EXPECT_EQ(w.CurrentFrame(), w.Frame_Help);
    QTest::keyClick(&w, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(newBatch, 1);
    // Ctrl+N also leaves the help view opened by F1 and brings the outbox to the front.
    EXPECT_EQ(w.CurrentFrame(), w.Frame_Outbox);

    // F5 reopens the shown lists: a batch sent by another process appears.
    w.SelectNode(NodeSent);
    // The row goes straight into the table and no list is told of it, so the sent list still has
    // one row until F5.
    const std::int64_t other = AddBatch(BatchTypeSend, 1, FolderSent);
    EXPECT_EQ(w.Frame_Outbox->TabSheet_Sent->Grid->RowCount(), 1);
    QTest::keyClick(w.Frame_Outbox->TabSheet_Sent->Grid, Qt::Key_F5);
    EXPECT_EQ(w.Frame_Outbox->TabSheet_Sent->Grid->RowCount(), 2);
    // Delete is the page's "删除": the current batch goes to the trash.
    TListView& list = *w.Frame_Outbox->TabSheet_Sent->Grid;
    // Selects row after row until the wanted batch is current, so the test does not rely on the
    // list's order. If no row matches, the loop ends at the last one and the check below stops the
    // test.
    for (int r = 0; r < list.RowCount() && list.CurrentInt("batchid") != other; ++r)
        list.selectRow(r);
    ASSERT_EQ(w.Frame_Outbox->TabSheet_Sent->Grid->CurrentInt("batchid"), other);
    QTest::keyClick(w.Frame_Outbox->TabSheet_Sent->Grid, Qt::Key_Delete);
    // Folder 50 now holds the one mail of the deleted batch, while the other batch is still in 11,
    // the folder of sent mails.
    EXPECT_EQ(Count("select count(*) from mailmess where folderid = 50"), 1);
    EXPECT_EQ(
        Count("select count(*) from mailmess where folderid = 11 and batchid = " + std::to_string(sent)), 1);
    // In the trash it is "永久删除", which asks first.
    w.SelectNode(NodeTrash);
    {
        // The block limits this answer to the one question. A non-empty text proves that the
        // question was asked, and the unchanged count after the block proves that "取消" was obeyed.
        test::TQuestionAnswer no(Q("取消"));
        QTest::keyClick(w.Frame_Trash->DBGrid_Trash, Qt::Key_Delete);
        EXPECT_FALSE(no.Question().isEmpty());
    }
    EXPECT_EQ(Count("select count(*) from mailmess where folderid = 50"), 1);

    // Every button of the tool bar and the views says what it does.
    for (QAbstractButton* b : w.findChildren<QPushButton*>())
        EXPECT_FALSE(b->toolTip().isEmpty()) << b->text().toStdString();
    for (QAbstractButton* b : {w.ToolButton_NewMail, w.ToolButton_Config, w.ToolButton_Help,
                               w.ToolButton_GetMail, w.ToolButton_Exit})
        EXPECT_FALSE(b->toolTip().isEmpty()) << b->text().toStdString();
    // The question may have taken the activation away from the window, and Ctrl+Q needs it back.
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowTest, TheLayoutSurvivesARestartAndListsSortByAClickOnATitle) {
    // Ids 1, 2 and 3 get 1, 3 and 2 MiB, so sorting by size gives another order than sorting by id
    // and the two cannot be mistaken for each other.
    for (int mails : {1, 3, 2})
        AddBatch(BatchTypeSend, mails, FolderSent);
    CloseSetupConnection();
    // Kept outside the block below, so that the size of the first window can be compared with that
    // of the second.
    QSize left;
    // Reads ids through the model's display cells, which follow the sorting. Rows() is used only
    // to find the column, since it holds the query result itself.
    const auto ids = [](const TListView& list) {
        std::vector<std::int64_t> shown;
        const int c = list.Model().Rows().ColumnIndex("batchid");
        for (int r = 0; r < list.RowCount(); ++r)
            shown.push_back(list.Model().data(list.Model().index(r, c), Qt::DisplayRole).toLongLong());
        return shown;
    };
    {
        TForm_Main w(app);
        EXPECT_LE(w.width(), 1180);
        EXPECT_LE(w.height(), 660) << "a first start fits a 1366 x 768 screen";
        w.show();
        w.SelectNode(NodeSent);
        TListView& sent = *w.Frame_Outbox->TabSheet_Sent->Grid;
        const std::vector<std::int64_t> statementOrder = ids(sent);
        ASSERT_EQ(statementOrder.size(), 3u);
        // Sorting by "ID": up, down, then the statement's order again; the current row follows.
        const int idColumn = sent.Model().Rows().ColumnIndex("batchid");
        // The section position is relative to the header's viewport, where the click is sent too;
        // 5 pixels further lies inside the title.
        const QPoint title(sent.horizontalHeader()->sectionViewportPosition(idColumn) + 5, 5);
        QTest::mouseClick(sent.horizontalHeader()->viewport(), Qt::LeftButton, {}, title);
        EXPECT_EQ(ids(sent), (std::vector<std::int64_t>{1, 2, 3}));
        sent.selectRow(0);
        EXPECT_EQ(sent.CurrentInt("batchid"), 1);
        QTest::mouseClick(sent.horizontalHeader()->viewport(), Qt::LeftButton, {}, title);
        EXPECT_EQ(ids(sent), (std::vector<std::int64_t>{3, 2, 1}));
        w.Frame_Outbox->Reload(); // a reopening keeps the user's sorting
        EXPECT_EQ(ids(sent), (std::vector<std::int64_t>{3, 2, 1}));
        QTest::mouseClick(sent.horizontalHeader()->viewport(), Qt::LeftButton, {}, title);
        EXPECT_EQ(ids(sent), statementOrder);
        // "发出" sorts by the sizes its cells show (1, 3 and 2 MiB), not by the statement's blank.
        const int progressColumn = sent.Model().Rows().ColumnIndex("progress");
        const QPoint progressTitle(sent.horizontalHeader()->sectionViewportPosition(progressColumn) + 5, 5);
        QTest::mouseClick(sent.horizontalHeader()->viewport(), Qt::LeftButton, {}, progressTitle);
        // Batch 1 shows 1 MiB, batch 3 shows 2 and batch 2 shows 3, hence 1, 3, 2 going up. The
        // first click on another title starts at ascending again.
        EXPECT_EQ(ids(sent), (std::vector<std::int64_t>{1, 3, 2}));
        QTest::mouseClick(sent.horizontalHeader()->viewport(), Qt::LeftButton, {}, progressTitle);
        EXPECT_EQ(ids(sent), (std::vector<std::int64_t>{2, 3, 1}));
        QTest::mouseClick(sent.horizontalHeader()->viewport(), Qt::LeftButton, {}, progressTitle);
        EXPECT_EQ(ids(sent), statementOrder);

        w.resize(900, 640);
        QApplication::processEvents();
        // Read back after the events have run, as the window may not take exactly 900 x 640; the
        // restart is compared with the size it really had.
        left = w.size(); // at least the window's minimum
        // The two sizes need not add up to the splitter's width; only the first pane's 120 is
        // compared after the restart.
        w.Splitter_Main->setSizes({120, 580});
        sent.horizontalHeader()->resizeSection(sent.Model().Rows().ColumnIndex("subject"), 333);
        w.close();
    }
    TForm_Main w(app);
    w.show();
    QApplication::processEvents();
    EXPECT_EQ(w.size(), left);
    EXPECT_EQ(w.Splitter_Main->sizes().value(0), 120);
    const TListView& sent = *w.Frame_Outbox->TabSheet_Sent->Grid;
    EXPECT_EQ(sent.columnWidth(sent.Model().Rows().ColumnIndex("subject")), 333);
    // The text holds name and width of the one column that was resized; columns left at their
    // layout's width do not appear in it.
    EXPECT_EQ(sent.ColumnWidthsText(), "subject:333");
}

TEST_F(MainWindowTest, ListsShowTheirColumnsAndTheProgress) {
    // One batch for each of three lists. The third was sent before it went to the trash, yet the
    // sent list must stay empty, because a mail's present folder decides where it shows.
    AddBatch(BatchTypeSend, 3, FolderOutboxQueue);
    AddBatch(BatchTypeReceive, 2, FolderDownloaded);
    AddBatch(BatchTypeSend, 5, FolderTrash, FolderSent);
    CloseSetupConnection();
    TForm_Main w(app);
    TListView& queue = *w.Frame_Outbox->TabSheet_Queue->Grid;
    EXPECT_EQ(queue.RowCount(), 1);
    EXPECT_EQ(queue.ShownCaptions(),
              QStringList({Q("标题"), Q("接收地址"), Q("发出"), Q("时间"), Q("发送地址"), Q("ID")}));
    EXPECT_EQ(w.Frame_Inbox->TabSheet_Down->Grid->RowCount(), 1);
    EXPECT_EQ(w.Frame_Outbox->TabSheet_Sent->Grid->RowCount(), 0);

    TListView& trash = *w.Frame_Trash->DBGrid_Trash;
    ASSERT_EQ(trash.RowCount(), 1);
    EXPECT_EQ(trash.ShownCaptions(),
              QStringList({Q("标题"), Q("接收地址"), Q("发送地址"), Q("大小"), Q("时间"), Q("ID")}));
    // Reads the display text of row 0 only, with the column looked up by name, so the order of the
    // columns does not matter.
    auto cell = [](TListView& l, const char* column) {
        const int c = l.Model().Rows().ColumnIndex(column);
        return l.Model().data(l.Model().index(0, c), Qt::DisplayRole).toString();
    };
    // The size reads as in the other lists, with its decimal.
    EXPECT_EQ(cell(trash, "basizem"), Q("5.0M"));
    // 3879731 / 1048576 is just under 3.7, so the cell must read "3.7M"; whole-number division
    // would give 3. The condition on mailcount leaves the queued batch of 3 mails alone.
    Db().ExecuteDirect("update mailbatch set attachsize = 3879731 where batchtype = " +
                       std::to_string(BatchTypeSend) + " and mailcount = 5");
    w.Frame_Trash->Reload();
    EXPECT_EQ(cell(trash, "basizem"), Q("3.7M"));
    EXPECT_EQ(cell(trash, "createtime"), QString::fromStdString(FormatStamp("yy/mm/dd hh:nn", 46000.5)));
    EXPECT_EQ(cell(trash, "subject"), Q("资料 3"));
    // Three mails of 1 MiB wait in the queue and none has gone out, hence 0.0M of 3.0M.
    EXPECT_EQ(cell(queue, "progress"), Q("0.0M / 3.0M"));
    EXPECT_EQ(trash.columnWidth(trash.Model().Rows().ColumnIndex("subject")), 300);
    EXPECT_EQ(trash.verticalHeader()->defaultSectionSize(), 25);
}

TEST_F(MainWindowTest, RestoreAndPurgeChangeTheStoreAndTheLists) {
    const std::int64_t sent = AddBatch(BatchTypeSend, 2, FolderTrash, FolderSent);
    // Despite its name this is the newer batch, with id 2 against 1, so it heads the trash list.
    // It stays there when the other one is restored and is the one purged later.
    const std::int64_t old = AddBatch(BatchTypeReceive, 1, FolderTrash, FolderDownloaded);
    CloseSetupConnection();
    TForm_Main w(app);
    TFrame_Trash& trash = *w.Frame_Trash;
    ASSERT_EQ(trash.DBGrid_Trash->RowCount(), 2);
    EXPECT_EQ(w.Frame_Outbox->TabSheet_Sent->Grid->RowCount(), 0);

    // The newest batch is first; restoring it puts it back in the sent list.
    ASSERT_EQ(trash.DBGrid_Trash->CurrentInt("batchid"), old);
    trash.DBGrid_Trash->selectRow(1);
    ASSERT_EQ(trash.DBGrid_Trash->CurrentInt("batchid"), sent);
    trash.BitBtn_Restore->click();
    // Both mails of the batch return to folder 11, the one AddBatch stored as their previous
    // folder.
    EXPECT_EQ(Count("select count(*) from mailmess where folderid = 11"), 2);
    EXPECT_EQ(trash.DBGrid_Trash->RowCount(), 1);
    EXPECT_EQ(w.Frame_Outbox->TabSheet_Sent->Grid->RowCount(), 1);

    // Purging asks first; "取消" keeps the batch, "永久删除" deletes it.
    {
        test::TQuestionAnswer no(Q("取消"));
        trash.BitBtn_RemoveBatch->click();
        // The question has to name the batch by its id, so that the user can see which one would
        // be lost.
        EXPECT_TRUE(no.Question().contains(Q("永久删除第 %1 批次").arg(old))) << no.Question().toStdString();
    }
    EXPECT_EQ(Count("select count(*) from mailbatch where id = " + std::to_string(old)), 1);
    test::TQuestionAnswer yes(Q("永久删除"));
    trash.BitBtn_RemoveBatch->click();
    EXPECT_FALSE(yes.Question().isEmpty());
    EXPECT_EQ(Count("select count(*) from mailbatch where id = " + std::to_string(old)), 0);
    // Purging must take the mails along with the batch row; otherwise they would be left pointing
    // to a batch that is gone.
    EXPECT_EQ(Count("select count(*) from mailmess where batchid = " + std::to_string(old)), 0);
    EXPECT_EQ(trash.DBGrid_Trash->RowCount(), 0);

    // With an empty list both buttons only beep.
    const std::int64_t changes = Db().TotalChanges();
    trash.BitBtn_Restore->click();
    trash.BitBtn_RemoveBatch->click();
    EXPECT_EQ(Db().TotalChanges(), changes);
}

TEST_F(MainWindowTest, ConfigStoresTheVolumeSizeAndCompactsTheStore) {
    CloseSetupConnection();
    TForm_Main w(app);
    TFrame_Config& config = *w.Frame_Config;
    // Without a stored choice it shows what new batches start with.
    EXPECT_EQ(config.ComboBox_VolSize->count(), 9);
    EXPECT_EQ(config.ComboBox_VolSize->currentText(), Q("2M"));
    // Choosing an entry is enough to store it; there is no separate save step, so the setting is
    // read back at once.
    config.ComboBox_VolSize->setCurrentIndex(4);
    std::int32_t stored = -1;
    ASSERT_TRUE(GetSettingInt(Db(), CfgVolumeSizeIndex, stored));
    EXPECT_EQ(stored, 4);
    // The new-batch window's default compression beside it: 自动 until one is chosen.
    ASSERT_EQ(config.ComboBox_Compression->count(), 5);
    EXPECT_EQ(config.ComboBox_Compression->currentText(), Q("自动"));
    config.ComboBox_Compression->setCurrentIndex(3);
    ASSERT_TRUE(GetSettingInt(Db(), CfgCompressionIndex, stored));
    EXPECT_EQ(stored, 3);

    // Rows kept and rows deleted while the program runs: they sit in the write-ahead log beside the
    // store file until compacting folds them in, and the size counts them there too.
    Db().ExecuteDirect("create table filler (b blob)");
    // Twelve blobs of 100000 bytes make about 1.2 MB. Deleting all but the first two rows leaves
    // 200000 bytes of content, which is where the bounds of 1000000 and 200000 below come from.
    for (int i = 0; i < 12; ++i)
        Db().ExecuteDirect("insert into filler values (randomblob(100000))");
    Db().ExecuteDirect("delete from filler where rowid > 2");
    // file_size sees the store file alone, while StoreFileSize also counts the log beside it.
    // Their difference shows that the new rows are still in the log.
    const std::int64_t file = static_cast<std::int64_t>(std::filesystem::file_size(app.DatabasePath()));
    const std::int64_t before = StoreFileSize(app.DatabasePath());
    EXPECT_GT(before, file + 1000000);
    // The rows were written without this view knowing, so it has to measure again before its label
    // is read.
    config.RefreshSize();
    EXPECT_EQ(config.Label_DBSize->text(), QString::fromStdString(FormatCount(before) + " Bytes"));
    // The window is not shown here, so isVisible() would be false for any label; isHidden() tells
    // whether this one was hidden itself. Its text is filled in all the same.
    EXPECT_TRUE(config.Label_SqliteVersion->isHidden());
    EXPECT_TRUE(config.Label_SqliteVersion->text().startsWith("SQLite: 3."));

    // Connected before the click so that the signal at the start is caught too. Compacting goes on
    // after click() returns; the second signal, carrying false, marks its end.
    QSignalSpy busy(&config, &TFrame_Config::StoreBusy);
    config.BitBtn_VacuumDB->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return busy.count() == 2; }, 60000));
    EXPECT_FALSE(busy.at(1).at(0).toBool());
    const std::int64_t after = StoreFileSize(app.DatabasePath());
    EXPECT_LT(after, before);
    EXPECT_GT(after, 200000); // the rows kept
    EXPECT_EQ(config.Label_DBSize->text(), QString::fromStdString(FormatCount(after) + " Bytes"));
    // No wait cursor may be left over once the work is done.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(w.StatusPanels[1]->text().toStdString(),
              "数据库已清理:   " + FormatCount(before) + " Bytes -> " + FormatCount(after) + " Bytes");
    // The store still takes changes afterwards.
    EXPECT_TRUE(SetSettingInt(Db(), CfgVolumeSizeIndex, 1));
}

TEST_F(MainWindowTest, StatusBarShowsClockAndLunarDate) {
    CloseSetupConnection();
    TForm_Main w(app);
    struct Case {
        TDateParts at;
        const char* clock;
        const char* lunar;
    };
    // The first date opens a leap month, marked with 闰. The second is the winter solstice, whose
    // name follows the day. The third is the first day of the lunar year, one second after
    // midnight, so the date has to turn over with the clock.
    const Case cases[] = {
        {{2025, 7, 25, 10, 11, 12}, "2025-07-25 10:11:12", "六月闰初一"},
        {{2025, 12, 21, 23, 59, 59}, "2025-12-21 23:59:59", "十一月初二 冬至"},
        {{2026, 2, 17, 0, 0, 1}, "2026-02-17 00:00:01", "一月初一"},
    };
    for (const Case& c : cases) {
        // With a fixed clock and the timer's handler called by hand, the result depends neither on
        // today's date nor on waiting for a tick.
        w.SetClock([&] { return EncodeDateTime(c.at); });
        w.Timer_SysClockTimer();
        EXPECT_EQ(w.StatusPanels[3]->text(), Q(c.clock));
        EXPECT_EQ(w.StatusPanels[2]->text(), Q(c.lunar));
    }
    w.show();
    w.resize(900, 600);
    QApplication::processEvents();
    // These two panels keep their widths in a window of 900 pixels. The events are processed first
    // because the layout is not applied until then.
    EXPECT_EQ(w.StatusPanels[3]->width(), 180);
    EXPECT_EQ(w.StatusPanels[2]->width(), 130);
}

TEST_F(MainWindowTest, ClosingWaitsForARunningWorker) {
    // About 20 MB are written and every second row is deleted, so roughly half can be given back.
    // That gives the vacuum enough work to be still running when the window closes, and the bound
    // of three quarters below some room.
    Db().ExecuteDirect("create table filler (b blob)");
    for (int i = 0; i < 200; ++i)
        Db().ExecuteDirect("insert into filler values (randomblob(100000))");
    Db().ExecuteDirect("delete from filler where rowid % 2 = 0");
    CloseSetupConnection();
    const std::int64_t before = StoreFileSize(app.DatabasePath());
    {
        TForm_Main w(app);
        w.show();
        w.Frame_Config->BitBtn_VacuumDB->click();
        // Without a vacuum still running, the close below would have nothing to wait for and the
        // test would prove nothing.
        ASSERT_TRUE(w.Frame_Config->Vacuuming());
        // Returns only when the vacuum has ended, so the checks that follow need no wait of their
        // own. The message and the wait cursor set for that time are still in place.
        w.close();
        EXPECT_EQ(w.StatusPanels[1]->text(), Q("正在退出, 请稍候..."));
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        // The vacuum ran to its end before the store was closed.
        EXPECT_EQ(app.Connection(), nullptr);
        EXPECT_FALSE(w.Frame_Config->Vacuuming());
        EXPECT_LT(StoreFileSize(app.DatabasePath()), before * 3 / 4);
    }
    // The wait cursor was still set after close(); it is gone once the window has been destroyed
    // at the end of the block.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    TDbConnection reopened(app.DatabasePath());
    std::string check;
    EXPECT_TRUE(GetValueText(reopened, "pragma integrity_check", check));
    EXPECT_EQ(check, "ok");
}

namespace {
// A worker that runs until it is stopped and then finishes its step with a store write, as a send or
// fetch step would.
class TStoreWriter : public TWorker {
public:
    TStoreWriter(TVRAPP& app) : TWorker(app.Dispatcher()), app_(app) {}
    // The thread has to end here and not in the base class: by the time a base destructor runs,
    // app_ and this class's Execute are no longer there to be used.
    ~TStoreWriter() override { StopAndWait(); }
    // Set on the worker's thread and polled from the test's, hence atomic.
    std::atomic<bool> started{false};

protected:
    // Pause returns false once a stop is asked for, which ends the loop. The insert therefore
    // happens after the stop request and needs a connection that is still open.
    bool Execute() override {
        started = true;
        while (Pause(20)) {
        }
        app_.Connection()->ExecuteDirect("insert into vrconfig (cfgid, cfgint) values (4242, 1)");
        return true;
    }

private:
    TVRAPP& app_;
};
} // namespace

TEST_F(MainWindowTest, ClosingStopsRegisteredWorkersBeforeTheStoreCloses) {
    CloseSetupConnection();
    {
        TForm_Main w(app);
        // Declared after the window, so the worker is destroyed before it.
        TStoreWriter worker(app);
        // Registration is what lets the closing window find the worker and stop it; the test
        // itself does not ask it to stop.
        app.Workers().Add(worker);
        ASSERT_TRUE(worker.Start());
        // Waits until Execute has been entered, so that close() meets a worker in the middle of
        // its step and not one about to begin.
        ASSERT_TRUE(QTest::qWaitFor([&] { return worker.started.load(); }, 30000));
        w.close();
        EXPECT_FALSE(worker.Running());
        EXPECT_EQ(app.Connection(), nullptr);
    }
    TDbConnection reopened(app.DatabasePath());
    std::int32_t written = 0;
    // Read through a new connection: the row is there only if the worker's last write reached the
    // file before the store was closed.
    EXPECT_TRUE(GetValueInt(reopened, "select cfgint from vrconfig where cfgid = 4242", written));
    EXPECT_EQ(written, 1);
}

TEST_F(MainWindowTest, WindowFontHasEveryCharacterOfTheTexts) {
    CloseSetupConnection();
    TForm_Main w(app);
    // Only the characters count, so the texts are run together without separators and repeated
    // ones do no harm.
    std::string all =
        std::string(rs_data_file_missing) + rs_exiting +
        "收件箱发件箱已发出回收站发送配置帮助接收退出新邮件" +
        "永久删除恢复已删除默认分卷大小清理数据库标题接收地址发送地址时间完成时间大小发出收到" +
        "开始发送停止发送开始接收停止接收保存附件到指定文件夹准备邮件正在准备邮件请稍候确定取消剩余时间闰";
    for (const auto& n : LunarMonthNames)
        all += n;
    for (const auto& n : LunarDayNames)
        all += n;
    for (const auto& n : SolarTermNames)
        all += n;
    for (const auto& line : OptionLists().help)
        all += line;
    // A raw font is one physical font without the fallbacks Qt uses when drawing, so a character
    // that another font would fill in still counts as missing.
    const QRawFont raw = QRawFont::fromFont(w.font());
    ASSERT_TRUE(raw.isValid());
    QString missing;
    // UCS-4 makes each character one unit, even outside the basic plane, where QString needs two.
    // ASCII is skipped.
    for (const char32_t c : QString::fromStdString(all).toUcs4())
        if (c > 0x7f && !raw.supportsCharacter(c))
            missing += QString::fromUcs4(&c, 1);
    EXPECT_TRUE(missing.isEmpty()) << "font " << w.font().family().toStdString() << " lacks "
                                   << missing.toStdString();
}

TEST(QtTranslation, QtsOwnButtonsAndMessagesAreChinese) {
    ASSERT_TRUE(InstallQtTranslation(*QCoreApplication::instance())) << "qt6-translations-l10n installed?";
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Ok)->text(), Q("确定"));
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), Q("取消"));
    // Must match Qt's source text exactly, since that is the lookup key. translate() returns the
    // key itself when it finds nothing, so a differing result means a translation was found.
    const char* missing = "%1\nDirectory not found.\nPlease verify the correct directory name was given.";
    EXPECT_NE(QCoreApplication::translate("QFileDialog", missing), QString::fromUtf8(missing));
    // The other tests read Qt's English texts.
    for (QTranslator* t : QCoreApplication::instance()->findChildren<QTranslator*>())
        QCoreApplication::removeTranslator(t);
}

TEST(ProgressPieces, RemainingTimeReadsHoursMinutesSeconds) {
    // 3723 is 3600 + 2 * 60 + 3, hence "1h02m03s". Minutes and seconds get two digits only behind
    // a larger unit, so 5 stays "5s", and zero parts are kept, as in "10h00m00s".
    const std::pair<std::int64_t, const char*> cases[] = {
        {59, "59s"}, {60, "1m00s"}, {307, "5m07s"}, {3723, "1h02m03s"}, {5, "5s"}, {36000, "10h00m00s"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(RemainingTimeText(seconds), Q("剩余时间:   ") + text) << seconds;
    // With no time left, or a negative one, the text is four blanks and not an empty string.
    EXPECT_EQ(RemainingTimeText(0), "    ");
    EXPECT_EQ(RemainingTimeText(-3), "    ");
}

TEST(ProgressPieces, StripShowsTheTransferAndHidesWithoutSubject) {
    QWidget host;
    // Owned by host, which deletes it as its child.
    auto* strip = new TFrame_Progress(&host);
    host.show();
    EXPECT_FALSE(strip->isVisible());
    // 1048576 of 3145728 bytes is a third, shown as 33; 61 seconds read "1m01s" and 2048 bytes a
    // second read "2.0 kB/s".
    strip->ShowProgress({"{G}", "[1/3]资料", 61, 2048, 1048576, 3145728});
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->ProgressBar->value(), 33);
    EXPECT_EQ(strip->Label_TimeLeft->text(), Q("剩余时间:   1m01s"));
    EXPECT_EQ(strip->Guid(), "{G}");
    EXPECT_EQ(strip->Label_Speed->text(), Q("2.0 kB/s"));
    // An empty subject ends the display: the strip hides and its bar and time are reset, so
    // nothing old shows when the next transfer begins. The total of 0 must be harmless here.
    strip->ShowProgress({"{G}", "", 0, 0, 10, 0});
    EXPECT_FALSE(strip->isVisible());
    EXPECT_EQ(strip->ProgressBar->value(), 0);
    EXPECT_EQ(strip->Label_TimeLeft->text(), "    ");
}

TEST(ProgressPieces, RateReadsWithItsUnit) {
    // Units step by 1024: 19922944 is 19 * 1048576, hence "19.0 MB/s". Plain bytes have no decimal
    // and a negative rate reads as 0. The last value does not fit in 32 bits, hence the LL.
    const std::pair<std::int64_t, const char*> cases[] = {{-5, "0 B/s"},           {800, "800 B/s"},
                                                          {1024, "1.0 kB/s"},      {524288, "512.0 kB/s"},
                                                          {19922944, "19.0 MB/s"}, {3LL << 30, "3.0 GB/s"}};
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(RateText(bytes), Q(text)) << bytes;
}

// A drawn cell longer than its layout's width (the server window's "[接收中] 3.7M / 3.7M") widens its
// column, so that its text is not cut; a width the user set stays.
TEST(ListView, ADrawnColumnIsAsWideAsItsText) {
    TDbResult rows;
    rows.columns = {"subject", "progress"};
    rows.rows = {{std::string("资料"), std::string(" ")}};
    const std::vector<TShowColCfg> layout = {{"subject", "标题", "", 300, 0},
                                             {"progress", "大小", "", 60, 1, ColAlignRight, ColAlignCenter}};
    const QString text = Q("[接收中] 3.7M / 3.7M");
    // The drawn text replaces the statement's cell, which is a single blank, so only this text can
    // make the column wider than the layout's 60.
    const TDrawnColumns drawn = {
        {"progress", {[&](const TDbResult&, size_t) { return text.toStdString(); }, {}}}};
    TListView list;
    list.Open(rows, layout, drawn);
    EXPECT_GT(list.columnWidth(1), list.fontMetrics().horizontalAdvance(text));
    // A width given in this form counts as the user's own. Opening the same rows again must leave
    // it at 50, although the text needs more.
    list.SetColumnWidthsText("progress:50");
    list.Open(rows, layout, drawn);
    EXPECT_EQ(list.columnWidth(1), 50);
}

TEST_F(MainWindowTest, TheTitleShowsTheTransfersPercentageWhileItRuns) {
    CloseSetupConnection();
    TForm_Main w(app);
    const QString plain = w.windowTitle();
    // A third of the bytes gives 33%, the same figure as the strip's bar.
    w.Frame_Outbox->Frame_Progress->ShowProgress({"{G}", "[1/3]资料", 61, 2048, 1048576, 3145728});
    EXPECT_EQ(w.windowTitle(), Q("33% - Vostrel"));
    // The outbox transfer has not ended, yet the title changes to the inbox's 3 of 4 bytes: the
    // latest report decides what it shows.
    w.Frame_Inbox->Frame_Progress->ShowProgress({"{H}", "[2/3]资料", 1, 2048, 3, 4});
    EXPECT_EQ(w.windowTitle(), Q("75% - Vostrel"));
    // An empty progress has no subject, which ends the display and brings the plain title back.
    w.Frame_Inbox->Frame_Progress->ShowProgress({});
    EXPECT_EQ(w.windowTitle(), plain);
}

TEST(ProgressPieces, LogWindowShowsItselfForANewLine) {
    TForm_ProgressLog log;
    EXPECT_EQ(log.windowTitle(), Q("准备邮件"));
    EXPECT_TRUE(log.BitBtn_Cancel->isHidden());
    EXPECT_FALSE(log.isVisible());
    log.AddLog("打包完成");
    EXPECT_TRUE(log.isVisible());
    const QString line = log.Memo_Log->toPlainText();
    // Anchored at both ends, so the log must hold exactly one line: stamp, separator and text,
    // with nothing after it.
    EXPECT_TRUE(QRegularExpression(Q("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  -  打包完成$"))
                    .match(line)
                    .hasMatch())
        << line.toStdString();
    bool cancelled = false;
    log.OnCancel = [&](TForm_ProgressLog&) { cancelled = true; };
    // click() works on a hidden button as long as it is enabled, so the callback can be tested
    // without showing the button.
    log.BitBtn_Cancel->click();
    EXPECT_TRUE(cancelled);
    log.ClearLog();
    EXPECT_TRUE(log.Memo_Log->toPlainText().isEmpty());
}

TEST(ProgressPieces, StatusShapeFollowsTheWorkersWord) {
    TStatusShape shape;
    EXPECT_FALSE(shape.Circle());
    EXPECT_EQ(shape.Colour(), QColor(255, 0, 0));
    // Only "T" gives the red non-circle that the shape also starts with. It comes last, after four
    // green steps, so the change back to red is tested. A word the shape does not know is shown
    // like "R".
    const struct {
        const char* word;
        bool circle;
        QColor colour;
    } steps[] = {{"R", true, QColor(0, 255, 0)},
                 {"IDLE", false, QColor(0, 255, 0)},
                 {"EJ", true, QColor(0, 255, 0)},
                 {"other", true, QColor(0, 255, 0)},
                 {"T", false, QColor(255, 0, 0)}};
    for (const auto& s : steps) {
        shape.SetStatus(s.word);
        EXPECT_EQ(shape.Circle(), s.circle) << s.word;
        EXPECT_EQ(shape.Colour(), s.colour) << s.word;
    }
}

TEST(LogGrid, KeepsTheNewestLineInViewAndTrimsInOneStep) {
    TLogGrid grid;
    grid.SetClock([] { return EncodeDateTime({2025, 3, 4, 5, 6, 7}); });
    // Fills the grid past its limit in one go. The next line trims it to 8000 rows and adds
    // itself, giving 8001, with the last row, 8000 counted from zero, as the current one.
    grid.setRowCount(9001);
    grid.AddLog("第一行");
    EXPECT_EQ(grid.rowCount(), 8001);
    EXPECT_EQ(grid.currentRow(), 8000);
    EXPECT_EQ(grid.item(8000, 0)->text(), "03-04 05:06:07");
    EXPECT_EQ(grid.item(8000, 1)->text(), Q("第一行"));
    grid.AddLog("x");
    // The grid grows again without a trim: rows are cut in one large step after many lines, not
    // one for each new line.
    EXPECT_EQ(grid.rowCount(), 8002);
}

} // namespace vr
