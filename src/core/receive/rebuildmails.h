#pragma once
// Gives back the attachment files of a batch's lost or damaged data mails from its downloaded data and
// parity mails, before the batch is saved. Every shard is checked against the digest the parity mails
// name before it is used, and every rebuilt one after.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vr {

inline constexpr const char* rs_rebuild_damaged = "邮件损坏 (SHA-256 不符), 用冗余邮件重建";
inline constexpr const char* rs_rebuild_file = "用冗余邮件重建";
inline constexpr const char* rs_rebuild_short = "不完整, 不能重建";
inline constexpr const char* rs_rebuild_bad_parity = "冗余邮件无效";

// A downloaded mail file of the batch.
struct TDownloadedMail {
    int sequence = 0; // a data mail's sequence number; 0 for a parity mail
    std::string path; // its .eml file
};

struct TRebuildOutcome {
    bool ok = false;
    std::set<int> damaged;                         // data mails whose attachments failed their digest
    int lacking = 0;                               // shards too few for what is missing
    std::map<int, std::vector<std::string>> files; // rebuilt data mail -> the files written, in order
    std::map<std::string, std::int64_t> written;   // full path -> size
};

// Checks the data mails of `mails` against the digests the parity mails name, then rebuilds every data
// mail from 1 to `dataCount` that is missing or damaged into `folder` (file names, sizes and, with
// `keepTime`, the files' dates from the parity mails). `log` gets a line for each damaged mail, each
// rebuilt file, and the reason when the shards do not suffice. Returns ok when nothing was missing or
// everything missing was rebuilt; nothing is written when a stripe lacks shards.
// `damaged` names data mails already found damaged (by their own digest lines); they count as missing.
TRebuildOutcome RebuildMissingMails(const std::vector<TDownloadedMail>& mails, int dataCount,
                                    const std::set<int>& damaged, const std::string& folder, bool keepTime,
                                    const std::function<void(const std::string&)>& log);

} // namespace vr
