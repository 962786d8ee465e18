// The test login of the new-batch window against the local Postfix.
#include <gtest/gtest.h>

#include "batch/newbatch.h"
#include "mailboxprobe.h"

namespace vr {

namespace {

// The outcome of one login attempt, kept together so that a test can check the verdict, the error
// and the log.
struct TVerify {
    bool ok = false;
    std::string error;
    std::vector<std::string> log;
};

// The callback appends to the same local that receives the verdict, so the log keeps the order in
// which lines were reported.
TVerify Verify(const std::string& user, const std::string& password) {
    TVerify v;
    v.ok = VerifySender(test::ServerEndpoints(), user, password, v.error,
                        [&](const std::string& line) { v.log.push_back(line); });
    return v;
}

} // namespace

TEST(VerifySender, AcceptedAccountLogsResolvingAndConnection) {
    const TVerify v =
        Verify(test::ServerSetting("VOSTREL_TEST_USER1"), test::ServerSetting("VOSTREL_TEST_PASSWORD1"));
    ASSERT_TRUE(v.ok) << v.error;
    // Fatal on purpose: the next checks index log[0] and log[1].
    ASSERT_EQ(v.log.size(), 2u) << ::testing::PrintToString(v.log);
    EXPECT_EQ(v.log[0], "解析结束  127.0.0.1");
    EXPECT_EQ(v.log[1], "已连接:   " + test::ServerSetting("VOSTREL_SMTP_HOST") + "(127.0.0.1)");
}

TEST(VerifySender, RefusedPasswordGivesTheServersAnswer) {
    const TVerify v = Verify(test::ServerSetting("VOSTREL_TEST_USER1"), "wrong-password");
    EXPECT_FALSE(v.ok);
    // 535 is SMTP's reply code for failed authentication, so finding it shows that the server's
    // own answer came through.
    EXPECT_NE(v.error.find("535"), std::string::npos) << v.error;
    // The password that was tried must not turn up in the error text.
    EXPECT_EQ(v.error.find("wrong-password"), std::string::npos);
    const auto lines = VerifyFailureLines(v.error);
    // Fatal as well, since both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "检验发送地址 / 密码失败");
    EXPECT_EQ(lines[1], "网络连接 / 发送地址密码错误?\n" + std::string(76, '-') + "\n" + v.error);
}

} // namespace vr
