#include "batch/erasurecode.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vr {

namespace {

// ISA-L's calls take pointer arrays without const.
std::uint8_t** Writable(const std::uint8_t* const* p) {
    return const_cast<std::uint8_t**>(p);
}

} // namespace

TErasureCode::TErasureCode(int dataShards, int parityShards) : k_(dataShards), m_(parityShards) {
    if (k_ < 1 || m_ < 0 || k_ + m_ > MaxShards)
        throw std::invalid_argument("erasure code " + std::to_string(k_) + "+" + std::to_string(m_) +
                                    " is out of range");
    matrix_.resize(static_cast<std::size_t>(k_ + m_) * k_);
    gf_gen_cauchy1_matrix(matrix_.data(), k_ + m_, k_);
    tables_.resize(32u * k_ * std::max(m_, 1));
    if (m_ > 0)
        ec_init_tables(k_, m_, matrix_.data() + static_cast<std::size_t>(k_) * k_, tables_.data());
}

void TErasureCode::Encode(std::size_t size, const std::uint8_t* const* data,
                          std::uint8_t* const* parity) const {
    if (m_ > 0 && size > 0)
        ec_encode_data(static_cast<int>(size), k_, m_, const_cast<std::uint8_t*>(tables_.data()),
                       Writable(data), Writable(parity));
}

void TErasureCode::AddData(int index, std::size_t size, const std::uint8_t* data,
                           std::uint8_t* const* parity) const {
    if (index < 0 || index >= k_)
        throw std::invalid_argument("data shard " + std::to_string(index) + " is out of range");
    if (m_ > 0 && size > 0)
        ec_encode_data_update(static_cast<int>(size), k_, m_, index,
                              const_cast<std::uint8_t*>(tables_.data()), const_cast<std::uint8_t*>(data),
                              Writable(parity));
}

TShardRebuild::TShardRebuild(const TErasureCode& code, std::vector<int> present, std::vector<int> wanted)
    : k_(code.k_), present_(std::move(present)), wanted_(std::move(wanted)) {
    const int n = code.k_ + code.m_;
    auto inRange = [n](int s) { return s >= 0 && s < n; };
    std::vector<int> sorted = present_;
    std::sort(sorted.begin(), sorted.end());
    if (static_cast<int>(present_.size()) != k_ ||
        std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() ||
        !std::all_of(present_.begin(), present_.end(), inRange) ||
        !std::all_of(wanted_.begin(), wanted_.end(), inRange))
        throw std::invalid_argument("a rebuild needs exactly " + std::to_string(k_) + " distinct shards");
    if (wanted_.empty())
        return;
    const auto k = static_cast<std::size_t>(k_);
    // The rows of the present shards make a square matrix B with B * data = present; its inverse gives
    // the data from the present shards, and a shard's own row times that inverse gives the shard.
    std::vector<std::uint8_t> rows(k * k), inverse(k * k);
    for (std::size_t r = 0; r < k; ++r)
        std::copy_n(code.matrix_.data() + static_cast<std::size_t>(present_[r]) * k, k, rows.data() + r * k);
    if (gf_invert_matrix(rows.data(), inverse.data(), k_) != 0)
        throw std::logic_error("the shards' matrix cannot be inverted");
    std::vector<std::uint8_t> decode(wanted_.size() * k);
    for (std::size_t w = 0; w < wanted_.size(); ++w) {
        const std::uint8_t* row = code.matrix_.data() + static_cast<std::size_t>(wanted_[w]) * k;
        for (std::size_t c = 0; c < k; ++c) {
            std::uint8_t sum = 0;
            for (std::size_t j = 0; j < k; ++j)
                sum ^= gf_mul(row[j], inverse[j * k + c]);
            decode[w * k + c] = sum;
        }
    }
    tables_.resize(32u * k * wanted_.size());
    ec_init_tables(k_, static_cast<int>(wanted_.size()), decode.data(), tables_.data());
}

void TShardRebuild::Rebuild(std::size_t size, const std::uint8_t* const* in, std::uint8_t* const* out) const {
    if (!wanted_.empty() && size > 0)
        ec_encode_data(static_cast<int>(size), k_, static_cast<int>(wanted_.size()),
                       const_cast<std::uint8_t*>(tables_.data()), Writable(in), Writable(out));
}

int ParityCountFor(int dataShards, int count, int percent) {
    if (dataShards < 1)
        return 0;
    int m =
        count >= 0 ? count : static_cast<int>((static_cast<std::int64_t>(dataShards) * percent + 99) / 100);
    return std::clamp(m, 0, MaxShards - 1);
}

std::vector<TStripe> PlanStripes(int dataShards, int parityShards, int maxStripeData) {
    std::vector<TStripe> stripes;
    if (dataShards < 1)
        return stripes;
    maxStripeData = std::clamp(maxStripeData, 1, MaxShards - 1);
    int count = (dataShards + maxStripeData - 1) / maxStripeData;
    for (;; ++count) {
        stripes.clear();
        int first = 0;
        bool fits = true;
        for (int s = 0; s < count; ++s) {
            TStripe stripe;
            stripe.firstData = first;
            stripe.dataShards = dataShards / count + (s < dataShards % count ? 1 : 0);
            stripe.parityShards = parityShards / count + (s < parityShards % count ? 1 : 0);
            if (parityShards > 0)
                stripe.parityShards = std::max(stripe.parityShards, 1);
            fits = fits && stripe.dataShards + stripe.parityShards <= MaxShards;
            first += stripe.dataShards;
            stripes.push_back(stripe);
        }
        if (fits)
            return stripes;
    }
}

} // namespace vr
