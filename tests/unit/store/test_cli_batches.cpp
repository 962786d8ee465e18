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
    EXPECT_NE(r.output.find("\nhello\tto@example.org\tfrom@example.org\t3.0M\t"), std::string::npos)
        << r.output;
    EXPECT_EQ(RunCli(cli + "restore " + id).status, 0);
    EXPECT_EQ(Count("mailmess", "folderid = 10"), 1);
    EXPECT_EQ(RunCli(cli + "trash " + id).status, 0);
    EXPECT_EQ(RunCli(cli + "purge " + id).status, 0);
    EXPECT_EQ(Count("mailbatch"), 0);

    r = RunCli(cli + "purge 12x");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output.rfind("vostrel-cli batches: not a batch id: 12x\nusage: ", 0), 0u) << r.output;
    r = RunCli(cli + "restore " + id);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(RunCli(cli + "list nowhere").status, 2);
}

// --json: one array with the list's fields typed; the subject comes from outside, so quotes, Chinese,
// control characters and bytes that are no UTF-8 must all come out as valid JSON.
TEST_F(CliBatches, ListsAsJsonWithTypedFieldsAndEscapedText) {
    const auto b = AddBatch(BatchTypeSend, 2, 3145728, EncodeDateTime({2026, 3, 4, 5, 6, 7}));
    AddMail(b, FolderSent, 1, 1048576, "[1/2]say \"你好\"\t\\ \x01 \xff end");
    AddMail(b, FolderOutboxQueue, 2, 2097152, "[2/2]say \"你好\"\t\\ \x01 \xff end");

    auto r = RunCommand(cli + "list outbox --json");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto q =
        JsonQuery(r.output, "[(x['batchid'], x['subject'], x['sendto'], x['progress'], x['batchtime']) "
                            "for x in d]");
    EXPECT_EQ(q.output,
              "[(" + std::to_string(b) +
                  ", 'say \"你好\"\\t\\\\ \\x01 \xef\xbf\xbd end', 'to@example.org', '1.0M / 3.0M', "
                  "'2026-03-04 05:06:07')]\n")
        << r.output;
    r = RunCommand(cli + "list sent --json");
    EXPECT_EQ(r.output, "[]\n");
    EXPECT_EQ(RunCommand(cli + "trash " + std::to_string(b) + " --json 2>/dev/null").status, 2);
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
