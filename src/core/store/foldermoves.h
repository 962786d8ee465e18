#pragma once
// Folder moves of whole batches: trash, restore, purge. A batch has no folder of its own; its mails
// carry it, so every move is a set-based update of the batch's mails. Each move is one transaction:
// a failure or a busy store leaves the batch as it was, never half moved. Store errors raise TDbError
// to the caller and the remaining steps are not run; so does a batch a running queue is
// working on (rs_batch_in_use). Each ends by asking the views to reload.
#include <cstdint>

namespace vr {

class TStoreContext;

// Why a move or purge refused a batch: a send or fetch queue is sending or fetching one of its mails.
inline constexpr const char* rs_batch_in_use = "该批次的邮件正在发送或接收, 请等队列处理完这封邮件后再试";

// Moves every mail of the batch that is not in `folder` there, remembering where it was.
void MoveBatchToFolder(const TStoreContext& app, std::int32_t batchId, int folder);
// Puts the batch's trashed mails back where they were before.
void RestoreBatch(const TStoreContext& app, std::int32_t batchId);
// Deletes the batch's trashed mails and their attachment rows; when nothing of the batch is left, also
// its row and then its working folders.
void PurgeBatch(const TStoreContext& app, std::int64_t batchId);

// The number of mails the batch has in any folder; false when the store cannot be read.
bool CountBatchMails(const TStoreContext& app, std::int64_t batchId, std::int32_t& count);

} // namespace vr
