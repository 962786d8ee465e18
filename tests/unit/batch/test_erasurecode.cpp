/*
 * Checks the erasure code by round trips: seeded random shards are encoded, some are left out, and
 * the rebuilt ones must equal the originals byte for byte. EncodedStripe supplies the expected
 * bytes, with data shards at indexes 0 to k-1 and parity from k on, and the tests feed subsets of
 * that stripe to TShardRebuild or compare its parity with piecewise AddData calls. The last tests
 * need no shard bytes: they pin the refused arguments, the parity count arithmetic and the way a
 * batch is cut into stripes.
 */
#include "batch/erasurecode.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace vr {
namespace {

using TShard = std::vector<std::uint8_t>;

// The generator's output is fixed by the standard, so one seed gives the same shards on each run
// and a failure can be repeated.
std::vector<TShard> RandomShards(int count, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<TShard> shards(count, TShard(size));
    for (auto& shard : shards)
        for (auto& byte : shard)
            byte = static_cast<std::uint8_t>(random());
    return shards;
}

// The pointers borrow the shards' buffers, so the shards must outlive the call that uses them and
// must not be resized meanwhile. This overload also takes temporaries.
std::vector<const std::uint8_t*> Pointers(const std::vector<TShard>& shards) {
    std::vector<const std::uint8_t*> p;
    for (const auto& s : shards)
        p.push_back(s.data());
    return p;
}

std::vector<std::uint8_t*> Pointers(std::vector<TShard>& shards) {
    std::vector<std::uint8_t*> p;
    for (auto& s : shards)
        p.push_back(s.data());
    return p;
}

// All k + m shards of a random stripe.
std::vector<TShard> EncodedStripe(const TErasureCode& code, std::size_t size, unsigned seed) {
    std::vector<TShard> data = RandomShards(code.DataShards(), size, seed);
    std::vector<TShard> parity(code.ParityShards(), TShard(size));
    code.Encode(size, Pointers(data).data(), Pointers(parity).data());
    // Parity goes behind the data, so parity shard p sits at index k + p, the numbering the
    // rebuild uses.
    data.insert(data.end(), parity.begin(), parity.end());
    return data;
}

// Every pair of shards of a 6 + 2 code lost: the six left give back both, data or parity.
TEST(ErasureCode, AnyTwoOfSixPlusTwoAreRebuilt) {
    const TErasureCode code(6, 2);
    const std::vector<TShard> all = EncodedStripe(code, 1000, 1);
    // With b starting at a + 1 each of the 28 pairs comes up once.
    for (int a = 0; a < 8; ++a)
        for (int b = a + 1; b < 8; ++b) {
            // `present` and `in` grow together: in[i] holds the bytes of shard present[i]. For a =
            // 0, b = 7 they hold shards 1 to 6.
            std::vector<int> present;
            std::vector<TShard> in;
            for (int s = 0; s < 8; ++s)
                if (s != a && s != b) {
                    present.push_back(s);
                    in.push_back(all[s]);
                }
            const TShardRebuild rebuild(code, present, {a, b});
            std::vector<TShard> out(2, TShard(1000));
            rebuild.Rebuild(1000, Pointers(in).data(), Pointers(out).data());
            EXPECT_EQ(out[0], all[a]) << a << "," << b;
            EXPECT_EQ(out[1], all[b]) << a << "," << b;
        }
}

// Shards folded in one at a time, in any order and in pieces, give the parity of one whole encode.
TEST(ErasureCode, ShardsFoldedInOneAtATimeGiveTheSameParity) {
    const TErasureCode code(5, 3);
    // 4113 bytes in steps of 1000 make four full pieces and a last one of 113.
    const std::size_t size = 4096 + 17;
    const std::vector<TShard> all = EncodedStripe(code, size, 2);
    // The parity buffers must start as zeros, because AddData adds to what they already hold.
    std::vector<TShard> parity(3, TShard(size));
    for (int index : {3, 0, 4, 1, 2})
        for (std::size_t at = 0; at < size; at += 1000) {
            const std::size_t piece = std::min<std::size_t>(1000, size - at);
            std::vector<std::uint8_t*> out;
            for (auto& p : parity)
                out.push_back(p.data() + at);
            // Input and output are moved on by the same offset; a piece only affects the parity
            // bytes at its own positions.
            code.AddData(index, piece, all[index].data() + at, out.data());
        }
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(parity[p], all[5 + p]);
}

TEST(ErasureCode, LargestCodeAndOneDataShard) {
    // 250 + 5 is the widest code; losing five data shards spread over it still rebuilds.
    const TErasureCode wide(250, 5);
    const std::vector<TShard> all = EncodedStripe(wide, 64, 3);
    // The 250 shards left are 245 data and all 5 parity shards, exactly the k a rebuild needs.
    std::vector<int> lost = {0, 61, 127, 200, 249}, present;
    std::vector<TShard> in;
    for (int s = 0; s < 255; ++s)
        if (std::find(lost.begin(), lost.end(), s) == lost.end()) {
            present.push_back(s);
            in.push_back(all[s]);
        }
    std::vector<TShard> out(5, TShard(64));
    TShardRebuild(wide, present, lost).Rebuild(64, Pointers(in).data(), Pointers(out).data());
    for (std::size_t i = 0; i < lost.size(); ++i)
        EXPECT_EQ(out[i], all[lost[i]]);
    // One data shard: every parity shard stands for it alone.
    const TErasureCode one(1, 2);
    const std::vector<TShard> copy = EncodedStripe(one, 10, 4);
    std::vector<TShard> back(1, TShard(10));
    // Index 2 is the second parity shard (0 is the data, 1 the first parity). The temporary vector
    // lives until the full expression ends, so its pointers hold through Rebuild.
    TShardRebuild(one, {2}, {0})
        .Rebuild(10, Pointers(std::vector<TShard>{copy[2]}).data(), Pointers(back).data());
    EXPECT_EQ(back[0], copy[0]);
}

TEST(ErasureCode, RefusesWhatCannotBeDone) {
    EXPECT_THROW(TErasureCode(0, 1), std::invalid_argument);
    // 250 + 6 = 256, one more than the widest code of 255.
    EXPECT_THROW(TErasureCode(250, 6), std::invalid_argument);
    const TErasureCode code(4, 2);
    EXPECT_THROW(TShardRebuild(code, {0, 1, 2}, {3}), std::invalid_argument);    // too few
    EXPECT_THROW(TShardRebuild(code, {0, 1, 1, 2}, {3}), std::invalid_argument); // a repeat
    EXPECT_THROW(TShardRebuild(code, {0, 1, 2, 6}, {3}), std::invalid_argument); // no such shard
    // Data indexes of a 4 + 2 code end at 3. The index has to be refused before the null pointers
    // are touched.
    EXPECT_THROW(code.AddData(4, 1, nullptr, nullptr), std::invalid_argument);
}

TEST(ErasureCode, ParityCounts) {
    // A count of -1 means the percentage decides, rounded up: 10% of 21 is 2.1, so 3. A count of 0
    // or more wins over the percentage. No data gives no parity, and 50% of 2000 is held to 254.
    struct TCase {
        int data, count, percent, expected;
    } cases[] = {
        {20, -1, 10, 2}, {21, -1, 10, 3}, {2, -1, 10, 1}, {1, -1, 10, 1},
        {6, 2, 10, 2},   {6, 0, 10, 0},   {0, -1, 10, 0}, {2000, -1, 50, 254},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParityCountFor(c.data, c.count, c.percent), c.expected) << c.data << " " << c.count;
}

TEST(ErasureCode, Stripes) {
    // Adds up the stripes and checks that each begins where the one before ended, so no data shard
    // is skipped or taken twice.
    auto sums = [](const std::vector<TStripe>& stripes, int& data, int& parity) {
        data = parity = 0;
        int next = 0;
        for (const auto& s : stripes) {
            EXPECT_EQ(s.firstData, next);
            EXPECT_LE(s.dataShards + s.parityShards, MaxShards);
            next += s.dataShards;
            data += s.dataShards;
            parity += s.parityShards;
        }
    };
    int data = 0, parity = 0;
    EXPECT_EQ(PlanStripes(20, 2, 100).size(), 1u);
    // Cut by the stripe limit: equal shares of data and parity.
    auto cut = PlanStripes(250, 25, 100);
    ASSERT_EQ(cut.size(), 3u);
    sums(cut, data, parity);
    EXPECT_EQ(data, 250);
    EXPECT_EQ(parity, 25);
    EXPECT_EQ(cut[0].dataShards, 84);
    EXPECT_EQ(cut[2].dataShards, 83);
    // Cut because k + m passes the code's width, and every stripe keeps a parity shard.
    auto wide = PlanStripes(252, 4, 254);
    ASSERT_EQ(wide.size(), 2u);
    sums(wide, data, parity);
    EXPECT_EQ(data, 252);
    EXPECT_EQ(parity, 4);
    // Three stripes share one requested parity shard, so the total is raised to 3, one for each.
    auto few = PlanStripes(300, 1, 100);
    sums(few, data, parity);
    EXPECT_EQ(parity, 3);
    EXPECT_TRUE(PlanStripes(0, 1, 100).empty());
}

} // namespace
} // namespace vr
