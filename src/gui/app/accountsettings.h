#pragma once
// The mail account part of the configuration view: the provider presets, the SMTP and IMAP endpoints,
// the address domain and an extra CA file (settings 1010 to 1015), and "测试连接", which logs in to both
// servers on a worker and shows what they answered.
#include <QGroupBox>

#include <memory>

#include "mail/mailendpoints.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace vr {

class TConnectionTestThread;
class TLogGrid;
class TVRAPP;

class TAccountSettings : public QGroupBox {
    Q_OBJECT
public:
    explicit TAccountSettings(TVRAPP& app, QWidget* parent = nullptr);
    ~TAccountSettings() override;
    // Ends a running connection test and waits for it.
    void StopWorkers();
    bool Testing() const { return tester_ != nullptr; }

    // The endpoints as the fields show them.
    TMailEndpoints FieldEndpoints() const;
    void ShowEndpoints(const TMailEndpoints& endpoints);

    QComboBox* ComboBox_Preset = nullptr;
    QLineEdit* Edit_SmtpHost = nullptr;
    QSpinBox* SpinEdit_SmtpPort = nullptr;
    QLineEdit* Edit_ImapHost = nullptr;
    QSpinBox* SpinEdit_ImapPort = nullptr;
    QLineEdit* Edit_MailDomain = nullptr;
    QLineEdit* Edit_CaFile = nullptr;
    QPushButton* BitBtn_CaFile = nullptr;
    QLabel* Label_Note = nullptr;
    QLabel* Label_Environment = nullptr;
    QPushButton* BitBtn_Save = nullptr;
    QLineEdit* Edit_TestUser = nullptr;
    QLineEdit* Edit_TestPassword = nullptr;
    QPushButton* BitBtn_TestConnection = nullptr;
    TLogGrid* LogGrid_Test = nullptr;

signals:
    // The connection test ended; `ok` when both logins worked.
    void TestDone(bool ok);

private:
    void ComboBox_PresetChange(int index);
    void FieldsChanged();
    void BitBtn_CaFileClick();
    void BitBtn_SaveClick();
    void BitBtn_TestConnectionClick();
    void ShowNote();
    // The first problem of the fields in words, '' when they can be used.
    QString CheckFields() const;

    TVRAPP& app_;
    std::unique_ptr<TConnectionTestThread> tester_;
    bool filling_ = false;
};

} // namespace vr
