#include "base/lanetally.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

// A mail of batch 7: store row `id`, 1000 bytes on the wire for 750 of attachment, with what the
// store still listed of the batch at its begin.
TTransferItem Mail(std::int64_t id, std::vector<TItemBytes> left) {
    const char digit = static_cast<char>('0' + id);
    TTransferItem item{id, std::string("{") + digit + "}", std::string("[") + digit + "/4] files", 1000, 750,
                       7};
    item.batchLeft = std::move(left);
    return item;
}

std::vector<TItemBytes> Rows(std::initializer_list<std::int64_t> ids) {
    std::vector<TItemBytes> rows;
    for (auto id : ids)
        rows.push_back({id, 750});
    return rows;
}

std::int64_t Percent(const TTransferProgress& p) {
    return p.totalBytes > 0 ? p.doneBytes * 100 / p.totalBytes : 0;
}

// Two lanes on one batch of four mails: the strip shows the run, the rate of both lanes together, and
// the time the run has left at it.
TEST(LaneTally, SumsTheLanesIntoTheRunsProgress) {
    TLaneTally tally;
    tally.Begin(0, Mail(1, Rows({1, 2, 3, 4})), 0);
    tally.Begin(1, Mail(2, Rows({1, 2, 3, 4})), 0);
    ASSERT_TRUE(tally.Add(0, 500, 500));
    // Reports come when the run's percentage grew or 20 ms passed, whichever lane moved.
    EXPECT_FALSE(tally.Add(1, 1, 500));
    EXPECT_TRUE(tally.Add(1, 499, 500));
    ASSERT_TRUE(tally.Add(0, 500, 1000));

    const TTransferProgress p = tally.End(0, true, 1000);
    // The mail begun last still runs.
    EXPECT_EQ(p.guid, "{2}");
    EXPECT_EQ(p.subject, "[2/4] files");
    // One mail done (750) and half of the other (375) of the four mails' 3000.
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

// The store's list at a begin is taken a moment before: it may still hold a mail whose end the tally
// has seen, miss one whose record came before its end, and hold one another lane began meanwhile.
// Each mail counts once, so the run's total stays the four mails and the percentage never goes back.
TEST(LaneTally, EveryMailCountsOnceWhateverTheStoreListedAtABegin) {
    TLaneTally tally;
    std::int64_t shown = 0;
    auto check = [&](const TTransferProgress& p, const char* step) {
        if (p.subject.empty())
            return;
        EXPECT_EQ(p.totalBytes, 3000) << step;
        EXPECT_GE(Percent(p), shown) << step;
        shown = Percent(p);
    };
    tally.Begin(0, Mail(1, Rows({1, 2, 3, 4})), 0);
    // Lane 1 listed the batch before lane 0 began mail 1.
    tally.Begin(1, Mail(2, Rows({1, 2, 3, 4})), 0);
    check(tally.Estimate(0), "two begun");
    tally.Add(0, 1000, 100);
    tally.Add(1, 900, 100);
    check(tally.Estimate(100), "mail 1 over");
    // Mail 1 is recorded as done, and lane 2 lists the batch before mail 1's end: 1 is gone from the
    // list though it is still in flight.
    tally.Begin(2, Mail(3, Rows({2, 3, 4})), 110);
    check(tally.Estimate(110), "recorded before its end");
    check(tally.End(0, true, 120), "mail 1 ended");
    // Mail 2 ends, but lane 0 listed the batch before it was recorded.
    tally.Add(1, 100, 130);
    check(tally.End(1, true, 130), "mail 2 ended");
    tally.Begin(0, Mail(4, Rows({2, 3, 4})), 140);
    check(tally.Estimate(140), "listed before the record");
    // Mail 3 fails: it is still to be carried, and comes again on lane 1.
    tally.Add(2, 600, 150);
    tally.End(2, false, 160);
    tally.Begin(1, Mail(3, Rows({3, 4})), 170);
    for (int lane : {0, 1})
        tally.Add(lane, 1000, 200);
    check(tally.End(0, true, 210), "mail 4 ended");
    const TTransferProgress last = tally.Estimate(210);
    EXPECT_EQ(last.doneBytes, 3000);
    EXPECT_EQ(last.totalBytes, 3000);
    EXPECT_TRUE(tally.End(1, true, 220).subject.empty());
}

// A run over two batches counts what is left of each batch it has begun.
TEST(LaneTally, ASecondBatchAddsWhatItHasLeft) {
    TLaneTally tally;
    tally.Begin(0, Mail(1, Rows({1})), 0);
    tally.Add(0, 1000, 100);
    tally.End(0, true, 100);
    TTransferItem other = Mail(9, {{9, 250}, {10, 250}});
    other.batchId = 8;
    other.itemBytes = 250;
    tally.Begin(0, other, 200);
    const TTransferProgress p = tally.Estimate(200);
    EXPECT_EQ(p.doneBytes, 750);
    EXPECT_EQ(p.totalBytes, 1250);
}

} // namespace
} // namespace vr
