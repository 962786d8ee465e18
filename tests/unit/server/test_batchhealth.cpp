#include "server/batchhealth.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

const std::string Guid = "{0A1B2C3D-0000-4000-8000-00000000000A}";

// The fields of parity shard `shard` of a stripe of k + m starting at `first`, one of `stripes`.
TParityInfo Parity(int stripe, int stripes, int k, int m, int first, int shard) {
    TParityInfo p;
    p.batchGuid = Guid;
    p.stripe = stripe;
    p.stripes = stripes;
    p.dataShards = k;
    p.parityShards = m;
    p.firstSequence = first;
    p.shard = shard;
    p.length = 100;
    return p;
}

std::vector<int> Range(int from, int to, std::vector<int> without = {}) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i)
        if (std::find(without.begin(), without.end(), i) == without.end())
            v.push_back(i);
    return v;
}

TEST(BatchHealth, StatesOfASixPlusTwoBatchAndOthers) {
    const std::vector<TParityInfo> both = {Parity(1, 1, 6, 2, 1, 7), Parity(1, 1, 6, 2, 1, 8)};
    struct TCase {
        const char* name;
        int count;
        std::vector<int> data;
        std::vector<TParityInfo> parity;
        TBatchHealth health;
        std::string text;
    } cases[] = {
        {"whole", 6, Range(1, 6), both, TBatchHealth::Whole, "完整 (还可丢失 2 封)"},
        {"whole without parity", 3, Range(1, 3), {}, TBatchHealth::Whole, "完整"},
        {"two data lost", 6, Range(1, 6, {2, 5}), both, TBatchHealth::Repairable,
         "可修复 (缺 2 封, 用 2/2 封冗余邮件)"},
        {"one data, one parity lost",
         6,
         Range(1, 6, {3}),
         {both[1]},
         TBatchHealth::Repairable,
         "可修复 (缺 1 封, 用 1/2 封冗余邮件)"},
        {"three lost", 6, Range(1, 6, {1, 2}), {both[0]}, TBatchHealth::Lost, "不完整 (缺 2 封, 冗余 1 封)"},
        {"lost without parity", 3, {1, 3}, {}, TBatchHealth::Lost, "不完整 (缺 1 封, 冗余 0 封)"},
        {"copies",
         6,
         {1, 2, 2, 3, 4, 5, 6},
         {both[0], both[0], both[1]},
         TBatchHealth::Extra,
         "多余 (2 封重复)"},
        {"copies of a repairable batch",
         6,
         {1, 1, 2, 3, 4, 5},
         both,
         TBatchHealth::Repairable,
         "可修复 (缺 1 封, 用 1/2 封冗余邮件)"},
    };
    for (const auto& c : cases) {
        const TBatchState state = JudgeBatch(c.count, c.data, c.parity);
        EXPECT_EQ(state.health, c.health) << c.name;
        EXPECT_EQ(state.Text(), c.text) << c.name;
    }
}

TEST(BatchHealth, StripesAreJudgedEachOnItsOwn) {
    // 4 + 1 and 3 + 1: one lost in each stripe is repairable, two in one stripe are not.
    const std::vector<TParityInfo> parity = {Parity(1, 2, 4, 1, 1, 5), Parity(2, 2, 3, 1, 5, 4)};
    EXPECT_EQ(JudgeBatch(7, Range(1, 7, {2, 6}), parity).health, TBatchHealth::Repairable);
    EXPECT_EQ(JudgeBatch(7, Range(1, 7, {5, 6}), parity).health, TBatchHealth::Lost);
    // The second stripe's parity mail gone: its data mails have no cover, and the batch no spare.
    EXPECT_EQ(JudgeBatch(7, Range(1, 7, {6}), {parity[0]}).health, TBatchHealth::Lost);
    const TBatchState whole = JudgeBatch(7, Range(1, 7), {parity[0]});
    EXPECT_EQ(whole.health, TBatchHealth::Whole);
    EXPECT_EQ(whole.spare, 0);
    // A parity mail that contradicts the stripe's others is not used.
    TParityInfo odd = Parity(1, 2, 5, 1, 1, 6);
    EXPECT_EQ(JudgeBatch(7, Range(1, 7, {2, 3}), {parity[0], odd, parity[1]}).health, TBatchHealth::Lost);
}

} // namespace
} // namespace vr
