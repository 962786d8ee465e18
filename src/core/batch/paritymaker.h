#pragma once
// Makes a batch's parity files: the data mails' attachments are read once each, in order, and folded
// into the parity of their stripe; each parity shard becomes one file in the batch folder, to be sent
// as a parity mail after the data mails.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "mail/parityinfo.h"

namespace vr {

// How much parity a batch gets: a count of parity mails, or a share of the data mails rounded up.
struct TParityChoice {
    int count = -1;   // 0 or more: that many; -1: `percent`
    int percent = 10; // of the data mails, rounded up

    bool None() const { return count == 0 || (count < 0 && percent <= 0); }
    bool operator==(const TParityChoice&) const = default;
};

// Reads "none", "无", "N" or "P%" (P from 1 to 100); false for anything else.
bool ParseParityChoice(std::string_view text, TParityChoice& choice);
// "无", "N" or "P%".
std::string ParityChoiceText(const TParityChoice& choice);
// The setting of the default 冗余 of new batches: "无", a count "N" or a share "P%" (unset: 10%).
inline constexpr int CfgParity = 1042;
// The entries the windows offer for 冗余, in order; "10%" is the default.
const std::vector<std::string>& ParityOptionTexts();
inline constexpr const char* DefaultParityText = "10%";

// Data mails per stripe at most: bounds the parity held in memory while a stripe is read.
inline constexpr int MaxStripeData = 100;

// One data mail as the preparation plans it.
struct TDataShardPlan {
    std::string mailGuid;
    std::vector<std::string> paths;       // its attachment files, in attachment order
    std::vector<std::string> attachGuids; // one per file
    std::vector<std::int32_t> fileAges;   // the packed date stamps of the attachment information texts
};

// One parity mail to be queued: its file and its header fields.
struct TParityMailPlan {
    std::string path;
    std::string mailGuid;
    TParityInfo info;
};

struct TParityResult {
    std::vector<TParityMailPlan> mails; // by stripe, then shard
    std::int64_t bytes = 0;             // of all parity files
    double seconds = 0;                 // the time the reading and encoding took
};

// Writes the parity files of `data` into `folder` (named "parity.<stripe>.<shard>") and returns them
// with their fields; the parity mails' GUIDs are made with `newGuid`. Empty when the choice gives no
// parity or there is no data. Throws std::system_error when a file cannot be read or written; a stop
// request ends it with an empty result.
TParityResult MakeParity(const std::vector<TDataShardPlan>& data, const TParityChoice& choice,
                         const std::string& batchGuid, const std::string& folder,
                         const std::function<std::string()>& newGuid, std::stop_token stop = {});

} // namespace vr
