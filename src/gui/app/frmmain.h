#pragma once
// The main window: tool bar, folder tree, the hosted views and a status bar with the status text, the
// lunar date and a clock. Its creation opens the store; when the file is missing it says so and asks the
// application to end. It makes the application's dispatcher the event loop's. Closing it stops every
// worker before the store closes.
#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/tdatetime.h"

class QLabel;
class QSplitter;
class QStackedWidget;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vr {

class TBatchPage;
class TDesktopNotifier;
class THostedView;
class TFrame_Config;
class TFrame_Help;
class TFrame_Inbox;
class TFrame_Outbox;
class TFrame_Trash;
class TVRAPP;

// Data of the folder tree's nodes.
inline constexpr int NodeInbox = 9000;
inline constexpr int NodeOutbox = 9001;
inline constexpr int NodeSent = 9002;
inline constexpr int NodeTrash = 9003;

class TForm_Main : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm_Main(TVRAPP& app, QWidget* parent = nullptr);
    ~TForm_Main() override;

    // False when the store could not be opened (the application is ending).
    bool DatabaseOpen() const { return databaseOpen_; }

    void ShowFrame(QWidget* view);
    // A view without a tree node (settings, help): shown with no node current.
    void ShowNodelessFrame(QWidget* view);
    QWidget* CurrentFrame() const;
    // Status panel 1, painted at once (the message loop may be busy right after).
    void SetStatusText(const QString& text);
    // Selects the tree node with this data, which shows its view.
    void SelectNode(int nodeData);

    // The clock of the status bar; tests fix it. One tick reads it once.
    void SetClock(std::function<TDateTime()> clock) { clock_ = std::move(clock); }
    void Timer_SysClockTimer();

    // The modal windows of the tool bar, set by the parts that provide them. Each returns true when
    // it made something the views must show (a new batch, mails queued for download).
    std::function<bool(QWidget& owner)> newBatchWindow;
    std::function<bool(QWidget& owner)> serverMailboxWindow;

    QToolButton* ToolButton_NewMail = nullptr;
    QToolButton* ToolButton_Config = nullptr;
    QToolButton* ToolButton_Help = nullptr;
    QToolButton* ToolButton_GetMail = nullptr;
    QToolButton* ToolButton_Exit = nullptr;
    QTreeWidget* TreeView_MailFolders = nullptr;
    QStackedWidget* Panel_Content = nullptr;
    QSplitter* Splitter_Main = nullptr; // the tree and the views
    QLabel* StatusPanels[4] = {};
    TFrame_Inbox* Frame_Inbox = nullptr;
    TFrame_Outbox* Frame_Outbox = nullptr;
    TFrame_Config* Frame_Config = nullptr;
    TFrame_Help* Frame_Help = nullptr;
    TFrame_Trash* Frame_Trash = nullptr;
    TDesktopNotifier* Notifier = nullptr; // the ends of long sends and receives

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildToolBar();
    void BuildStatusBar();
    void BuildFolderTree();
    void CreateViews();
    void StatusBar1Resize();
    void TreeView_MailFoldersChange(QTreeWidgetItem* node);
    void ToolButton_NewMailClick();
    void ToolButton_GetMailClick();
    void RefreshViews();
    // "37% - Vostrel" while a transfer runs; the caption alone without one.
    void ShowTitlePercent(int percent);
    // The window's place, its splitters and its lists' column widths, from and to the store.
    std::vector<std::pair<std::string, TBatchPage*>> BatchPages() const;
    void RestoreLayout();
    void SaveLayout();
    void StoreBusy(bool busy);
    // Stops every worker, then closes the store; safe to call twice.
    void FormDestroy();

    TVRAPP& app_;
    bool databaseOpen_ = false;
    bool closing_ = false;
    std::vector<THostedView*> views_;
    QTimer* clockTimer_ = nullptr;
    std::function<TDateTime()> clock_ = Now;
    std::int64_t lunarDay_ = -1; // the day the lunar text was made for
    QString lunarText_;
};

} // namespace vr
