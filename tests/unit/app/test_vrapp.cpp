#include <gtest/gtest.h>

#include <cstdlib>
#include <sqlite3.h>

#include "base/vr_const.h"
#include "app/vrapp.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr {

TEST(VRApp, PathsFollowTheProgramFolder) {
    TVRAPP app;
    app.SetProgramPath("/opt/vostrel/vostrel");
    EXPECT_EQ(app.DatabasePath(), "/opt/vostrel/db/vostrel.db");
    EXPECT_EQ(app.ArchiverPath(), "/opt/vostrel/bin/7za");
    EXPECT_EQ(app.OutboxFolder(), "/opt/vostrel/working/outbox/");
    EXPECT_EQ(app.InboxFolder(), "/opt/vostrel/working/inbox/");
    EXPECT_EQ(app.ExportFolder(), "/opt/vostrel/export/");
    EXPECT_EQ(TVRAPP::ProductName(), " Vostrel ");
    EXPECT_EQ(TVRAPP::MailboxCheckInterval(), 60);
}

TEST(VRApp, MissingDatabaseIsNeverCreated) {
    test::TTempDir dir;
    TVRAPP app;
    app.SetProgramPath((dir / "vostrel").string());
    std::string error;
    EXPECT_FALSE(app.OpenDatabase(&error));
    EXPECT_EQ(error, "数据文件丢失");
    EXPECT_EQ(app.Connection(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(app.DatabasePath()));
}

TEST(VRApp, EndpointsComeFromDefaultsThenSettingsThenEnvironment) {
    test::TTempDir dir;
    test::MakeStoreFile(dir / "db" / "vostrel.db");
    TVRAPP app;
    app.SetProgramPath((dir / "vostrel").string());
    ASSERT_TRUE(app.OpenDatabase());
    for (const char* v : {"VOSTREL_SMTP_HOST", "VOSTREL_SMTP_PORT", "VOSTREL_IMAP_HOST", "VOSTREL_IMAP_PORT",
                          "VOSTREL_MAIL_DOMAIN", "VOSTREL_CA_FILE", "VOSTREL_CIPHER_KEY"})
        unsetenv(v);

    TMailEndpoints e = app.Endpoints();
    EXPECT_EQ(e.smtpHost, "smtp.gmail.com");
    EXPECT_EQ(e.smtpPort, 587);
    EXPECT_EQ(e.imapHost, "imap.gmail.com");
    EXPECT_EQ(e.imapPort, 993);
    EXPECT_EQ(e.mailDomain, "gmail.com");
    EXPECT_EQ(app.CipherKey(), "DuvediZoduz");

    auto& db = *app.Connection();
    ASSERT_TRUE(SetSettingText(db, CfgSmtpHost, "mail.example.org"));
    ASSERT_TRUE(SetSettingInt(db, CfgSmtpPort, 2525));
    ASSERT_TRUE(SetSettingText(db, CfgCipherKey, "OtherKey"));
    e = app.Endpoints();
    EXPECT_EQ(e.smtpHost, "mail.example.org");
    EXPECT_EQ(e.smtpPort, 2525);
    EXPECT_EQ(app.CipherKey(), "OtherKey");

    setenv("VOSTREL_SMTP_HOST", "127.0.0.1", 1);
    setenv("VOSTREL_IMAP_PORT", "10993", 1);
    e = app.Endpoints();
    EXPECT_EQ(e.smtpHost, "127.0.0.1");
    EXPECT_EQ(e.smtpPort, 2525);
    EXPECT_EQ(e.imapPort, 10993);
    unsetenv("VOSTREL_SMTP_HOST");
    unsetenv("VOSTREL_IMAP_PORT");
}

TEST(VRApp, VacuumKeepsTheStoreWritable) {
    test::TTempDir dir;
    TVRAPP app;
    app.SetConnection(test::MakeStore(dir.Path()));
    auto& db = *app.Connection();
    for (int i = 0; i < 50; ++i)
        db.InsertRow("mailbatch", TDbRow().SetText("batchguid", std::string(200, 'x')));
    db.ExecuteDirect("delete from mailbatch");
    ASSERT_TRUE(app.Vacuum());
    EXPECT_GT(db.InsertRow("mailbatch", TDbRow().SetText("batchguid", "after")), 0);
    EXPECT_TRUE(SetSettingInt(db, CfgVolumeSizeIndex, 2));
    std::int32_t v = 0;
    EXPECT_TRUE(GetSettingInt(db, CfgVolumeSizeIndex, v));
    EXPECT_EQ(v, 2);
    // Each change commits as it is made: no statement transaction may be left open.
    EXPECT_NE(sqlite3_get_autocommit(db.Handle()), 0);
}

} // namespace vr
