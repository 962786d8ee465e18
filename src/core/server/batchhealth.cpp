#include "server/batchhealth.h"

#include <algorithm>
#include <map>
#include <set>

namespace vr {

const char* TBatchState::Word() const {
    switch (health) {
    case TBatchHealth::Whole:
        return rs_health_whole;
    case TBatchHealth::Repairable:
        return rs_health_repairable;
    case TBatchHealth::Lost:
        return rs_health_lost;
    case TBatchHealth::Extra:
        return rs_health_extra;
    }
    return rs_health_lost;
}

std::string TBatchState::Text() const {
    const std::string word = Word();
    switch (health) {
    case TBatchHealth::Whole:
        return parityTotal > 0 ? word + " (还可丢失 " + std::to_string(spare) + " 封)" : word;
    case TBatchHealth::Extra:
        return word + " (" + std::to_string(copies) + " 封重复)";
    case TBatchHealth::Repairable:
        return word + " (缺 " + std::to_string(missing) + " 封, 用 " + std::to_string(parityUsed) + "/" +
               std::to_string(parityTotal) + " 封冗余邮件)";
    case TBatchHealth::Lost:
        return word + " (缺 " + std::to_string(missing) + " 封, 冗余 " + std::to_string(parityPresent) +
               " 封)";
    }
    return word;
}

TBatchState JudgeBatch(int dataCount, const std::vector<int>& dataSequences,
                       const std::vector<TParityInfo>& parity) {
    TBatchState state;
    state.dataCount = dataCount;
    const std::set<int> present(dataSequences.begin(), dataSequences.end());
    state.copies = static_cast<int>(dataSequences.size() - present.size());

    // One reference per stripe: the first parity mail found of it; one that contradicts it is not used.
    std::map<int, const TParityInfo*> stripes;
    std::map<int, std::set<int>> parityShards; // stripe -> parity shard numbers found
    const TParityInfo* first = nullptr;
    for (const TParityInfo& p : parity) {
        if (!first)
            first = &p;
        if (p.batchGuid != first->batchGuid || p.stripes != first->stripes)
            continue;
        const TParityInfo*& ref = stripes[p.stripe];
        if (!ref)
            ref = &p;
        if (p.dataShards != ref->dataShards || p.parityShards != ref->parityShards ||
            p.firstSequence != ref->firstSequence || p.length != ref->length)
            continue;
        if (!parityShards[p.stripe].insert(p.shard).second)
            ++state.copies;
    }

    std::set<int> covered;
    int spare = -1;
    for (const auto& [number, ref] : stripes) {
        const int k = ref->dataShards;
        int have = static_cast<int>(parityShards[number].size()), missing = 0;
        for (int s = ref->firstSequence; s < ref->firstSequence + k; ++s) {
            covered.insert(s);
            present.count(s) ? ++have : ++missing;
        }
        state.parityTotal += ref->parityShards;
        state.parityPresent += static_cast<int>(parityShards[number].size());
        state.parityUsed += missing;
        spare = spare < 0 ? have - k : std::min(spare, have - k);
    }
    // Counted over what was found, not over every sequence number: a hostile count of 2^31-1 mails
    // must not become a loop of that length.
    int presentInBatch = 0, coveredMissing = 0;
    for (int s : present)
        presentInBatch += s >= 1 && s <= dataCount ? 1 : 0;
    for (int s : covered)
        coveredMissing += s >= 1 && s <= dataCount && !present.count(s) ? 1 : 0;
    state.missing = std::max(dataCount, 0) - presentInBatch;
    bool repairable = state.missing <= coveredMissing;
    // Data mails outside every stripe whose parity was seen have no spare.
    const bool allCovered = first && first->stripes == static_cast<int>(stripes.size());
    state.spare = allCovered ? std::max(spare, 0) : 0;
    for (const auto& [number, ref] : stripes) {
        int have = static_cast<int>(parityShards[number].size());
        for (int s = ref->firstSequence; s < ref->firstSequence + ref->dataShards; ++s)
            have += present.count(s) ? 1 : 0;
        if (have < ref->dataShards)
            repairable = false;
    }
    if (dataCount <= 0)
        state.health = TBatchHealth::Lost;
    else if (state.missing == 0)
        state.health = state.copies > 0 ? TBatchHealth::Extra : TBatchHealth::Whole;
    else
        state.health = repairable ? TBatchHealth::Repairable : TBatchHealth::Lost;
    if (state.health != TBatchHealth::Repairable)
        state.parityUsed = 0;
    return state;
}

} // namespace vr
