#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "store/dbaccess.h"
#include "testsupport.h"
#include "testworker.h"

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

TEST(VRApp, AStoreMadeBeforeTheEncryptedColumnGetsItWhenOpened) {
    test::TTempDir dir;
    test::MakeStoreFile(dir / "db" / "vostrel.db");
    {
        TDbConnection old((dir / "db" / "vostrel.db").string());
        old.ExecuteDirect("insert into mailbatch (batchguid) values ('kept')");
        old.ExecuteDirect("alter table mailbatch drop column encrypted");
    }
    for (int open = 0; open < 2; ++open) { // a second opening finds the column there
        TVRAPP app;
        app.SetProgramPath((dir / "vostrel").string());
        ASSERT_TRUE(app.OpenDatabase());
        const TDbResult r = app.Connection()->SelectOrThrow("select batchguid, encrypted from mailbatch");
        ASSERT_EQ(r.Size(), 1u);
        EXPECT_EQ(r.AsText(0, "batchguid"), "kept");
        EXPECT_TRUE(r.IsNull(0, "encrypted"));
    }
}

TEST(VRApp, InstalledProgramMakesItsStoreInTheUsersDataFolder) {
    test::TTempDir dir;
    const auto schema = dir / "usr" / "share" / "vostrel" / "schema.sql";
    std::filesystem::create_directories(schema.parent_path());
    std::filesystem::copy_file(test::SchemaPath(), schema);
    TVRAPP app;
    app.SetProgramPath((dir / "usr" / "bin" / "vostrel").string());
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    EXPECT_EQ(app.DatabasePath(), (dir / "data" / "vostrel" / "db" / "vostrel.db").string());
    EXPECT_EQ(app.OutboxFolder(), (dir / "data" / "vostrel" / "working" / "outbox").string() + "/");
    ASSERT_TRUE(app.OpenDatabase());
    std::int32_t tables = 0;
    EXPECT_TRUE(
        GetValueInt(*app.Connection(), "select count(*) from sqlite_master where type = 'table'", tables));
    EXPECT_GE(tables, 6);
    EXPECT_TRUE(std::filesystem::is_directory(app.InboxFolder()));
    // A relative XDG_DATA_HOME does not count; the home folder's default does.
    setenv("XDG_DATA_HOME", "data", 1);
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (dir / "home").c_str(), 1);
    EXPECT_EQ(app.DatabasePath(),
              (dir / "home" / ".local" / "share" / "vostrel" / "db" / "vostrel.db").string());
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", home.c_str(), 1);
    // A store beside the program keeps the portable layout.
    test::MakeStoreFile(dir / "usr" / "bin" / "db" / "vostrel.db");
    EXPECT_EQ(app.DatabasePath(), (dir / "usr" / "bin" / "db" / "vostrel.db").string());
}

TEST(VRApp, StoreFromSchemaIsWholeOrNotThere) {
    test::TTempDir dir;
    const std::string path = (dir / "s.db").string();
    std::string error;
    EXPECT_FALSE(CreateStoreFile(path, "create table a (x); this is not sql;", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    ASSERT_TRUE(CreateStoreFile(path, "create table a (x);", error)) << error;
    EXPECT_FALSE(CreateStoreFile(path, "create table b (x);", error)); // never replaced
    TDbConnection db(path);
    std::int32_t n = 0;
    EXPECT_TRUE(GetValueInt(db, "select count(*) from a", n));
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
    EXPECT_FALSE(db.InTransaction());
}

// Closing stops and joins every worker first: a worker that writes to the store as it winds down
// still finds it open, and its write is kept.
TEST(VRApp, CloseJoinsEveryWorkerBeforeTheStoreGoes) {
    test::TTempDir dir;
    TVRAPP app;
    app.SetConnection(test::MakeStore(dir.Path()));
    const std::string file = app.Connection()->Path();
    std::vector<std::unique_ptr<test::TTestWorker>> workers;
    for (int i = 0; i < 3; ++i) {
        auto w = std::make_unique<test::TTestWorker>(app.Dispatcher());
        w->work = [&app, i](test::TTestWorker& self) {
            self.WaitFor([] { return false; }, -1); // until stopped
            TDbConnection* db = app.Connection();
            return db && SetSettingInt(*db, 2000 + i, 1);
        };
        app.Workers().Add(*w);
        ASSERT_TRUE(w->Start());
        workers.push_back(std::move(w));
    }
    EXPECT_EQ(app.Workers().Count(), 3u);
    app.CloseDatabase();
    EXPECT_EQ(app.Connection(), nullptr);
    for (auto& w : workers) {
        EXPECT_FALSE(w->Running());
        EXPECT_TRUE(w->Result());
    }
    TDbConnection again(file);
    std::int32_t v = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(GetSettingInt(again, 2000 + i, v)) << i;
    // A worker that goes leaves the registry.
    workers.pop_back();
    EXPECT_EQ(app.Workers().Count(), 2u);
}

// The hooks of store operations always run on the user-interface thread: called from a worker they
// are handed over and the worker goes on at once.
TEST(VRApp, HooksRunOnTheUserInterfaceThread) {
    TVRAPP app;
    std::vector<std::string> seen;
    const auto ui = std::this_thread::get_id();
    app.onStatusText = [&](const std::string& text) {
        seen.push_back(text + (std::this_thread::get_id() == ui ? " on ui" : " elsewhere"));
    };
    app.onRefreshViews = [&] { seen.push_back(std::this_thread::get_id() == ui ? "refresh on ui" : "no"); };
    std::thread worker([&] {
        app.ShowStatusText("status");
        app.RefreshViews();
    });
    worker.join();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(dynamic_cast<TLoopDispatcher&>(app.Dispatcher()).RunPending(), 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"status on ui", "refresh on ui"}));
    app.ShowStatusText("direct");
    EXPECT_EQ(seen.back(), "direct on ui");
}

} // namespace vr
