#pragma once
// Send batches written into a store the way mail preparation writes them: a batch row, one mail row per
// attachment file, one attachment row per mail, all in the outbox queue.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vr {
class TStoreContext;
}

namespace vr::test {

struct TSendBatchRows {
    std::string account;    // sender, account and user name
    std::string password;   // stored enciphered with the context's key
    std::string recipients; // one per line
    std::string subject = "vostrel files";
    std::string body = "files from vostrel";
    std::vector<std::filesystem::path> files; // one mail per file, in order
    int mailcount = -1;                       // -1: the number of files
};

struct TSendBatchIds {
    std::int64_t batchId = 0;
    std::string batchGuid;
    std::vector<std::int64_t> mailIds;
    std::vector<std::string> mailGuids;
    std::vector<std::string> attachGuids;
};

TSendBatchIds AddSendBatch(const TStoreContext& app, const TSendBatchRows& rows);

} // namespace vr::test
