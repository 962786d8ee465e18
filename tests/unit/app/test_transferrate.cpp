#include "base/transferrate.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

TEST(TransferRate, ReportsFromTheSecondSampleAndCountsFromTheThird) {
    TTransferRate rate;
    rate.Begin(1000, 2000, 1000, 3000);
    EXPECT_FALSE(rate.AddSample(2000, 500));
    EXPECT_TRUE(rate.AddSample(3000, 500));
    TTransferProgress p = rate.Estimate("{G}", "subject");
    EXPECT_EQ(p.guid, "{G}");
    EXPECT_EQ(p.subject, "subject");
    EXPECT_EQ(p.doneBytes, 0);
    EXPECT_EQ(p.secondsLeft, 0);
    EXPECT_EQ(p.speed, 0);
    EXPECT_EQ(p.totalBytes, 2000);

    EXPECT_TRUE(rate.AddSample(4000, 500));
    p = rate.Estimate("{G}", "subject");
    EXPECT_EQ(p.doneBytes, 1500);
    // 1500 of 2000 wire bytes are 750 attachment bytes in 3 s: 250 B/s for the 2250 bytes left.
    EXPECT_EQ(p.secondsLeft, 9);
    // The rate is over the wire: 1000 bytes between the oldest and the newest sample, 2 s apart.
    EXPECT_EQ(p.speed, 500);
    EXPECT_EQ(rate.Samples().front().total, 1500);
    EXPECT_EQ(rate.Samples().front().bytes, 500);
}

TEST(TransferRate, RateLooksBackTwentySecondsButKeepsSixSamples) {
    struct Case {
        const char* name;
        std::int64_t step;     // ms between the regular samples
        int count;             // regular samples from tick 0
        std::int64_t lastTick; // one more sample at this tick
        std::size_t kept;
        std::int64_t speed;
    };
    const Case cases[] = {
        // 31 samples a second apart: the window keeps ticks 10000..30000.
        {"window", 1000, 30, 30000, 21, 100},
        // A long gap before the newest: only six are left, the oldest at 2000.
        {"six at least", 1000, 7, 30000, 6, 18},
    };
    for (const Case& c : cases) {
        TTransferRate rate;
        rate.Begin(0, 1000000, 1000000, 1000000);
        for (int i = 0; i < c.count; ++i)
            rate.AddSample(i * c.step, 100);
        rate.AddSample(c.lastTick, 100);
        TTransferProgress p = rate.Estimate("g", "s");
        EXPECT_EQ(rate.Samples().size(), c.kept) << c.name;
        EXPECT_EQ(p.speed, c.speed) << c.name;
    }
}

TEST(TransferRate, NoTimePassedGivesNoRateAndNoTimeLeft) {
    TTransferRate rate;
    rate.Begin(500, 100, 100, 100);
    for (int i = 0; i < 4; ++i)
        rate.AddSample(500, 10);
    TTransferProgress p = rate.Estimate("g", "s");
    EXPECT_EQ(p.doneBytes, 40);
    EXPECT_EQ(p.secondsLeft, 0);
    EXPECT_EQ(p.speed, 0);
    rate.Clear();
    EXPECT_TRUE(rate.Samples().empty());
    EXPECT_EQ(rate.Estimate("", "").totalBytes, 0);
}

TEST(TransferRate, TimeLeftText) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "    "},   {-3, "    "},   {5, "5s"},          {59, "59s"},
        {60, "1m00s"}, {307, "5m07s"}, {3723, "1h02m03s"}, {36000, "10h00m00s"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(FormatTimeLeft(seconds), text) << seconds;
}

} // namespace
} // namespace vr
