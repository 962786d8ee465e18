#pragma once
// Reed-Solomon erasure code over GF(2^8), as ISA-L computes it: k data shards and m parity shards of
// equal length, any k of the k + m give back the others. The code matrix is a Cauchy matrix, every
// square part of which can be inverted, so the choice of the k shards is free.
//
// Shard numbers run from 0: 0 .. k-1 are the data shards, k .. k+m-1 the parity shards. Every call
// works on pieces of the shards at the same offset, so a caller can stream files of any size through
// buffers of its own choosing.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vr {

// The largest k + m the code allows.
inline constexpr int MaxShards = 255;

class TErasureCode {
public:
    // Throws std::invalid_argument unless 1 <= k, 0 <= m and k + m <= MaxShards.
    TErasureCode(int dataShards, int parityShards);

    int DataShards() const { return k_; }
    int ParityShards() const { return m_; }

    // The parity of one piece: `data` points at k pieces of `size` bytes, `parity` at m.
    void Encode(std::size_t size, const std::uint8_t* const* data, std::uint8_t* const* parity) const;
    // Folds data shard `index`'s piece into the m parity pieces, which hold zeros before the first
    // shard is folded in. Data shards may come one at a time, in any order; a shard that never comes
    // counts as zeros.
    void AddData(int index, std::size_t size, const std::uint8_t* data, std::uint8_t* const* parity) const;

private:
    friend class TShardRebuild;
    int k_ = 0;
    int m_ = 0;
    std::vector<std::uint8_t> matrix_; // (k + m) x k, the identity on top
    std::vector<std::uint8_t> tables_; // ISA-L's expanded tables of the m parity rows
};

// Gives back the shards `wanted` from k shards `present` (shard numbers as above, each list without
// repeats). Made once per set of shards; then Rebuild runs over the pieces.
class TShardRebuild {
public:
    // Throws std::invalid_argument when `present` does not hold exactly k distinct shard numbers or a
    // number is out of range.
    TShardRebuild(const TErasureCode& code, std::vector<int> present, std::vector<int> wanted);

    const std::vector<int>& Present() const { return present_; }
    const std::vector<int>& Wanted() const { return wanted_; }

    // `in` points at the pieces of the present shards in the order given, `out` at the wanted ones'.
    void Rebuild(std::size_t size, const std::uint8_t* const* in, std::uint8_t* const* out) const;

private:
    int k_ = 0;
    std::vector<int> present_;
    std::vector<int> wanted_;
    std::vector<std::uint8_t> tables_;
};

// How many parity shards a batch of `dataShards` mails gets: `count` when it is 0 or more, else
// `percent` of the data mails rounded up. Never more than the data shards allow in one code.
int ParityCountFor(int dataShards, int count, int percent);

// A batch cut into stripes, each a code of its own: the data shards of stripe s are consecutive.
struct TStripe {
    int firstData = 0; // index of the stripe's first data shard in the batch, from 0
    int dataShards = 0;
    int parityShards = 0;
};

// Stripes for `dataShards` data shards and `parityShards` parity shards in all: one stripe when
// k + m fits one code and k is at most `maxStripeData`; else equal cuts, each with its share of
// parity (at least one each when there is any parity at all).
std::vector<TStripe> PlanStripes(int dataShards, int parityShards, int maxStripeData);

} // namespace vr
