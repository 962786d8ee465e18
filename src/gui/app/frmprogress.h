#pragma once
// The progress log window of long jobs (mail preparation, attachment saving): a notice, a log of
// stamped lines and OK / Cancel buttons the owner shows when it needs them. Not modal.
#include <QDialog>

#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

namespace vr {

class TForm_ProgressLog : public QDialog {
    Q_OBJECT
public:
    explicit TForm_ProgressLog(QWidget* parent = nullptr);

    void ClearLog();
    // Shows the window when hidden and appends "yyyy-mm-dd hh:nn:ss  -  text".
    void AddLog(const std::string& text);
    // Run by the Cancel button; by default it closes the window.
    std::function<void(TForm_ProgressLog& sender)> OnCancel;
    void OnCancel_Default(TForm_ProgressLog& sender);

    QLabel* Label_Notice = nullptr;
    QPushButton* BitBtn_OK = nullptr;
    QPushButton* BitBtn_Cancel = nullptr;
    QPlainTextEdit* Memo_Log = nullptr;
    QStatusBar* StatusBar1 = nullptr;

private:
    void BitBtn_CancelClick();
};

} // namespace vr
