#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

#include "app/frmmain.h"
#include "app/vrapp.h"
#include "base/vr_const.h"
#include "batch/preparationlock.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr {

TEST(FormMain, MissingDatabaseShowsTheMessageAndEnds) {
    test::TTempDir dir;
    TVRAPP app;
    app.SetProgramPath((dir / "vostrel").string());
    QString shown;
    // The message box is modal; read it and press OK as a user would.
    QTimer::singleShot(100, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    TForm_Main window(app);
    EXPECT_EQ(shown, QString::fromUtf8("数据文件丢失"));
    EXPECT_FALSE(window.DatabaseOpen());
    EXPECT_EQ(app.Connection(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "db"));
}

TEST(FormMain, OpensTheStoreAndCarriesTheProductName) {
    test::TTempDir dir;
    test::MakeStoreFile(dir / "db" / "vostrel.db");
    TVRAPP app;
    app.SetProgramPath((dir / "vostrel").string());
    TForm_Main window(app);
    EXPECT_TRUE(window.DatabaseOpen());
    EXPECT_NE(app.Connection(), nullptr);
    EXPECT_EQ(window.windowTitle(), QString(" Vostrel "));
}

TEST(FormMain, OpeningTheStoreRemovesWhatAKilledPreparationLeftButNotARunningOne) {
    test::TTempDir dir;
    const auto store = dir / "db" / "vostrel.db";
    test::MakeStoreFile(store);
    TVRAPP app;
    app.SetProgramPath((dir / "vostrel").string());
    const std::string outbox = app.OutboxFolder();
    std::int64_t dead = 0, running = 0, whole = 0;
    {
        TDbConnection db(store.string());
        dead = db.InsertRow("mailbatch", TDbRow().SetInt("batchtype", BatchTypeSend).SetInt("mailcount", 0));
        running =
            db.InsertRow("mailbatch", TDbRow().SetInt("batchtype", BatchTypeSend).SetInt("mailcount", 0));
        whole = db.InsertRow("mailbatch", TDbRow().SetInt("batchtype", BatchTypeSend).SetInt("mailcount", 1));
    }
    for (std::int64_t id : {dead, running})
        test::WriteFile(std::filesystem::path(outbox) / std::to_string(id) / "attach.7z.001", "part");
    TPreparationLock held; // another preparation of the same store, still packing
    ASSERT_TRUE(held.Take(PreparationLockPath(outbox, running)));
    // Killed after its batch was whole, and killed before its row was committed: only the files stay.
    for (std::int64_t id : {whole, whole + 1})
        test::WriteFile(PreparationLockPath(outbox, id), "");
    test::WriteFile(std::filesystem::path(outbox) / "send.lock", "");

    TForm_Main window(app);
    ASSERT_TRUE(window.DatabaseOpen());
    const auto rows = app.Connection()->SelectOrThrow("select id from mailbatch order by id");
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.AsInt64(0, "id"), running);
    EXPECT_FALSE(std::filesystem::exists(outbox + std::to_string(dead)));
    EXPECT_TRUE(std::filesystem::exists(outbox + std::to_string(running) + "/attach.7z.001"));
    EXPECT_TRUE(std::filesystem::exists(PreparationLockPath(outbox, running)));
    for (std::int64_t id : {dead, whole, whole + 1})
        EXPECT_FALSE(std::filesystem::exists(PreparationLockPath(outbox, id))) << id;
    EXPECT_TRUE(std::filesystem::exists(outbox + "send.lock"));
}

namespace {
QProcessEnvironment ProgramEnvironment(const test::TTempDir& runtime) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.Path().string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}
} // namespace

// The real program: a second copy ends at once and silently; after the first ends, a new start runs.
TEST(Program, SecondCopyExitsSilently) {
    test::TTempDir runtime;
    const QString program = QString::fromStdString((test::ProgramHome() / "vostrel").string());
    QProcess first;
    first.setProcessEnvironment(ProgramEnvironment(runtime));
    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_FALSE(first.waitForFinished(1500)) << "the first copy should keep running";

    QProcess second;
    second.setProcessEnvironment(ProgramEnvironment(runtime));
    second.start(program, {});
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(second.readAllStandardError().isEmpty());

    first.terminate();
    ASSERT_TRUE(first.waitForFinished(5000));

    QProcess third;
    third.setProcessEnvironment(ProgramEnvironment(runtime));
    third.start(program, {});
    ASSERT_TRUE(third.waitForStarted());
    EXPECT_FALSE(third.waitForFinished(1500)) << "a new start after the first ended should run";
    third.kill();
    third.waitForFinished(5000);
}

} // namespace vr
