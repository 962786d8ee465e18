#include "app/screenshots.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include <functional>

#include "app/batchpage.h"
#include "app/fraconfig.h"
#include "app/frahelp.h"
#include "app/fraprogress.h"
#include "app/frmmain.h"
#include "app/frmprogress.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "batch/franewbatch.h"
#include "batch/frmnewbatch.h"
#include "batch/zunprocesstalk.h"
#include "receive/frainbox.h"
#include "receive/mailfetchthread.h"
#include "receive/saveattachthread.h"
#include "send/fraoutbox.h"
#include "server/frmsrvmailbox.h"
#include "store/listview.h"
#include "store/loggrid.h"

namespace vr {

namespace {
// The new-batch window as a user fills it: the program's own db folder and the program itself.
bool SaveNewBatchWindow(TVRAPP& app, TForm_Main& window, const QString& file) {
    TForm_NewBatch form(app, &window);
    TFrame_NewBatch& f = *form.Frame;
    f.Edit_SentTo->setText(QString::fromUtf8("backup") + f.Edit_SentTo->text());
    f.Edit_Subject->setText(QString::fromUtf8("照片 2026"));
    f.Memo_body->setPlainText(QString::fromUtf8("全部照片, 用7zip打包分卷."));
    f.Edit_SendFrom->setText("me");
    f.AddFile(QString::fromStdString(app.ProgramPath()));
    f.AddFolder(QString::fromStdString((app.ProgramFolder() / "db").string()));
    form.show();
    const QDeadlineTimer deadline(10000);
    while (f.Sizing() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    QApplication::processEvents();
    return form.grab().save(file);
}

// The outbox as it looks while the demo store's queued batch goes out: the queue's lines of a session
// and the progress of its third volume, handed to the view's own handlers.
void ShowDemoSending(TVRAPP& app, TFrame_Outbox& view) {
    const TMailEndpoints endpoints = app.Endpoints();
    const std::string subject = "[3/5]项目资料 2025";
    const auto line = [](const char* text, const std::string& value) {
        return std::string(text) + LogSep + value;
    };
    view.ShowStatus(StatusRunning);
    for (const std::string& l :
         {line(rs_sendmail_resolving, endpoints.smtpHost),
          line(rs_sendmail_connected,
               endpoints.smtpHost + "(192.0.2.25:" + std::to_string(endpoints.smtpPort) + ")"),
          line(rs_sendmail_logged_in, "li.lei@example.org"),
          line(rs_sendmail_recipient, "han.meimei@example.org"), line(rs_sendmail_sending, subject)})
        view.StringGrid_Log->AddLog(l);
    view.Frame_Progress->ShowProgress({.guid = "{A0000000-0001-4000-8000-000000000003}",
                                       .subject = subject,
                                       .secondsLeft = 27,
                                       .speed = 98304,
                                       .doneBytes = 573440,
                                       .totalBytes = 1433600});
}

// The inbox as it looks while the demo store's last volume comes in: the fetch queue's lines of a session
// and the progress of the download, handed to the view's own handlers.
void ShowDemoReceiving(TVRAPP& app, TFrame_Inbox& view) {
    const TMailEndpoints endpoints = app.Endpoints();
    const std::string subject = "[3/3]设计图纸";
    const auto line = [](const char* text, const std::string& value) {
        return std::string(text) + LogSep + value;
    };
    view.ShowStatus(StatusRunning);
    for (const std::string& l : {line(rs_fetch_resolving, endpoints.imapHost),
                                 line(rs_fetch_connected, endpoints.imapHost + "(192.0.2.143:" +
                                                              std::to_string(endpoints.imapPort) + ")"),
                                 line(rs_fetch_logged_in, "li.lei@example.org"),
                                 line((std::string(rs_fetch_receiving) + "[INBOX]").c_str(), subject)})
        view.StringGrid_Log->AddLog(l);
    view.Frame_Progress->ShowProgress({.guid = "{A0000000-0003-4000-8000-000000000003}",
                                       .subject = subject,
                                       .secondsLeft = 9,
                                       .speed = 131072,
                                       .doneBytes = 851968,
                                       .totalBytes = 1434112});
}

// Runs the event loop until `done` holds or `ms` pass.
bool WaitUntil(const std::function<bool()>& done, int ms = 120000) {
    const QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// The demo against its local servers, driven as a user would: every picture shows real work, nothing
// is handed to the views.
bool SaveDemoScreenshots(TVRAPP& app, TForm_Main& window, const QString& folder) {
    const auto save = [&](QWidget& w, const char* name) {
        QApplication::processEvents();
        return w.grab().save(QDir(folder).filePath(QString(name) + ".png"));
    };
    bool ok = true;
    {
        // A batch of the program itself and its db folder, made in the window.
        TForm_NewBatch form(app, &window);
        TFrame_NewBatch& f = *form.Frame;
        f.Edit_Subject->setText(QString::fromUtf8("照片 2026"));
        f.Memo_body->setPlainText(QString::fromUtf8("全部照片, 用7zip打包分卷."));
        f.AddFile(QString::fromStdString(app.ProgramPath()));
        f.AddFolder(QString::fromStdString((app.ProgramFolder() / "db").string()));
        form.show();
        ok = WaitUntil([&] { return !f.Sizing(); }) && save(form, "newbatch") && ok;
        f.BitBtn_PrepareMails->click();
        ok =
            WaitUntil([&] { return f.Prepared() || (f.CanClose() && !f.isEnabled()); }) && f.Prepared() && ok;
    }
    TFrame_Outbox& outbox = *window.Frame_Outbox;
    window.SelectNode(NodeOutbox);
    outbox.Reload();
    ok = save(window, "outbox") && ok;
    outbox.BitBtn_startClick();
    WaitUntil([&] { return outbox.Frame_Progress->isVisible() || !outbox.Sending(); });
    ok = save(window, "outbox-sending") && ok;
    ok = WaitUntil([&] { return !outbox.Sending(); }) && ok;
    window.SelectNode(NodeSent);
    ok = save(window, "sent") && ok;
    {
        // The receiving account logs in and takes the batch once all of it is on the server.
        TForm_ServerMailBox mailbox(app, &window);
        mailbox.show();
        mailbox.BitBtn_Login->click();
        const auto complete = [&] {
            return mailbox.DBGrid_Vostrel->RowCount() > 0 &&
                   mailbox.DBGrid_Vostrel->Model().Rows().AsInt64(0, "masize") >=
                       mailbox.DBGrid_Vostrel->Model().Rows().AsInt64(0, "basize");
        };
        ok = WaitUntil(complete) && save(mailbox, "server-mailbox") && ok;
        mailbox.BitBtn_DownloadBatch->click();
        ok = WaitUntil([&] { return !mailbox.isVisible(); }) && mailbox.DownloadRequested && ok;
    }
    TFrame_Inbox& inbox = *window.Frame_Inbox;
    window.SelectNode(NodeInbox);
    inbox.ShowQueuePage();
    inbox.Reload();
    ok = save(window, "inbox") && ok;
    inbox.BitBtn_startClick();
    WaitUntil([&] { return inbox.Frame_Progress->isVisible() || inbox.TabSheet_Down->Grid->RowCount() > 0; });
    ok = save(window, "inbox-receiving") && ok;
    ok = WaitUntil([&] { return inbox.TabSheet_Down->Grid->RowCount() > 0; }) && ok;
    inbox.BitBtn_stopClick();
    inbox.PageControl1->setCurrentWidget(inbox.TabSheet_Down);
    ok = save(window, "inbox-downloaded") && ok;
    // Saved into the export folder; the log window is taken once its last line is there.
    inbox.chooseFolder = [&](const QString&) { return QString::fromStdString(app.ExportFolder()); };
    inbox.BitBtn_SaveAttachClick();
    ok = WaitUntil([&] {
             return inbox.ProgressLog->Memo_Log->toPlainText().contains(QString::fromUtf8(rs_save_done));
         }) &&
         save(*inbox.ProgressLog, "save-log") && ok;
    WaitUntil([&] { return window.isEnabled(); });
    window.SelectNode(NodeTrash);
    ok = save(window, "trash") && ok;
    window.ShowNodelessFrame(window.Frame_Config);
    ok = save(window, "config") && ok;
    window.ShowNodelessFrame(window.Frame_Help);
    return save(window, "help") && ok;
}

} // namespace

bool SaveScreenshots(TVRAPP& app, TForm_Main& window, const QString& folder) {
    if (!QDir().mkpath(folder))
        return false;
    if (app.Demo())
        return SaveDemoScreenshots(app, window, folder);
    const std::pair<const char*, std::function<void()>> views[] = {
        {"inbox", [&] { window.SelectNode(NodeInbox); }},
        {"inbox-receiving",
         [&] {
             window.SelectNode(NodeInbox);
             ShowDemoReceiving(app, *window.Frame_Inbox);
         }},
        {"inbox-downloaded",
         [&] {
             window.SelectNode(NodeInbox);
             window.Frame_Inbox->PageControl1->setCurrentIndex(1);
         }},
        {"outbox", [&] { window.SelectNode(NodeOutbox); }},
        {"outbox-sending",
         [&] {
             window.SelectNode(NodeOutbox);
             ShowDemoSending(app, *window.Frame_Outbox);
         }},
        {"sent", [&] { window.SelectNode(NodeSent); }},
        {"trash", [&] { window.SelectNode(NodeTrash); }},
        {"config", [&] { window.ShowFrame(window.Frame_Config); }},
        {"help", [&] { window.ShowFrame(window.Frame_Help); }},
    };
    bool ok = true;
    for (const auto& [name, show] : views) {
        show();
        QApplication::processEvents();
        ok = window.grab().save(QDir(folder).filePath(QString(name) + ".png")) && ok;
    }
    {
        // The log window of a saving, with the lines of the demo's downloaded batch.
        TFrame_Inbox& inbox = *window.Frame_Inbox;
        inbox.ShowSaveLog();
        for (const std::string& l :
             {std::string(rs_save_detach) + LogSep + "attach.7z.001",
              std::string(rs_save_extract) + LogSep + "attach.7z.001", std::string("Everything is Ok"),
              ArchiverExitLine(0), std::string(rs_save_done) + LogSep + app.ExportFolder()})
            inbox.ProgressLog->AddLog(l);
        QApplication::processEvents();
        ok = inbox.ProgressLog->grab().save(QDir(folder).filePath("save-log.png")) && ok;
        inbox.ProgressLog->close();
    }
    {
        TForm_ServerMailBox mailbox(app, &window);
        mailbox.show();
        QApplication::processEvents();
        ok = mailbox.grab().save(QDir(folder).filePath("server-mailbox.png")) && ok;
    }
    return SaveNewBatchWindow(app, window, QDir(folder).filePath("newbatch.png")) && ok;
}

} // namespace vr
