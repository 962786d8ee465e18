// The mail account settings of the configuration view: presets, checks and what is stored.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextDocument>

#include <QTest>

#include <map>
#include <regex>
#include <thread>

#include "app/accountsettings.h"
#include "app/uidispatcher.h"
#include "app/vrapp.h"
#include "authserver.h"
#include "base/vr_const.h"
#include "signin/accountsignin.h"
#include "store/batchpassword.h"
#include "store/dbaccess.h"
#include "store/loggrid.h"
#include "store/mailsettings.h"
#include "testsupport.h"

namespace vr {

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// What a label shows: its text as written, or as its rich text renders.
QString DisplayedText(const QLabel& label) {
    const bool rich = label.textFormat() == Qt::RichText ||
                      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
    if (!rich)
        return label.text();
    QTextDocument doc;
    doc.setHtml(label.text());
    return doc.toPlainText();
}

QString LastLog(const TLogGrid& log) {
    return log.rowCount() ? log.item(log.rowCount() - 1, 1)->text() : QString();
}

class AccountSettingsTest : public ::testing::Test {
protected:
    test::TTempDir dir;
    TVRAPP app;
    AccountSettingsTest() {
        app.SetProgramPath((dir / "vostrel").string());
        app.SetConnection(test::MakeStore(dir.Path()));
    }
};

TEST_F(AccountSettingsTest, PresetsFillTheFieldsAndEditsTurnIntoTheCustomEntry) {
    TAccountSettings w(app);
    // Nothing stored: Gmail, with the note on app passwords and where they are made.
    EXPECT_EQ(w.ComboBox_Preset->currentText(), "Gmail");
    EXPECT_EQ(w.Edit_SmtpHost->text(), "smtp.gmail.com");
    EXPECT_TRUE(w.Label_Note->text().contains("https://myaccount.google.com/apppasswords"));
    EXPECT_FALSE(w.Label_Note->isHidden());

    w.Edit_CaFile->setText("/tmp/ca.pem");
    w.ComboBox_Preset->setCurrentIndex(w.ComboBox_Preset->findText("Outlook.com"));
    EXPECT_EQ(w.Edit_SmtpHost->text(), "smtp-mail.outlook.com");
    EXPECT_EQ(w.SpinEdit_SmtpPort->value(), 587);
    EXPECT_EQ(w.Edit_ImapHost->text(), "outlook.office365.com");
    EXPECT_EQ(w.Edit_MailDomain->text(), "outlook.com");
    EXPECT_EQ(w.Edit_CaFile->text(), "/tmp/ca.pem"); // a provider never drops the user's CA file
    EXPECT_FALSE(w.Label_Note->text().contains("apppasswords"));

    EXPECT_EQ(w.ComboBox_SmtpSecurity->currentText(), "STARTTLS");
    EXPECT_EQ(w.ComboBox_ImapSecurity->currentText(), "TLS");
    EXPECT_TRUE(w.Label_Limits->text().contains("IMAP APPEND 45 MB")) << w.Label_Limits->text().toStdString();

    // Another port or security is still that provider (it serves both kinds of TLS); another host is
    // not, and the custom entry keeps what is typed.
    w.SpinEdit_ImapPort->setValue(143);
    w.ComboBox_ImapSecurity->setCurrentIndex(1);
    EXPECT_EQ(w.ComboBox_Preset->currentText(), "Outlook.com");
    w.Edit_ImapHost->setText("imap.example.org");
    emit w.Edit_ImapHost->textEdited(w.Edit_ImapHost->text());
    EXPECT_EQ(w.ComboBox_Preset->currentText(), Q("自定义"));
    EXPECT_EQ(w.Edit_SmtpHost->text(), "smtp-mail.outlook.com");
    EXPECT_TRUE(w.Label_Note->isHidden());
    EXPECT_TRUE(w.Label_Limits->isHidden());
}

TEST_F(AccountSettingsTest, SaveStoresTheSixSettingsAndTheProgramUsesThem) {
    {
        TAccountSettings w(app);
        w.ComboBox_Preset->setCurrentIndex(w.ComboBox_Preset->findText(Q("QQ邮箱")));
        w.Edit_CaFile->setText(QString::fromStdString(test::SchemaPath().string())); // any existing file
        w.BitBtn_Save->click();
        EXPECT_EQ(LastLog(*w.LogGrid_Test), Q("邮件账户设置已保存"));
    }
    // QQ邮箱 takes SMTP on 465 with TLS from the first byte.
    TMailEndpoints expected{
        "smtp.qq.com",     465, "imap.qq.com", 993, "qq.com", test::SchemaPath().string(), TMailSecurity::Tls,
        TMailSecurity::Tls};
    EXPECT_EQ(LoadMailEndpoints(*app.Connection()), expected);
    unsetenv("VOSTREL_SMTP_HOST");
    EXPECT_EQ(app.Endpoints(), expected);
    // The environment still wins over the stored settings, and the view says so.
    setenv("VOSTREL_SMTP_HOST", "localhost", 1);
    EXPECT_EQ(app.Endpoints().smtpHost, "localhost");
    TAccountSettings again(app);
    EXPECT_EQ(again.ComboBox_Preset->currentText(), Q("QQ邮箱"));
    EXPECT_EQ(again.Edit_SmtpHost->text(), "smtp.qq.com");
    EXPECT_TRUE(again.Label_Environment->text().contains("VOSTREL_SMTP_HOST=localhost"));
    unsetenv("VOSTREL_SMTP_HOST");
}

TEST_F(AccountSettingsTest, BadFieldsAreRefusedWithAMessageAndNothingIsStored) {
    struct Case {
        const char* name;
        void (*change)(TAccountSettings&);
        const char* message;
    };
    const Case cases[] = {
        {"empty host", [](TAccountSettings& w) { w.Edit_SmtpHost->clear(); }, "SMTP"},
        {"blank in host", [](TAccountSettings& w) { w.Edit_ImapHost->setText("imap .x"); }, "IMAP"},
        {"@ in domain", [](TAccountSettings& w) { w.Edit_MailDomain->setText("@x.org"); }, "邮件域名"},
        {"missing CA file", [](TAccountSettings& w) { w.Edit_CaFile->setText("/nonexistent/ca.pem"); },
         "CA 文件不存在"},
    };
    for (const Case& c : cases) {
        TAccountSettings w(app);
        c.change(w);
        w.BitBtn_Save->click();
        EXPECT_TRUE(LastLog(*w.LogGrid_Test).contains(Q(c.message))) << c.name;
        std::string stored;
        EXPECT_FALSE(GetSettingText(*app.Connection(), CfgSmtpHost, stored)) << c.name;
    }
    // "测试连接" needs an address and a password first.
    TAccountSettings w(app);
    w.BitBtn_TestConnection->click();
    EXPECT_EQ(LastLog(*w.LogGrid_Test), Q("请填写邮箱地址"));
    EXPECT_FALSE(w.Testing());
}

} // namespace

TEST_F(AccountSettingsTest, SignInKindAndTheClientIdWithItsHelp) {
    TAccountSettings w(app);
    // Gmail offers both kinds, the password first.
    EXPECT_EQ(w.ComboBox_SignInKind->currentText(), Q("口令"));
    EXPECT_TRUE(w.Edit_ClientId->isHidden());
    EXPECT_TRUE(w.BitBtn_SignIn->isHidden());
    w.ComboBox_SignInKind->setCurrentIndex(1);
    EXPECT_FALSE(w.Edit_ClientId->isHidden());
    EXPECT_FALSE(w.BitBtn_SignIn->isHidden());
    // Where the client ID comes from, in the window's language.
    EXPECT_TRUE(w.Label_ClientHelp->text().contains(Q("\"桌面应用\" 的 OAuth 客户端 ID")))
        << w.Label_ClientHelp->text().toStdString();
    // The app password of the 口令 sign-in is no matter with OAuth 2.0.
    EXPECT_TRUE(w.Label_Note->isHidden());
    EXPECT_FALSE(w.Edit_TestPassword->isEnabled());
    EXPECT_TRUE(w.Edit_AuthorizeUrl->isHidden()); // a preset brings its endpoints

    // Outlook.com signs in with OAuth 2.0.
    w.ComboBox_SignInKind->setCurrentIndex(0);
    w.ComboBox_Preset->setCurrentIndex(w.ComboBox_Preset->findText("Outlook.com"));
    EXPECT_EQ(w.ComboBox_SignInKind->currentText(), "OAuth 2.0");
    EXPECT_TRUE(w.Label_ClientHelp->text().contains(Q("Microsoft Entra 管理中心的 \"应用注册\"")))
        << w.Label_ClientHelp->text().toStdString();
    // Outlook.com's note is about the sign-in itself, and its quotes read as quotes.
    EXPECT_FALSE(w.Label_Note->isHidden());
    EXPECT_TRUE(DisplayedText(*w.Label_Note).contains(Q("点 \"登录\"")))
        << DisplayedText(*w.Label_Note).toStdString();
    w.ComboBox_Preset->setCurrentIndex(w.ComboBox_Preset->findText(Q("自定义")));
    EXPECT_TRUE(w.Label_ClientHelp->text().contains(Q("服务商的文档")))
        << w.Label_ClientHelp->text().toStdString();
    w.ComboBox_Preset->setCurrentIndex(w.ComboBox_Preset->findText("Outlook.com"));

    // What is missing is told: the client ID for 登录, a sign-in for 测试连接.
    w.Edit_TestUser->setText("me@outlook.com");
    w.BitBtn_SignIn->click();
    EXPECT_TRUE(LastLog(*w.LogGrid_Test).contains(Q("请填写客户端 ID")))
        << LastLog(*w.LogGrid_Test).toStdString();
    EXPECT_FALSE(w.SigningIn());
    w.BitBtn_TestConnection->click();
    EXPECT_TRUE(LastLog(*w.LogGrid_Test).contains(Q("请先点"))) << LastLog(*w.LogGrid_Test).toStdString();
    EXPECT_FALSE(w.Testing());
}

// The keyring choice for batch passwords shows the setting and is kept as soon as it is clicked.
TEST_F(AccountSettingsTest, ThePasswordKeyringChoiceIsKeptAtOnce) {
    {
        TAccountSettings w(app);
        EXPECT_FALSE(w.CheckBox_PasswordsInKeyring->isChecked());
        w.CheckBox_PasswordsInKeyring->click();
        EXPECT_TRUE(PasswordsInKeyring(*app.Connection()));
    }
    TAccountSettings again(app);
    EXPECT_TRUE(again.CheckBox_PasswordsInKeyring->isChecked());
    again.CheckBox_PasswordsInKeyring->click();
    EXPECT_FALSE(PasswordsInKeyring(*app.Connection()));
}

// "登录" with a custom provider at the tests' authorization server; the test plays the browser.
TEST_F(AccountSettingsTest, SignInThroughTheBrowserKeepsTheSignIn) {
    test::TAuthServer server;
    app.SetDispatcher(std::make_unique<TUiDispatcher>());
    TAccountSettings w(app);
    w.ComboBox_Preset->setCurrentIndex(w.ComboBox_Preset->count() - 1);
    w.ComboBox_SignInKind->setCurrentIndex(1);
    EXPECT_FALSE(w.Edit_AuthorizeUrl->isHidden());
    w.Edit_ClientId->setText("vostrel-test");
    w.Edit_AuthorizeUrl->setText(QString::fromStdString(server.Url("/authorize")));
    w.Edit_TokenUrl->setText(QString::fromStdString(server.Url("/token")));
    w.Edit_Scope->setText("mail");
    w.Edit_TestUser->setText("me@example.org");
    std::thread browser;
    w.openBrowser = [&](const std::string& url) {
        browser = std::thread([&server, url] {
            const std::string page = server.Get(url);
            std::map<std::string, std::string> form;
            const std::regex field("name=\"([a-z_]+)\" value=\"([^\"]*)\"");
            for (std::sregex_iterator it(page.begin(), page.end(), field), end; it != end; ++it)
                form[(*it)[1]] = (*it)[2];
            form["consent"] = "yes";
            std::string target;
            server.Post("/authorize", form, nullptr, &target);
            server.Get(target);
        });
    };
    bool done = false, ok = false;
    QObject::connect(&w, &TAccountSettings::SignInDone, [&](bool result) {
        done = true;
        ok = result;
    });
    w.BitBtn_SignIn->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    browser.join();
    EXPECT_TRUE(ok) << LastLog(*w.LogGrid_Test).toStdString();
    TSignIn signIn;
    ASSERT_TRUE(FindSignIn(*app.Connection(), "me@example.org", signIn));
    EXPECT_EQ(signIn.provider, "custom");
    // The client fields stay for the next time.
    TOAuthProvider stored;
    ASSERT_TRUE(LoadProvider(*app.Connection(), "custom", stored));
    EXPECT_EQ(stored.clientId, "vostrel-test");
    EXPECT_EQ(stored.tokenUrl, server.Url("/token"));
    app.AccessTokens()->Forget(*app.Connection(), "me@example.org");
}

} // namespace vr
