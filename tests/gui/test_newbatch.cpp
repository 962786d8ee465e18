// The new-batch window driven as a user would: a real store file, the real archiver, workers on threads.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDropEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include "app/batchpage.h"
#include "app/frmmain.h"
#include "app/frmprogress.h"
#include "app/uidispatcher.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "batch/franewbatch.h"
#include "batch/frmnewbatch.h"
#include "mail/maildate.h"
#include "send/fraoutbox.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr {

namespace {

// Literals are read as UTF-8, so the Chinese captions written in this source can be compared
// directly with widget text.
QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Overload for paths, so that Q(file) can be handed straight to AddFile or FormDropFiles. The
// path's bytes are taken as UTF-8 too.
QString Q(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// Each test gets a directory and store of its own, so row counts start from zero. Keep dir
// declared before app: members are destroyed in reverse order, so app goes while the directory
// object still exists.
class NewBatchWindowTest : public ::testing::Test {
protected:
    test::TTempDir dir;
    TVRAPP app;

    // The program path and the store file under db come before OpenDatabase. The open is checked
    // with EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor; the test body therefore still runs after a failure here.
    NewBatchWindowTest() {
        app.SetProgramPath((dir / "vostrel").string());
        app.SetDispatcher(std::make_unique<TUiDispatcher>());
        test::MakeStoreFile(dir / "db" / "vostrel.db");
        std::filesystem::create_directories(dir / "working" / "outbox");
        EXPECT_TRUE(app.OpenDatabase());
    }
    // n starts at -1, a value count(*) cannot give, so a query that leaves it untouched fails the
    // comparison and does not pass for 0.
    int Count(const std::string& sql) {
        std::int32_t n = -1;
        GetValueInt(*app.Connection(), sql, n);
        return n;
    }
    // The name may hold folders, as in "tree/sub/b"; the missing ones are made first. The size is
    // also the second argument of RandomBytes, so files of equal size are made from equal
    // arguments.
    std::filesystem::path MakeFile(const std::string& name, std::size_t bytes) {
        const auto path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        test::WriteFile(path, test::RandomBytes(bytes, static_cast<unsigned>(bytes)));
        return path;
    }
    static QString LogText(TFrame_NewBatch& f) { return f.ProgressLog->Memo_Log->toPlainText(); }
    // A window filled as a user would, without the test login.
    void Fill(TFrame_NewBatch& f) {
        // setText replaces the whole field, which a new window fills with "@" and the mail domain.
        f.Edit_SentTo->setText(Q("to@example.org"));
        f.Edit_Subject->setText(Q("资料"));
        f.Edit_SendFrom->setText(Q("me"));
        f.Edit_SendPW->setText(Q("secret"));
        // The box starts checked, so it has to be cleared before the prepare button is pressed.
        f.CheckBox_CheckSender->setChecked(false);
    }
    // Runs the event loop while it polls, for up to 120 seconds, and returns false on a timeout. A
    // blocking sleep would not do: the window could not handle any event meanwhile.
    static bool WaitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 120000); }
};

// FormDropFiles and the drag events take positions relative to the form, not to the widget under
// the pointer. w must sit inside the form, since mapTo only maps to an ancestor.
QPoint CentreOf(TForm_NewBatch& form, QWidget& w) {
    return w.mapTo(&form, w.rect().center());
}

} // namespace

TEST_F(NewBatchWindowTest, ControlsTextsAndChoices) {
    // The settings have to be stored before the form is built, because the checks below expect its
    // first state to show them.
    SetSettingInt(*app.Connection(), CfgVolumeSizeIndex, 1);
    SetSettingInt(*app.Connection(), CfgCompressionIndex, 2);
    SetSettingText(*app.Connection(), CfgLastSender, "remembered");
    TForm_NewBatch form(app);
    TFrame_NewBatch& f = *form.Frame;
    EXPECT_EQ(form.windowTitle(), Q("发送"));
    EXPECT_EQ(form.size(), QSize(800, 600));
    std::string domain = "@";
    domain += app.Endpoints().mailDomain;
    EXPECT_EQ(f.Edit_SentTo->text().toStdString(), domain);
    ASSERT_EQ(f.ComboBox_From_domain->count(), 1);
    EXPECT_EQ(f.ComboBox_From_domain->currentText().toStdString(), domain);
    EXPECT_EQ(f.Edit_SendFrom->text(), Q("remembered"));
    EXPECT_EQ(f.Edit_SendPW->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(f.CheckBox_CheckSender->isChecked());
    EXPECT_EQ(f.Edit_Subject->maxLength(), 70);
    // The form is never shown in this test, so isVisible() would be false for every child;
    // isHidden() tells the control that is really hidden from the others.
    EXPECT_TRUE(f.ComboBox_zip->isHidden());
    EXPECT_EQ(f.ComboBox_zip->count(), 2);
    EXPECT_EQ(f.ComboBox_vol->currentText(), Q("用7zip打包分卷发送 "));
    EXPECT_EQ(f.ComboBox_volsize->currentText(), Q("1M")) << "the stored default replaces 2M";
    ASSERT_EQ(f.ComboBox_compression->count(), 5);
    EXPECT_EQ(f.ComboBox_compression->itemText(0), Q("自动"));
    EXPECT_EQ(f.ComboBox_compression->currentText(), Q("快速")) << "the stored default replaces 自动";
    // The level is not the index of the choice: index 2 gives level 1, and index 4 below gives
    // level 9.
    EXPECT_EQ(f.Input().compressionLevel, 1);
    f.ComboBox_compression->setCurrentIndex(4);
    EXPECT_EQ(f.Input().compressionLevel, 9);
    EXPECT_EQ(f.BitBtn_Cancel->text(), Q("取消(&C)"));

    const QStringList titles = {Q(" "), Q("文件 / 文件夹"), Q("大小"), Q("时间")};
    const int widths[] = {20, 450, 120, 170};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(f.StringGrid_DirFiles->horizontalHeaderItem(c)->text(), titles[c]);
        EXPECT_EQ(f.StringGrid_DirFiles->columnWidth(c), widths[c]);
    }

    // Only packing into volumes takes a volume size.
    const struct {
        // Mode 0 stands last so that the loop also sees the controls come back after modes 1 and 2
        // have disabled them. Placed first, it would only confirm the initial state.
        int index;
        bool enabled;
    } modes[] = {{1, false}, {2, false}, {0, true}};
    for (const auto& m : modes) {
        f.ComboBox_vol->setCurrentIndex(m.index);
        EXPECT_EQ(f.ComboBox_volsize->isEnabled(), m.enabled) << m.index;
        EXPECT_EQ(f.Label_volsize->isEnabled(), m.enabled) << m.index;
        EXPECT_EQ(f.ComboBox_compression->isEnabled(), m.enabled) << m.index;
    }
}

TEST_F(NewBatchWindowTest, FilesByButtonAndDropListedOnce) {
    const auto file = MakeFile("a.bin", 1234);
    TForm_NewBatch form(app);
    // CentreOf reads widget positions, and Qt applies pending layouts when the window is shown.
    form.show();
    TFrame_NewBatch& f = *form.Frame;
    f.AddFile(Q(file));
    // The same file dropped on the list, and another one dropped on the subject field.
    const auto other = MakeFile("b.bin", 10);
    form.FormDropFiles({Q(file)}, CentreOf(form, *f.StringGrid_DirFiles));
    form.FormDropFiles({Q(other)}, CentreOf(form, *f.Edit_Subject));
    // One count covers both drops: a repeated a.bin or an accepted drop on the subject field would
    // each make it 2.
    ASSERT_EQ(f.StringGrid_DirFiles->rowCount(), 1);
    EXPECT_EQ(f.StringGrid_DirFiles->item(0, 0)->text(), Q("F"));
    EXPECT_EQ(f.StringGrid_DirFiles->item(0, 1)->text(), Q(file));
    // The path's cell carries the kind of the row under UserRole: FileTag here, FolderTag for a
    // folder. Column 0 shows the same as F or D.
    EXPECT_EQ(f.StringGrid_DirFiles->item(0, 1)->data(Qt::UserRole).toInt(), FileTag);
    EXPECT_EQ(f.StringGrid_DirFiles->item(0, 2)->text().toStdString(), FormatCount(1234));
    EXPECT_EQ(f.StringGrid_DirFiles->item(0, 3)->text().size(), 19) << "yyyy-mm-dd hh:nn:ss";
    EXPECT_EQ(f.Edit_Subject->text(), QString());

    // b.bin is new to the list, as its first drop was refused, while the file that does not exist
    // is skipped without stopping the other. The total becomes 1234 + 10 = 1244, and removing row
    // 0 leaves 10.
    form.FormDropFiles({Q(other), Q(dir / "missing.bin")}, CentreOf(form, *f.StringGrid_DirFiles));
    ASSERT_EQ(f.StringGrid_DirFiles->rowCount(), 2);
    EXPECT_EQ(f.Label_Size->text().toStdString(), FormatCount(1244));
    f.StringGrid_DirFiles->selectRow(0);
    f.BitBtn_Delete->click();
    EXPECT_EQ(f.StringGrid_DirFiles->rowCount(), 1);
    EXPECT_EQ(f.Label_Size->text(), Q("10"));
}

TEST_F(NewBatchWindowTest, FolderIsSizedOnAWorker) {
    // One file of 1000 bytes at each of three depths: the expected 3000 is only reached if the
    // sizing goes down through all subfolders.
    for (const char* name : {"tree/a", "tree/sub/b", "tree/sub/deeper/c"})
        MakeFile(name, 1000);
    TForm_NewBatch form(app);
    TFrame_NewBatch& f = *form.Frame;
    f.AddFolder(Q(dir / "tree"));
    f.AddFolder(Q(dir / "tree")); // listed once
    // AddFolder returns before the folder has been measured. Until Sizing() turns false the
    // prepare button stays shut, so no batch starts with an unknown total.
    EXPECT_FALSE(f.BitBtn_PrepareMails->isEnabled()) << "the size is not known yet";
    ASSERT_TRUE(WaitFor([&] { return !f.Sizing(); }));
    ASSERT_EQ(f.StringGrid_DirFiles->rowCount(), 1);
    EXPECT_EQ(f.StringGrid_DirFiles->item(0, 0)->text(), Q("D"));
    EXPECT_EQ(f.StringGrid_DirFiles->item(0, 1)->data(Qt::UserRole).toInt(), FolderTag);
    EXPECT_EQ(f.StringGrid_DirFiles->item(0, 2)->text().toStdString(), FormatCount(3000));
    // The bar tells what the list holds, in the window's language, and follows the list.
    EXPECT_EQ(f.StatusBar1->currentMessage(), Q("共 3 个文件"));
    EXPECT_EQ(f.Label_Size->text().toStdString(), FormatCount(3000));
    EXPECT_EQ(f.TotalSize(), 3000);
    EXPECT_TRUE(f.BitBtn_PrepareMails->isEnabled());
    f.AddFile(Q(MakeFile("single", 10)));
    // The bar counts files, not rows: the list has two rows, but the folder's 3 files and the
    // single one make 4.
    EXPECT_EQ(f.StatusBar1->currentMessage(), Q("共 4 个文件"));
    // Row 0 is removed twice, first the folder and then the single file. With the list empty the
    // bar is cleared and does not report zero files.
    for (int left : {1, 0}) {
        f.StringGrid_DirFiles->selectRow(0);
        f.BitBtn_Delete->click();
        EXPECT_EQ(f.StringGrid_DirFiles->rowCount(), left);
    }
    EXPECT_EQ(f.StatusBar1->currentMessage(), QString());
}

TEST_F(NewBatchWindowTest, FailedChecksLeaveTheWindowEditable) {
    TForm_NewBatch form(app);
    TFrame_NewBatch& f = *form.Frame;
    Fill(f);
    f.BitBtn_PrepareMails->click();
    EXPECT_TRUE(LogText(f).endsWith(Q("  -   请选择需要发送的文件 "))) << LogText(f).toStdString();
    // The notice says why nothing is being prepared.
    EXPECT_EQ(f.ProgressLog->Label_Notice->text(), Q("请选择需要发送的文件"));
    EXPECT_TRUE(f.ProgressLog->isVisible());
    EXPECT_TRUE(f.isEnabled());
    EXPECT_TRUE(f.CanClose());
    // A refused check leaves no batch row behind.
    EXPECT_EQ(Count("select count(*) from mailbatch"), 0);

    // A second press starts a fresh log.
    f.Edit_Subject->setText(Q("   "));
    // The list is still empty too, so getting the title's message shows that the title is checked
    // before the files. A title of blanks counts as missing.
    f.BitBtn_PrepareMails->click();
    // The log has one text block per line; a line left from the first press would make it 2.
    EXPECT_EQ(f.ProgressLog->Memo_Log->document()->blockCount(), 1);
    EXPECT_TRUE(LogText(f).endsWith(Q(" 请输入邮件标题 ")));
    EXPECT_EQ(f.ProgressLog->Label_Notice->text(), Q("请输入邮件标题"));
}

TEST_F(NewBatchWindowTest, PreparationDisablesTheWindowThenClosesIt) {
    TForm_NewBatch form(app);
    form.show();
    TFrame_NewBatch& f = *form.Frame;
    Fill(f);
    f.AddFile(Q(MakeFile("one.bin", 3000)));
    f.AddFile(Q(MakeFile("two.bin", 5000)));
    f.BitBtn_PrepareMailsClick();
    // Checked before any event is processed, so the handler itself must disable the frame;
    // otherwise a second press could slip in before the worker reports.
    EXPECT_FALSE(f.isEnabled());
    EXPECT_FALSE(f.CanClose());
    EXPECT_EQ(f.ProgressLog->Label_Notice->text(), Q("正在准备邮件, 请稍候..."));
    // The log stays readable: enabled, in front, scrollable.
    EXPECT_TRUE(f.ProgressLog->isVisible());
    // Qt disables child widgets along with their parent unless they are windows, so this would
    // fail if the log were embedded in the disabled frame.
    EXPECT_TRUE(f.ProgressLog->isEnabled());
    EXPECT_TRUE(f.ProgressLog->Memo_Log->verticalScrollBar()->isEnabled());
    // The close box is refused while the archiver runs.
    QCloseEvent close;
    // A close event starts out accepted, so finding it not accepted means the form refused it.
    QApplication::sendEvent(&form, &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_TRUE(form.isVisible());

    // Success is seen by the form closing itself. After a failure it stays open, so the wait runs
    // out and the log is printed.
    ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); })) << LogText(f).toStdString();
    // The form lives on the test's stack and is only hidden by closing, so its frame and log can
    // still be read.
    EXPECT_TRUE(f.Prepared());
    // 3000 + 5000 = 8000 source bytes. Both files go into one archive, hence the single mail below
    // and the [1/1] in the log.
    EXPECT_EQ(Count("select count(*) from mailbatch where srcsize = 8000 and packtype = 1"), 1);
    EXPECT_EQ(Count("select count(*) from mailmess where folderid = 10"), 1);
    const QString log = LogText(f);
    EXPECT_TRUE(log.contains(Q("正在准备邮件...")));
    EXPECT_TRUE(log.contains(Q("7zip Exit code: 0")));
    EXPECT_TRUE(log.contains(Q("准备发送邮件:   [1/1] 资料")));
    std::string remembered;
    EXPECT_TRUE(GetSettingText(*app.Connection(), CfgLastSender, remembered));
    EXPECT_EQ(remembered, "me");
}

TEST_F(NewBatchWindowTest, FailedPreparationEnablesTheWindowAgain) {
    TForm_NewBatch form(app);
    form.show();
    TFrame_NewBatch& f = *form.Frame;
    Fill(f);
    f.ComboBox_vol->setCurrentIndex(1); // one mail per file
    const auto file = MakeFile("gone.bin", 100);
    f.AddFile(Q(file));
    // Removed after it was listed, so the checks on the button pass and the failure comes from the
    // preparation itself.
    std::filesystem::remove(file);
    f.BitBtn_PrepareMailsClick();
    // A failed preparation leaves the form open, so the end is recognised by CanClose() and not by
    // the form's visibility.
    ASSERT_TRUE(WaitFor([&] { return f.CanClose(); }));
    EXPECT_TRUE(f.isEnabled());
    EXPECT_FALSE(f.Prepared());
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(LogText(f).contains(Q("没有找到文件"))) << LogText(f).toStdString();
    EXPECT_EQ(f.ProgressLog->Label_Notice->text(), Q("准备邮件失败, 原因见下面的记录"));
    EXPECT_EQ(Count("select count(*) from mailbatch"), 0);
}

TEST_F(NewBatchWindowTest, FilesAndFoldersDraggedFromAFileManagerAreListed) {
    TForm_NewBatch form(app);
    form.show();
    TFrame_NewBatch& f = *form.Frame;
    const auto file = MakeFile("a.bin", 100);
    MakeFile("photos/b.jpg", 300);
    QMimeData names;
    names.setUrls({QUrl::fromLocalFile(Q(file)), QUrl::fromLocalFile(Q(dir / "photos"))});
    const QPoint onList = CentreOf(form, *f.StringGrid_DirFiles);
    // sendEvent delivers at once and takes no ownership, so the events and their mime data can
    // live on the stack. All three go to the form itself, with positions in its coordinates.
    QDragEnterEvent enter(onList, Qt::CopyAction, &names, Qt::LeftButton, {});
    QApplication::sendEvent(&form, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDragMoveEvent move(onList, Qt::CopyAction, &names, Qt::LeftButton, {});
    QApplication::sendEvent(&form, &move);
    EXPECT_TRUE(move.isAccepted());
    QDropEvent drop(QPointF(onList), Qt::CopyAction, &names, Qt::LeftButton, {});
    QApplication::sendEvent(&form, &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_EQ(f.StringGrid_DirFiles->rowCount(), 2);
    EXPECT_EQ(f.StringGrid_DirFiles->item(0, 0)->text(), Q("F"));
    EXPECT_EQ(f.StringGrid_DirFiles->item(1, 0)->text(), Q("D"));
    ASSERT_TRUE(WaitFor([&] { return !f.Sizing(); }));
    // 100 bytes for the file plus 300 inside the folder, known only after the sizing has ended.
    EXPECT_EQ(f.TotalSize(), 400);

    // Text, not files, is not taken.
    QMimeData text;
    // The text is the name of a file that exists, yet without URLs it is still refused.
    text.setText("a.bin");
    QDragEnterEvent textEnter(onList, Qt::CopyAction, &text, Qt::LeftButton, {});
    QApplication::sendEvent(&form, &textEnter);
    EXPECT_FALSE(textEnter.isAccepted());
}

TEST_F(NewBatchWindowTest, EncryptionTakesThePasswordTwiceNeverStoresItAndTheVolumesNeedIt) {
    TForm_NewBatch form(app);
    form.show();
    TFrame_NewBatch& f = *form.Frame;
    Fill(f);
    f.AddFile(Q(MakeFile("secret.bin", 5000)));
    EXPECT_FALSE(f.CheckBox_Encrypt->isChecked());
    EXPECT_FALSE(f.Edit_ArchivePW->isEnabled());
    f.CheckBox_Encrypt->setChecked(true);
    EXPECT_TRUE(f.Edit_ArchivePW->isEnabled());
    EXPECT_EQ(f.Edit_ArchivePW->echoMode(), QLineEdit::Password);
    EXPECT_EQ(f.Edit_ArchivePW2->echoMode(), QLineEdit::Password);
    // Only volumes of the archiver are encrypted.
    f.ComboBox_vol->setCurrentIndex(1);
    EXPECT_FALSE(f.CheckBox_Encrypt->isEnabled());
    EXPECT_FALSE(f.Edit_ArchivePW->isEnabled());
    // Returning to volumes opens the password field again without another click on the box.
    f.ComboBox_vol->setCurrentIndex(0);
    EXPECT_TRUE(f.Edit_ArchivePW->isEnabled());

    const struct {
        const char* first;
        const char* second;
        // The empty pair matches itself, so it needs its own refusal apart from the comparison of
        // the two fields.
        const char* line;
    } refused[] = {{"", "", "请输入压缩包密码"}, {"口令 1", "口令 2", "两次输入的压缩包密码不一样"}};
    for (const auto& r : refused) {
        f.Edit_ArchivePW->setText(Q(r.first));
        f.Edit_ArchivePW2->setText(Q(r.second));
        f.BitBtn_PrepareMailsClick();
        EXPECT_TRUE(LogText(f).endsWith(Q(r.line))) << LogText(f).toStdString();
        EXPECT_EQ(f.ProgressLog->Label_Notice->text(), Q(r.line));
        EXPECT_TRUE(f.isEnabled());
    }
    EXPECT_EQ(Count("select count(*) from mailbatch"), 0);

    f.Edit_ArchivePW2->setText(Q("口令 1"));
    f.Edit_ArchivePW->setText(Q("口令 1"));
    f.BitBtn_PrepareMailsClick();
    ASSERT_TRUE(WaitFor([&] { return !form.isVisible(); })) << LogText(f).toStdString();
    EXPECT_EQ(Count("select count(*) from mailbatch where encrypted = 1"), 1);
    // The pattern is the part shared by both passwords typed above, so either one kept in the
    // settings would be found.
    EXPECT_EQ(Count("select count(*) from vrconfig where cfgstr like '%口令%'"), 0);
    std::int32_t batchId = 0;
    // No condition is needed: the refused attempts left no row, so this batch is the only one.
    GetValueInt(*app.Connection(), "select id from mailbatch", batchId);
    const QString volume =
        QString::fromStdString(app.OutboxFolder() + std::to_string(batchId) + "/attach.7z.001");
    const auto test = [&](const char* password) {
        // Lets the archiver test the first volume and returns its exit code. execute() gives a
        // negative value when the program cannot start, so the check for 0 with the right password
        // is what shows that it ran.
        return QProcess::execute("7za", {"t", Q("-p") + Q(password), volume});
    };
    EXPECT_NE(test("wrong"), 0);
    EXPECT_EQ(test("口令 1"), 0);
}

// The tool bar's "发送" and the outbox's hidden "新邮件" open the window with the main window hidden, and
// show the outbox's queue page afterwards.
TEST(NewBatchWindow, MainWindowOpensItModally) {
    test::TTempDir dir;
    test::MakeStoreFile(dir / "db" / "vostrel.db");
    TVRAPP app;
    app.SetProgramPath((dir / "vostrel").string());
    TForm_Main w(app);
    w.show();
    int opened = 0;
    // Stands in for the real window and runs inside the button's click(), so the main window's
    // state can be checked while the other would be open.
    w.newBatchWindow = [&](QWidget& owner) {
        EXPECT_FALSE(owner.isVisible());
        ++opened;
        return false;
    };
    // Starts from the sent page; otherwise finding the queue page afterwards would prove nothing.
    w.Frame_Outbox->ShowSentPage();
    w.ToolButton_NewMail->click();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.CurrentFrame(), w.Frame_Outbox);
    EXPECT_EQ(w.Frame_Outbox->PageControl1->currentWidget(),
              static_cast<QWidget*>(w.Frame_Outbox->TabSheet_Queue));
    EXPECT_TRUE(w.Frame_Outbox->BitBtn_Newmail->isHidden());
    // click() works on a hidden button as long as it is enabled, so both ways in are counted.
    w.Frame_Outbox->BitBtn_Newmail->click();
    EXPECT_EQ(opened, 2);
}

} // namespace vr
