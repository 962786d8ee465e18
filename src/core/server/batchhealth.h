#pragma once
// What the mails of one batch found in a server folder are worth: all data mails there (完整), some
// missing but enough shards of every stripe to rebuild them from parity mails (可修复), too few (不完整),
// or whole with copies of some mails (多余). Judged from the listing alone: which data mails (by
// sequence number) and which parity mails (by their fields) are there.
#include <string>
#include <vector>

#include "mail/parityinfo.h"

namespace vr {

enum class TBatchHealth { Whole, Repairable, Lost, Extra };

inline constexpr const char* rs_health_whole = "完整";
inline constexpr const char* rs_health_repairable = "可修复";
inline constexpr const char* rs_health_lost = "不完整";
inline constexpr const char* rs_health_extra = "多余";
inline constexpr const char* rs_batch_cannot_be_whole =
    "这个批次在服务器上不完整: 缺少的邮件到达以前, 不能保存";

struct TBatchState {
    TBatchHealth health = TBatchHealth::Lost;
    int dataCount = 0;     // the batch's data mails
    int missing = 0;       // data mails not found
    int parityTotal = 0;   // parity mails the batch was sent with (as far as their fields tell)
    int parityPresent = 0; // distinct parity mails found
    int parityUsed = 0;    // parity mails a fetch needs to rebuild the missing data mails
    int spare = 0;         // mails the batch may still lose and stay repairable (the weakest stripe)
    int copies = 0;        // mails found more than once

    // "完整", "可修复", "不完整" or "多余".
    const char* Word() const;
    // The word with what it rests on: "可修复 (缺 2 封, 用 2/2 封冗余邮件)", "不完整 (缺 3 封, 冗余 2 封)",
    // "完整 (还可丢失 2 封)", "多余 (3 封重复)".
    std::string Text() const;
};

// `dataSequences`: the sequence numbers of the data mails found (a copy appears once more);
// `parity`: the fields of the parity mails found (copies included). Parity mails of another batch
// or with fields that contradict the others are not used.
TBatchState JudgeBatch(int dataCount, const std::vector<int>& dataSequences,
                       const std::vector<TParityInfo>& parity);

} // namespace vr
