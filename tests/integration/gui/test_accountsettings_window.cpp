// "测试连接" of the account settings against the local Postfix and Dovecot (offscreen).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include "app/accountsettings.h"
#include "app/uidispatcher.h"
#include "app/vrapp.h"
#include "mailboxprobe.h"
#include "store/dbaccess.h"
#include "store/loggrid.h"
#include "testsupport.h"

namespace vr {

namespace {

// Text of column 1 from top to bottom; an empty log gives an empty list. Column 1 must be filled
// in each row, since item() returns null for an unset cell.
QStringList Lines(const TLogGrid& log) {
    QStringList lines;
    for (int i = 0; i < log.rowCount(); ++i)
        lines << log.item(i, 1)->text();
    return lines;
}

// The same steps run once with the right password and once with a wrong one. Both runs share the
// app and its store, but each makes its own window, so log lines of the first cannot satisfy the
// second.
TEST(AccountSettingsWindow, TestConnectionLogsInToBothOrShowsTheRefusal) {
    // An empty port would make std::stoi throw further down.
    ASSERT_FALSE(test::ServerSetting("VOSTREL_IMAP_PORT").empty())
        << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
    // Declared before app, so the folder is destroyed after it.
    test::TTempDir dir;
    TVRAPP app;
    app.SetProgramPath((dir / "vostrel").string());
    app.SetConnection(test::MakeStore(dir.Path()));
    app.SetDispatcher(std::make_unique<TUiDispatcher>());

    struct Case {
        std::string password;
        bool ok;
        QStringList expected; // parts of lines that must be in the log
    };
    // "535" is the SMTP refusal and "AUTHENTICATIONFAILED" the IMAP one, so the second case passes
    // only when both servers were tried.
    const Case cases[] = {
        {test::ServerSetting("VOSTREL_TEST_PASSWORD2"),
         true,
         {"TLSv1.", QString::fromUtf8("证书:   CN=DNS:localhost"), "AUTH", "IMAP4rev1",
          QString::fromUtf8("登录成功"), QString::fromUtf8("SMTP 和 IMAP 都已登录成功")}},
        {"wrong",
         false,
         {"535", "AUTHENTICATIONFAILED", QString::fromUtf8("登录失败"), QString::fromUtf8("测试未通过")}},
    };
    for (const Case& c : cases) {
        TAccountSettings w(app);
        w.show();
        w.Edit_SmtpHost->setText(QString::fromStdString(test::ServerSetting("VOSTREL_SMTP_HOST")));
        w.SpinEdit_SmtpPort->setValue(std::stoi(test::ServerSetting("VOSTREL_SMTP_PORT")));
        w.Edit_ImapHost->setText(QString::fromStdString(test::ServerSetting("VOSTREL_IMAP_HOST")));
        w.SpinEdit_ImapPort->setValue(std::stoi(test::ServerSetting("VOSTREL_IMAP_PORT")));
        w.Edit_MailDomain->setText(QString::fromStdString(test::ServerSetting("VOSTREL_MAIL_DOMAIN")));
        w.Edit_CaFile->setText(QString::fromStdString(test::ServerSetting("VOSTREL_CA_FILE")));
        // The user part alone: the domain of the settings completes it.
        const std::string user = test::ServerSetting("VOSTREL_TEST_USER2");
        w.Edit_TestUser->setText(QString::fromStdString(user.substr(0, user.find('@'))));
        w.Edit_TestPassword->setText(QString::fromStdString(c.password));
        // Connected before the click, so no emission is missed.
        QSignalSpy done(&w, &TAccountSettings::TestDone);
        QTest::mouseClick(w.BitBtn_TestConnection, Qt::LeftButton);
        EXPECT_FALSE(w.BitBtn_TestConnection->isEnabled());
        // wait() spins the event loop and counts only signals that arrive during it. A timeout
        // must end the test here, because first() needs a recorded signal.
        ASSERT_TRUE(done.wait(120000)) << c.password;
        EXPECT_EQ(done.first().first().toBool(), c.ok);
        const QString log = Lines(*w.LogGrid_Test).join('\n');
        for (const QString& part : c.expected)
            EXPECT_TRUE(log.contains(part)) << part.toStdString() << " in\n" << log.toStdString();
        EXPECT_FALSE(log.contains(QString::fromStdString(test::ServerSetting("VOSTREL_TEST_PASSWORD2"))));
        // TestDone may arrive while Testing() is still true, so the button is checked only after
        // that ends.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !w.Testing(); }, 10000));
        EXPECT_TRUE(w.BitBtn_TestConnection->isEnabled());
    }
}

} // namespace

} // namespace vr
