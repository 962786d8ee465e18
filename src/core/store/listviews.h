#pragma once
// The lists the outbox, inbox, trash and server mailbox views show: their statements, their column
// layouts as data (applied by the GUI after each opening), the progress cell text and the trimming
// rule of the log grids.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/tdatetime.h"
#include "store/dbaccess.h"

namespace vr {

// Cell and title alignment codes of a layout entry.
inline constexpr int ColAlignLeft = 0;
inline constexpr int ColAlignRight = 1;
inline constexpr int ColAlignCenter = 2;

// Display format of the date columns ("yy/mm/dd hh:nn") and of the message size column.
inline constexpr const char* ColFormatStamp = "yy/mm/dd hh:nn";
inline constexpr const char* ColFormatCount = "#,###";

// One column layout entry. The GUI makes the field visible, sets the caption, width, alignments and
// format, and moves the column to `position` unless it is -1.
struct TShowColCfg {
    std::string fieldName;
    std::string caption;
    std::string displayFormat;
    int width = 0;
    int position = -1;
    int alignment = ColAlignLeft;
    int titleAlignment = ColAlignLeft;
};

// Statements behind the lists. Folders: outbox 10 ("发送中") or 11 ("已发出"), inbox 30 ("接收中") or
// 31 ("已下载"); any other folder gives the done list of that view.
std::string OutboxListSql(int folder);
std::string InboxListSql(int folder);
std::string TrashListSql();
// Batches seen in the account's cached inbox; `inboxFolderId` < 0 gives the empty list with the same
// columns.
std::string ServerBatchListSql(std::int64_t inboxFolderId);
// Where a batch listed by the statement above already is here (its "localfolder"): "接收中", "已下载",
// "在回收站"; empty when it was never queued.
std::string ServerBatchLocalText(std::optional<std::int64_t> localFolder);
// Messages of a cached folder; `folderId` < 0 (no folder selected) gives the empty list.
std::string ServerMessageListSql(std::int64_t folderId);
// The rows of those lists, read at once; nothing when the store could not read them (its error is the
// connection's last error).
std::optional<TDbResult> ReadOutboxList(TDbConnection& db, int folder);
std::optional<TDbResult> ReadInboxList(TDbConnection& db, int folder);
std::optional<TDbResult> ReadTrashList(TDbConnection& db);
std::optional<TDbResult> ReadServerBatchList(TDbConnection& db, std::int64_t inboxFolderId);
std::optional<TDbResult> ReadServerMessageList(TDbConnection& db, std::int64_t folderId);
// The id of the account's cached inbox folder (type 301); false when there is none.
bool FindCachedInboxFolder(TDbConnection& db, const std::string& account, int serverType,
                           std::int64_t& folderId);

// Column layouts, entries in the order they are applied. Every other result column stays hidden.
std::vector<TShowColCfg> InboxListLayout(int folder);
std::vector<TShowColCfg> OutboxListLayout(int folder);
std::vector<TShowColCfg> ServerMessageLayout();
std::vector<TShowColCfg> ServerBatchLayout();
std::vector<TShowColCfg> TrashLayout();

// The visible columns, left to right, after a layout is applied to a result with these columns: all
// columns start hidden; each entry shows its column where the result order puts it among the visible
// ones, then moves it to its position (a later move can shift an earlier column). Entries naming a
// column the result lacks are skipped.
std::vector<std::string> LayoutColumnOrder(const std::vector<std::string>& resultColumns,
                                           const std::vector<TShowColCfg>& layout);

// The progress cell: "%.1fM / %.1fM" of done and total bytes in MiB.
std::string ProgressText(std::int64_t doneBytes, std::int64_t totalBytes);
// A batch's size as the lists show sizes ("3.7M"); the trash's size column shows it in place of the
// statement's whole megabytes, so that it reads like the other lists.
std::string BatchSizeText(std::int64_t bytes);
// The server batch list draws its progress only when both sizes are above 0; empty text otherwise.
std::string ServerBatchProgressText(std::int64_t masize, std::int64_t basize);

// Log grids: over LogGridMaxRows rows, the top rows go in one step so that LogGridKeepRows remain.
inline constexpr int LogGridMaxRows = 9000;
inline constexpr int LogGridKeepRows = 8000;
// How many rows to delete from the top before the next line is appended to a grid of `rowCount` rows.
int LogRowsToTrim(int rowCount);
// The time column of a log line: "mm-dd hh:nn:ss".
std::string LogTimeText(TDateTime t);

} // namespace vr
