#include <gtest/gtest.h>

#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr {

TEST(CliStatus, AloneInAnEmptyFolderSaysTheDataFileIsMissing) {
    test::TTempDir dir;
    std::filesystem::copy_file(test::ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
    const auto r = test::RunCommand("cd " + dir.Path().string() + " && ./vostrel-cli status 2>&1 >/dev/null");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.output, "数据文件丢失\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "db"));
}

TEST(CliStatus, CountsBatchesAndMailsPerFolder) {
    test::TTempDir dir;
    std::filesystem::copy_file(test::ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
    auto db = test::MakeStore(dir.Path());
    db->ExecuteDirect("insert into mailmess (folderid, batchid) values (10, 1), (10, 1), (10, 2), (50, 3)");
    db.reset();
    const auto r = test::RunCommand((dir / "vostrel-cli").string() + " status");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("\n10            2        3  发送中\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n11            0        0  已发出\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n50            1        1  已删除\n"), std::string::npos) << r.output;

    const auto json = test::RunCommand((dir / "vostrel-cli").string() + " status --json");
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(test::JsonQuery(json.output,
                              "[(f['folder'], f['batches'], f['mails'], f['name']) for f in d['folders']]")
                  .output,
              "[(10, 2, 3, '发送中'), (11, 0, 0, '已发出'), (30, 0, 0, '接收中'), (31, 0, 0, '已下载'), "
              "(50, 1, 1, '已删除')]\n")
        << json.output;
}

TEST(CliStatus, OutputThatCannotBeWrittenFails) {
    test::TTempDir dir;
    std::filesystem::copy_file(test::ProgramHome() / "vostrel-cli", dir / "vostrel-cli");
    test::MakeStore(dir.Path()).reset();
    for (const char* form : {"status", "status --json"}) {
        SCOPED_TRACE(form);
        const auto r = test::RunCommand((dir / "vostrel-cli").string() + " " + form + " 2>&1 >/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
    }
}

} // namespace vr
