#include <chrono>
#include <thread>

#include "storefixture.h"

namespace vr::test {

namespace {
TRun RunCli(const std::string& cmd) {
    return RunCommand(cmd + " 2>&1");
}
} // namespace

class CliBatches : public StoreTest {
protected:
    std::string cli;
    CliBatches() {
        std::filesystem::copy_file(ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
        cli = (dir / "vostrel-cli").string() + " batches ";
    }
};

TEST_F(CliBatches, ListsAndMovesABatch) {
    const auto b = AddBatch(BatchTypeSend, 2, 3145728);
    AddMail(b, FolderSent, 1, 1048576, "[1/2]hello");
    AddMail(b, FolderOutboxQueue, 2, 2097152, "[2/2]hello");
    const std::string id = std::to_string(b);

    auto r = RunCli(cli + "list outbox");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "标题\t接收地址\t发出\t时间\t发送地址\tID");
    EXPECT_NE(r.output.find("\nhello\tto@example.org\t1.0M / 3.0M\t"), std::string::npos) << r.output;

    EXPECT_EQ(RunCli(cli + "trash " + id).status, 0);
    r = RunCli(cli + "list trash");
    EXPECT_NE(r.output.find("\nhello\tto@example.org\tfrom@example.org\t3M\t"), std::string::npos)
        << r.output;
    EXPECT_EQ(RunCli(cli + "restore " + id).status, 0);
    EXPECT_EQ(Count("mailmess", "folderid = 10"), 1);
    EXPECT_EQ(RunCli(cli + "trash " + id).status, 0);
    EXPECT_EQ(RunCli(cli + "purge " + id).status, 0);
    EXPECT_EQ(Count("mailbatch"), 0);

    r = RunCli(cli + "purge 12x");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, "not a batch id: 12x\n");
    r = RunCli(cli + "restore " + id);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(RunCli(cli + "list nowhere").status, 2);
}

// The CLI may run beside the desktop program: while that one holds the store for a moment, a move
// waits for it and then goes through whole.
TEST_F(CliBatches, AMoveWaitsForAStoreBusyElsewhere) {
    const auto b = AddBatch(BatchTypeSend, 2);
    AddMail(b, FolderSent, 1);
    AddMail(b, FolderOutboxQueue, 2);
    TRun r;
    {
        TDbTransaction desktop(*db);
        db->InsertRow("vrconfig", TDbRow().SetInt("cfgid", 2000));
        std::thread run([&] { r = RunCli(cli + "trash " + std::to_string(b)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        desktop.Commit();
        run.join();
    }
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Count("mailmess", "folderid = 50"), 2);
}

} // namespace vr::test
