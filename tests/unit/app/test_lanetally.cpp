#include "base/lanetally.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

// Two lanes on one batch of four mails, each mail 1000 bytes on the wire for 750 of attachment: the
// strip shows the batch, the rate of both lanes together, and the time the batch has left at it.
TEST(LaneTally, SumsTheLanesIntoTheBatchsProgress) {
    TLaneTally tally;
    tally.Begin(0, "{A}", "[1/4] files", 1000, 750, 3000, 0);
    tally.Begin(1, "{B}", "[2/4] files", 1000, 750, 3000, 0);
    ASSERT_TRUE(tally.Add(0, 500, 500));
    // Reports come when the batch's percentage grew or 20 ms passed, whichever lane moved.
    EXPECT_FALSE(tally.Add(1, 1, 500));
    EXPECT_TRUE(tally.Add(1, 499, 500));
    ASSERT_TRUE(tally.Add(0, 500, 1000));

    const TTransferProgress p = tally.End(0, true, 1000);
    // The mail begun last still runs.
    EXPECT_EQ(p.guid, "{B}");
    EXPECT_EQ(p.subject, "[2/4] files");
    // One mail done (750) and half of the other (375) of the batch's 3000.
    EXPECT_EQ(p.doneBytes, 1125);
    EXPECT_EQ(p.totalBytes, 3000);
    // 1500 wire bytes in the 500 ms between the first and the last sample.
    EXPECT_EQ(p.speed, 3000);
    // 1875 attachment bytes left at 2250 a second.
    EXPECT_EQ(p.secondsLeft, 1);

    // A lane whose mail failed adds nothing done; with no lane left the strip is empty.
    EXPECT_TRUE(tally.End(1, false, 1200).subject.empty());
    EXPECT_EQ(tally.MovedBytes(), 1500);
    EXPECT_EQ(tally.BusyMs(), 1200);
}

} // namespace
} // namespace vr
