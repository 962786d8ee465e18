#include "app/frmmain.h"

#include <exception>

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "app/batchpage.h"
#include "app/fraconfig.h"
#include "app/frahelp.h"
#include "app/fraprogress.h"
#include "app/fratrash.h"
#include "app/guistyle.h"
#include "app/guitext.h"
#include "app/hostedview.h"
#include "app/layoutmemory.h"
#include "app/notifier.h"
#include "app/uidispatcher.h"
#include "app/vrapp.h"
#include "base/lunardate.h"
#include "base/trace.h"
#include "base/vr_const.h"
#include "batch/frmnewbatch.h"
#include "batch/preparemail.h"
#include "mail/maildate.h"
#include "receive/frainbox.h"
#include "send/fraoutbox.h"
#include "server/frmsrvmailbox.h"
#include "store/mailcore.h"

namespace vr {

namespace {
constexpr int ClockIntervalMs = 333;
constexpr int NodeHeight = 35;
constexpr int LunarPanelWidth = 130;
constexpr int ClockPanelWidth = 180;
constexpr QSize FirstSize(1180, 660);

} // namespace

TForm_Main::TForm_Main(TVRAPP& app, QWidget* parent) : QMainWindow(parent), app_(app) {
    // Workers' reports and the hooks of store operations called on a worker (views reloaded after a
    // purge) reach the windows through the event loop.
    app_.SetDispatcher(std::make_unique<TUiDispatcher>());
    const QString caption = QString::fromStdString(TVRAPP::ProductName());
    setWindowTitle(caption);
    QApplication::setApplicationDisplayName(QString());
    setFont(ChineseUiFont());
    SetCreamBackground(*this);
    // The first start fits a 1366 x 768 screen with a panel and the window's frame; later starts take
    // the place the user left it at.
    resize(FirstSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        resize(size().boundedTo(screen->availableGeometry().size()));
        move(screen->availableGeometry().center() - rect().center());
    }

    if (!app_.OpenDatabase()) {
        QMessageBox::critical(this, caption, Text(rs_data_file_missing), QMessageBox::Ok);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        return;
    }
    databaseOpen_ = true;
    // What a killed preparation left (here or on the command line) goes at once; a running one stays.
    try {
        RemoveDeadPreparations(app_, [](const std::string& line) { Trace(line); });
    } catch (const std::exception& e) {
        Trace(std::string("removing dead preparations: ") + e.what());
    }
    // So do the passwords of batches a killed queue finished without releasing them; store failures are
    // traced there, and a queue's start tries again.
    ReleaseDonePasswords(app_);
    BuildToolBar();
    BuildStatusBar();
    BuildFolderTree();
    CreateViews();
    app_.onStatusText = [this](const std::string& text) { SetStatusText(QString::fromStdString(text)); };
    app_.onRefreshViews = [this] { RefreshViews(); };
    newBatchWindow = [this](QWidget& owner) { return RunNewBatchWindow(app_, owner); };
    serverMailboxWindow = [this](QWidget& owner) { return ShowServerMailBox(app_, owner); };
    RestoreLayout();
    SelectNode(NodeInbox);

    clockTimer_ = new QTimer(this);
    clockTimer_->setInterval(ClockIntervalMs);
    connect(clockTimer_, &QTimer::timeout, this, &TForm_Main::Timer_SysClockTimer);
    clockTimer_->start();
    Timer_SysClockTimer();
}

TForm_Main::~TForm_Main() {
    FormDestroy();
    if (closing_)
        QApplication::restoreOverrideCursor();
}

void TForm_Main::BuildToolBar() {
    auto* bar = addToolBar(Text("ToolBar1"));
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->toggleViewAction()->setEnabled(false);
    auto button = [&](const char* caption, const char* hint, QStyle::StandardPixmap image) {
        auto* b = new QToolButton(bar);
        b->setText(Text(caption));
        if (hint)
            b->setToolTip(Text(hint));
        b->setIcon(style()->standardIcon(image));
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setFixedSize(100, 50);
        bar->addWidget(b);
        return b;
    };
    // Each hint says what the button does and its key.
    ToolButton_NewMail = button("发送", "新邮件 (Ctrl+N)", QStyle::SP_ArrowUp);
    ToolButton_Config =
        button("配置", "配置: 默认分卷大小, 邮件账户, 数据库", QStyle::SP_FileDialogDetailedView);
    ToolButton_Help = button("帮助", "帮助 (F1)", QStyle::SP_DialogHelpButton);
    ToolButton_GetMail = button("接收", "登录邮箱, 选择要下载的批次", QStyle::SP_ArrowDown);
    ToolButton_Exit = button("退出", "退出程序 (Ctrl+Q)", QStyle::SP_DialogCloseButton);
    for (const auto& [key, b] : {std::pair{QKeySequence(Qt::CTRL | Qt::Key_N), ToolButton_NewMail},
                                 std::pair{QKeySequence(Qt::Key_F1), ToolButton_Help},
                                 std::pair{QKeySequence(Qt::CTRL | Qt::Key_Q), ToolButton_Exit}})
        connect(new QShortcut(key, this), &QShortcut::activated, b, &QToolButton::click);
    // F5 reopens the lists of the view shown; Delete presses its page's delete button (which stays shut
    // while its queue runs).
    connect(new QShortcut(QKeySequence(Qt::Key_F5), this), &QShortcut::activated, this, [this] {
        if (auto* view = qobject_cast<THostedView*>(CurrentFrame()); view && Panel_Content->isEnabled())
            view->Reload();
    });
    connect(new QShortcut(QKeySequence(Qt::Key_Delete), this), &QShortcut::activated, this, [this] {
        auto* view = qobject_cast<THostedView*>(CurrentFrame());
        if (QPushButton* b = view ? view->DeleteButton() : nullptr;
            b && b->isEnabled() && Panel_Content->isEnabled())
            b->click();
    });
    auto* spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    bar->addWidget(new QLabel(Text("Vostrel "), bar));

    connect(ToolButton_NewMail, &QToolButton::clicked, this, &TForm_Main::ToolButton_NewMailClick);
    connect(ToolButton_GetMail, &QToolButton::clicked, this, &TForm_Main::ToolButton_GetMailClick);
    connect(ToolButton_Config, &QToolButton::clicked, this, [this] { ShowNodelessFrame(Frame_Config); });
    connect(ToolButton_Help, &QToolButton::clicked, this, [this] { ShowNodelessFrame(Frame_Help); });
    connect(ToolButton_Exit, &QToolButton::clicked, this, &QWidget::close);
}

void TForm_Main::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    for (int i = 0; i < 4; ++i) {
        StatusPanels[i] = new QLabel(bar);
        StatusPanels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        bar->addWidget(StatusPanels[i], i == 1 ? 1 : 0);
    }
    StatusPanels[3]->setAlignment(Qt::AlignCenter);
    StatusPanels[2]->setAlignment(Qt::AlignCenter);
    bar->installEventFilter(this);
    StatusBar1Resize();
}

void TForm_Main::StatusBar1Resize() {
    StatusPanels[3]->setFixedWidth(ClockPanelWidth);
    StatusPanels[2]->setFixedWidth(LunarPanelWidth);
    StatusPanels[0]->setFixedWidth(statusBar()->height() + 5);
}

bool TForm_Main::eventFilter(QObject* watched, QEvent* event) {
    if (watched == statusBar() && event->type() == QEvent::Resize)
        StatusBar1Resize();
    return QMainWindow::eventFilter(watched, event);
}

void TForm_Main::BuildFolderTree() {
    TreeView_MailFolders = new QTreeWidget;
    TreeView_MailFolders->setHeaderHidden(true);
    TreeView_MailFolders->setRootIsDecorated(false);
    TreeView_MailFolders->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TreeView_MailFolders->setSelectionBehavior(QAbstractItemView::SelectRows);
    TreeView_MailFolders->setMouseTracking(true); // hot tracking
    TreeView_MailFolders->setUniformRowHeights(true);
    TreeView_MailFolders->setIconSize(QSize(24, 24));
    const struct {
        const char* text;
        int data;
        QStyle::StandardPixmap image;
    } nodes[] = {{"收件箱", NodeInbox, QStyle::SP_ArrowDown},
                 {"发件箱", NodeOutbox, QStyle::SP_ArrowUp},
                 {"已发出", NodeSent, QStyle::SP_DialogApplyButton},
                 {"回收站", NodeTrash, QStyle::SP_TrashIcon}};
    for (const auto& n : nodes) {
        auto* item = new QTreeWidgetItem(TreeView_MailFolders, {Text(n.text)});
        item->setData(0, Qt::UserRole, n.data);
        item->setIcon(0, style()->standardIcon(n.image));
        item->setSizeHint(0, QSize(0, NodeHeight));
    }
    connect(TreeView_MailFolders, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* node) { TreeView_MailFoldersChange(node); });

    Panel_Content = new QStackedWidget;
    Splitter_Main = new QSplitter(Qt::Horizontal, this);
    Splitter_Main->addWidget(TreeView_MailFolders);
    Splitter_Main->addWidget(Panel_Content);
    Splitter_Main->setStretchFactor(1, 1);
    Splitter_Main->setSizes({170, FirstSize.width() - 170});
    setCentralWidget(Splitter_Main);
}

void TForm_Main::CreateViews() {
    Frame_Inbox = new TFrame_Inbox(app_);
    Frame_Outbox = new TFrame_Outbox(app_);
    Frame_Config = new TFrame_Config(app_);
    Frame_Help = new TFrame_Help;
    Frame_Trash = new TFrame_Trash(app_);
    views_ = {Frame_Inbox, Frame_Outbox, Frame_Config, Frame_Help, Frame_Trash};
    for (THostedView* v : views_)
        Panel_Content->addWidget(v);
    connect(Frame_Config, &TFrame_Config::StoreBusy, this, &TForm_Main::StoreBusy);
    connect(Frame_Outbox->BitBtn_Newmail, &QPushButton::clicked, this, &TForm_Main::ToolButton_NewMailClick);
    connect(Frame_Inbox, &TFrame_Inbox::GetMailRequested, this, &TForm_Main::ToolButton_GetMailClick);
    Notifier = new TDesktopNotifier(*this);
    connect(Frame_Outbox, &TFrame_Outbox::Notice, Notifier, &TDesktopNotifier::Notify);
    connect(Frame_Inbox, &TFrame_Inbox::Notice, Notifier, &TDesktopNotifier::Notify);
    for (TFrame_Progress* strip : {Frame_Outbox->Frame_Progress, Frame_Inbox->Frame_Progress})
        connect(strip, &TFrame_Progress::PercentShown, this, &TForm_Main::ShowTitlePercent);
}

std::vector<std::pair<std::string, TBatchPage*>> TForm_Main::BatchPages() const {
    return {{"inbox.queue", Frame_Inbox->TabSheet_Queue},
            {"inbox.downloaded", Frame_Inbox->TabSheet_Down},
            {"outbox.queue", Frame_Outbox->TabSheet_Queue},
            {"outbox.sent", Frame_Outbox->TabSheet_Sent}};
}

void TForm_Main::RestoreLayout() {
    RestoreWindowPlace(app_, *this, "main");
    RestoreSplitter(app_, *Splitter_Main, "main");
    for (const auto& [name, page] : BatchPages()) {
        RestoreSplitter(app_, *page->Splitter, name);
        RestoreColumns(app_, *page->Grid, name);
    }
    RestoreColumns(app_, *Frame_Trash->DBGrid_Trash, "trash");
}

void TForm_Main::SaveLayout() {
    SaveWindowPlace(app_, *this, "main");
    SaveSplitter(app_, *Splitter_Main, "main");
    for (const auto& [name, page] : BatchPages()) {
        SaveSplitter(app_, *page->Splitter, name);
        SaveColumns(app_, *page->Grid, name);
    }
    SaveColumns(app_, *Frame_Trash->DBGrid_Trash, "trash");
}

void TForm_Main::ShowFrame(QWidget* view) {
    if (view)
        Panel_Content->setCurrentWidget(view);
}

void TForm_Main::ShowNodelessFrame(QWidget* view) {
    ShowFrame(view);
    // No node stands for this view: none stays highlighted, so a click on any node is a change again.
    const QSignalBlocker quiet(TreeView_MailFolders);
    TreeView_MailFolders->setCurrentItem(nullptr);
    TreeView_MailFolders->clearSelection();
}

QWidget* TForm_Main::CurrentFrame() const {
    return Panel_Content ? Panel_Content->currentWidget() : nullptr;
}

void TForm_Main::SetStatusText(const QString& text) {
    if (!StatusPanels[1])
        return;
    StatusPanels[1]->setText(text);
    statusBar()->repaint();
}

void TForm_Main::SelectNode(int nodeData) {
    for (int i = 0; i < TreeView_MailFolders->topLevelItemCount(); ++i) {
        QTreeWidgetItem* node = TreeView_MailFolders->topLevelItem(i);
        if (node->data(0, Qt::UserRole).toInt() != nodeData)
            continue;
        if (TreeView_MailFolders->currentItem() == node)
            TreeView_MailFoldersChange(node); // already current: show its view again
        else
            TreeView_MailFolders->setCurrentItem(node);
        return;
    }
}

void TForm_Main::TreeView_MailFoldersChange(QTreeWidgetItem* node) {
    if (!node)
        return;
    switch (node->data(0, Qt::UserRole).toInt()) {
    case NodeInbox:
        ShowFrame(Frame_Inbox);
        break;
    case NodeOutbox:
        ShowFrame(Frame_Outbox);
        Frame_Outbox->ShowQueuePage();
        break;
    case NodeSent:
        ShowFrame(Frame_Outbox);
        Frame_Outbox->ShowSentPage();
        break;
    case NodeTrash:
        ShowFrame(Frame_Trash);
        break;
    default:
        break;
    }
}

void TForm_Main::ToolButton_NewMailClick() {
    bool created = false;
    if (newBatchWindow) {
        hide();
        created = newBatchWindow(*this);
        show();
    }
    SelectNode(NodeOutbox);
    Frame_Outbox->ShowQueuePage();
    if (created) {
        Frame_Outbox->Reload();
        Frame_Outbox->BitBtn_startClick();
    }
}

void TForm_Main::ToolButton_GetMailClick() {
    bool queued = false;
    if (serverMailboxWindow) {
        hide();
        queued = serverMailboxWindow(*this);
        show();
    }
    SelectNode(NodeInbox);
    // The queued batch is on the first page.
    Frame_Inbox->ShowQueuePage();
    if (queued)
        Frame_Inbox->Reload();
}

void TForm_Main::ShowTitlePercent(int percent) {
    // Seen in the task bar while the window is hidden behind others.
    const QString caption = QString::fromStdString(TVRAPP::ProductName());
    setWindowTitle(percent < 0 ? caption : QString("%1% - %2").arg(percent).arg(caption.trimmed()));
}

void TForm_Main::RefreshViews() {
    for (THostedView* v : {static_cast<THostedView*>(Frame_Trash), static_cast<THostedView*>(Frame_Inbox),
                           static_cast<THostedView*>(Frame_Outbox)})
        if (v)
            v->Reload();
}

void TForm_Main::StoreBusy(bool busy) {
    // While the store file is rewritten every store operation would wait for it: keep the user to what
    // needs no store until it is done.
    TreeView_MailFolders->setEnabled(!busy);
    Panel_Content->setEnabled(!busy);
    ToolButton_NewMail->setEnabled(!busy);
    ToolButton_GetMail->setEnabled(!busy);
}

void TForm_Main::Timer_SysClockTimer() {
    try {
        const TDateTime now = clock_();
        StatusPanels[3]->setText(QString::fromStdString(FormatStamp("yyyy-mm-dd hh:nn:ss", now)));
        const TDateParts p = DecodeDateTime(now);
        const std::int64_t day = DaysSinceEpoch(p.year, p.month, p.day);
        if (day != lunarDay_) {
            lunarText_ = QString::fromStdString(LunarStatusText(p.year, p.month, p.day));
            lunarDay_ = day;
        }
        StatusPanels[2]->setText(lunarText_);
    } catch (...) {
        // A failing clock or calendar must never disturb the window.
    }
}

void TForm_Main::closeEvent(QCloseEvent* event) {
    if (databaseOpen_ && !closing_) {
        closing_ = true;
        SaveLayout();
        SetStatusText(Text(rs_exiting));
        QApplication::setOverrideCursor(Qt::WaitCursor);
        FormDestroy();
    }
    event->accept();
}

void TForm_Main::FormDestroy() {
    if (!databaseOpen_)
        return;
    if (clockTimer_)
        clockTimer_->stop();
    // Workers first: each may still be writing to the store, which must stay open until they end. The
    // send queue goes first, then the fetch queue; the views put their own state back; the application's
    // registry then has every worker joined.
    Frame_Outbox->StopWorkers();
    Frame_Inbox->StopWorkers();
    for (THostedView* v : views_)
        v->StopWorkers();
    app_.StopWorkers();
    app_.onStatusText = nullptr;
    app_.onRefreshViews = nullptr;
    app_.CloseDatabase();
    databaseOpen_ = false;
}

} // namespace vr
