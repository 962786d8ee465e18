#include <gtest/gtest.h>

#include "store/sendrate.h"
#include "storefixture.h"

namespace vr::test {

using SendRate = StoreTest;

TEST_F(SendRate, NothingBeforeTheFirstSendThenTheRecentMailsCountMost) {
    EXPECT_FALSE(RecentSendRate(*db));
    // Empty mails and times that are not positive say nothing about the link.
    EXPECT_TRUE(RecordSend(*db, 0, 100));
    EXPECT_TRUE(RecordSend(*db, 1000, 0));
    EXPECT_FALSE(RecentSendRate(*db));

    ASSERT_TRUE(RecordSend(*db, 2000000, 1000)); // 2 MB/s
    ASSERT_TRUE(RecentSendRate(*db));
    EXPECT_NEAR(*RecentSendRate(*db), 2e6, 1);
    // A slower link since: after some mails the rate is near the new one.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(RecordSend(*db, 500000, 1000));
    EXPECT_NEAR(*RecentSendRate(*db), 5e5, 2e4);
    // Big mails weigh more than small ones.
    ASSERT_TRUE(RecordSend(*db, 50000000, 10000)); // 5 MB/s over 10 s
    EXPECT_GT(*RecentSendRate(*db), 1.5e6);

    // One settings row; a damaged one counts as no send yet and is written anew.
    EXPECT_EQ(Count("vrconfig", "cfgid = " + std::to_string(CfgRecentSendRate)), 1);
    ASSERT_TRUE(SetSettingText(*db, CfgRecentSendRate, "x"));
    EXPECT_FALSE(RecentSendRate(*db));
    ASSERT_TRUE(RecordSend(*db, 1000, 1000));
    EXPECT_NEAR(*RecentSendRate(*db), 1000, 1);
}

} // namespace vr::test
