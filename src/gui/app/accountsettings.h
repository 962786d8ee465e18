#pragma once
// The mail account part of the configuration view: the provider presets, the SMTP and IMAP endpoints,
// the address domain and an extra CA file (settings 1010 to 1015), the sign-in kind (口令 or OAuth 2.0)
// with the provider's client fields and "登录", whether batch passwords go to the desktop keyring, and
// "测试连接", which logs in to both servers on a worker and shows what they answered.
#include <QGroupBox>

#include <memory>

#include <functional>

#include "mail/mailendpoints.h"
#include "signin/oauthprovider.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace vr {

class TBrowserSignInThread;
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
    bool SigningIn() const { return signer_ != nullptr; }
    // The OAuth 2.0 provider of the chosen preset: "google", "microsoft" or "custom".
    std::string ProviderName() const;
    bool OAuthChosen() const;

    // The endpoints as the fields show them.
    TMailEndpoints FieldEndpoints() const;
    void ShowEndpoints(const TMailEndpoints& endpoints);

    QComboBox* ComboBox_Preset = nullptr;
    QLineEdit* Edit_SmtpHost = nullptr;
    QSpinBox* SpinEdit_SmtpPort = nullptr;
    QComboBox* ComboBox_SmtpSecurity = nullptr; // TLS (from the first byte), STARTTLS
    QLineEdit* Edit_ImapHost = nullptr;
    QSpinBox* SpinEdit_ImapPort = nullptr;
    QComboBox* ComboBox_ImapSecurity = nullptr;
    QLineEdit* Edit_MailDomain = nullptr;
    QLineEdit* Edit_CaFile = nullptr;
    QPushButton* BitBtn_CaFile = nullptr;
    QLabel* Label_Note = nullptr;
    QLabel* Label_Limits = nullptr; // the chosen provider's documented limits
    QLabel* Label_Environment = nullptr;
    QPushButton* BitBtn_Save = nullptr;
    QLineEdit* Edit_TestUser = nullptr;
    QLineEdit* Edit_TestPassword = nullptr;
    QPushButton* BitBtn_TestConnection = nullptr;
    QComboBox* ComboBox_SignInKind = nullptr; // 口令, OAuth 2.0
    QLabel* Label_ClientHelp = nullptr;
    QLineEdit* Edit_ClientId = nullptr;
    QLineEdit* Edit_ClientSecret = nullptr;
    QLineEdit* Edit_AuthorizeUrl = nullptr; // the custom provider's endpoints and scope
    QLineEdit* Edit_TokenUrl = nullptr;
    QLineEdit* Edit_Scope = nullptr;
    QPushButton* BitBtn_SignIn = nullptr;
    // The account passwords of batches queued from now on go to the desktop keyring (setting 1101).
    QCheckBox* CheckBox_PasswordsInKeyring = nullptr;
    // Opens the authorization URL; the system browser unless a test sets another.
    std::function<void(const std::string& url)> openBrowser;
    TLogGrid* LogGrid_Test = nullptr;

signals:
    // The connection test ended; `ok` when both logins worked.
    void TestDone(bool ok);
    // The sign-in of "登录" ended; `ok` when the account is signed in.
    void SignInDone(bool ok);

private:
    void ComboBox_PresetChange(int index);
    void FieldsChanged();
    void BitBtn_CaFileClick();
    void BitBtn_SaveClick();
    void BitBtn_TestConnectionClick();
    void BitBtn_SignInClick();
    void ComboBox_SignInKindChange();
    // The provider's client fields from the settings, and the kind the preset asks for.
    void ShowProvider();
    // The provider with what its fields hold.
    TOAuthProvider FieldProvider() const;
    std::string TestAddress() const;
    void ShowNote();
    // The first problem of the fields in words, '' when they can be used.
    QString CheckFields() const;

    TVRAPP& app_;
    // The client and endpoint rows, hidden with their labels while the sign-in needs no client.
    QFormLayout* form_ = nullptr;
    QLayout* clientRow_ = nullptr;
    QLayout* endpointRow_ = nullptr;
    std::unique_ptr<TConnectionTestThread> tester_;
    std::unique_ptr<TBrowserSignInThread> signer_;
    bool filling_ = false;
};

} // namespace vr
