#include "store/listviews.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/vr_const.h"
#include "store/dbaccess.h"

namespace vr {

// A batch whose mailcount is still 0 (preparation interrupted before the totals were written) is never
// complete: it stays in the queue list while it has mails there, and never shows as done.
namespace {
const char* QueueCondition = " ) where (mailcount > finishedmailcount or mailcount <= 0) ";
const char* DoneCondition = " ) where mailcount = finishedmailcount and mailcount > 0 ";
} // namespace

std::string OutboxListSql(int folder) {
    if (folder == FolderOutboxQueue)
        return "select * from (" + GetSqlText(1103) + QueueCondition + " order by batchid ";
    return "select * from (" + GetSqlText(1103) + DoneCondition + " order by batchid desc";
}

std::string InboxListSql(int folder) {
    if (folder == FolderInboxQueue)
        return "select * from (" + GetSqlText(1113) + QueueCondition + " order by batchtime ";
    return "select * from ( " + GetSqlText(1113) + DoneCondition + " order by batchtime desc";
}

std::string TrashListSql() {
    return GetSqlText(1123) + " group by t1.id " + " order by t1.id desc ";
}

std::string ServerBatchListSql(std::int64_t inboxFolderId) {
    // With the local folder of a batch already queued from the server ("localfolder", NULL when none),
    // so that the list can say so.
    const std::string local =
        "(select min(m.folderid) from mailbatch b join mailmess m on m.batchid = b.id where b.batchtype = " +
        std::to_string(BatchTypeReceive) + " and b.rbatchid = s.batchid and b.rbatchguid = s.batchguid)";
    const std::string listed = "select s.*, " + local + " as localfolder from (" +
                               GetSqlText(1105, std::max<std::int64_t>(inboxFolderId, 0)) + ") s ";
    if (inboxFolderId >= 0)
        return listed + " order by s.messdate desc";
    return listed + " where  1=0 ";
}

std::string ServerBatchLocalText(std::optional<std::int64_t> localFolder) {
    if (!localFolder)
        return "";
    switch (*localFolder) {
    case FolderInboxQueue:
        return "接收中";
    case FolderDownloaded:
        return "已下载";
    case FolderTrash:
        return "在回收站";
    default:
        return "已在本地";
    }
}

std::string ServerMessageListSql(std::int64_t folderId) {
    if (folderId >= 0)
        return GetSqlText(1004) + " where  folderid = " + std::to_string(folderId) +
               " order by messdate desc ";
    return GetSqlText(1004) + " where 1=0 ";
}

std::optional<TDbResult> ReadOutboxList(TDbConnection& db, int folder) {
    return db.Select(OutboxListSql(folder));
}

std::optional<TDbResult> ReadInboxList(TDbConnection& db, int folder) {
    return db.Select(InboxListSql(folder));
}

std::optional<TDbResult> ReadTrashList(TDbConnection& db) {
    return db.Select(TrashListSql());
}

std::optional<TDbResult> ReadServerBatchList(TDbConnection& db, std::int64_t inboxFolderId) {
    return db.Select(ServerBatchListSql(inboxFolderId));
}

std::optional<TDbResult> ReadServerMessageList(TDbConnection& db, std::int64_t folderId) {
    return db.Select(ServerMessageListSql(folderId));
}

bool FindCachedInboxFolder(TDbConnection& db, const std::string& account, int serverType,
                           std::int64_t& folderId) {
    auto r = db.Select(
        "select id from foldercache where maccount = ? and servertype = " + std::to_string(serverType) +
            " and foldertype = " + std::to_string(FolderTypeInbox) + " order by id ",
        {account});
    if (!r || r->Empty())
        return false;
    folderId = r->AsInt64(0, "id");
    return true;
}

namespace {

TShowColCfg Entry(const char* field, const char* caption, int width, int position, int align = ColAlignLeft,
                  int titleAlign = ColAlignLeft, const char* format = "") {
    return TShowColCfg{field, caption, format, width, position, align, titleAlign};
}

// The three base entries every layout starts with, at the positions the view gives.
std::vector<TShowColCfg> BaseEntries(int subjectPos, int sendtoPos, int sendfromPos) {
    return {Entry("subject", "标题", 300, subjectPos), Entry("sendto", "接收地址", 150, sendtoPos),
            Entry("sendfrom", "发送地址", 150, sendfromPos)};
}

TShowColCfg StampEntry(const char* field, const char* caption, int position) {
    return Entry(field, caption, 130, position, ColAlignCenter, ColAlignCenter, ColFormatStamp);
}

} // namespace

std::vector<TShowColCfg> InboxListLayout(int folder) {
    auto l = BaseEntries(0, 2, 1);
    l.push_back(Entry("progress", "收到", 130, 2, ColAlignRight, ColAlignCenter));
    l.push_back(StampEntry("batchtime", "时间", 3));
    if (folder == FolderDownloaded)
        l.push_back(StampEntry("donetime", "完成时间", 4));
    l.push_back(
        Entry("batchid", "ID", 60, folder == FolderDownloaded ? 6 : 5, ColAlignRight, ColAlignCenter));
    return l;
}

std::vector<TShowColCfg> OutboxListLayout(int folder) {
    auto l = BaseEntries(0, 1, 2);
    l.push_back(Entry("progress", "发出", 130, 2, ColAlignRight, ColAlignCenter));
    if (folder == FolderSent)
        l.push_back(StampEntry("donetime", "完成时间", 3));
    else
        l.push_back(StampEntry("batchtime", "时间", 3));
    l.push_back(Entry("batchid", "ID", 60, 5, ColAlignRight, ColAlignCenter));
    return l;
}

std::vector<TShowColCfg> ServerMessageLayout() {
    auto l = BaseEntries(0, 1, 2);
    l.push_back(StampEntry("messdate", "时间", -1));
    l.push_back(Entry("messsize", "大小", 130, -1, ColAlignRight, ColAlignCenter, ColFormatCount));
    return l;
}

std::vector<TShowColCfg> ServerBatchLayout() {
    auto l = BaseEntries(0, 2, 1);
    l.push_back(StampEntry("messdate", "时间", 1));
    l.push_back(Entry("progress", "大小", 130, 2, ColAlignRight, ColAlignCenter));
    return l;
}

std::vector<TShowColCfg> TrashLayout() {
    auto l = BaseEntries(0, 1, 2);
    l.push_back(Entry("basizem", "大小", 90, 3, ColAlignRight, ColAlignCenter));
    l.push_back(StampEntry("createtime", "时间", 4));
    l.push_back(Entry("batchid", "ID", 60, 5, ColAlignRight, ColAlignCenter));
    return l;
}

std::vector<std::string> LayoutColumnOrder(const std::vector<std::string>& resultColumns,
                                           const std::vector<TShowColCfg>& layout) {
    // Moving a grid column reorders the fields of the result, so later columns that become visible
    // land where the reordered fields put them.
    std::vector<std::string> fields = resultColumns;
    std::vector<std::string> shown;
    auto visible = [&] {
        std::vector<std::string> v;
        for (const auto& f : fields)
            if (std::find(shown.begin(), shown.end(), f) != shown.end())
                v.push_back(f);
        return v;
    };
    for (const auto& e : layout) {
        if (std::find(fields.begin(), fields.end(), e.fieldName) == fields.end())
            continue;
        if (std::find(shown.begin(), shown.end(), e.fieldName) == shown.end())
            shown.push_back(e.fieldName);
        if (e.position < 0)
            continue;
        auto cols = visible();
        const auto from = std::find(cols.begin(), cols.end(), e.fieldName) - cols.begin();
        const auto to = std::min<std::ptrdiff_t>(e.position, static_cast<std::ptrdiff_t>(cols.size()) - 1);
        if (from == to)
            continue;
        // The field goes right before the field now shown at the target column (or after it when moving
        // right).
        const std::string anchor = cols[static_cast<size_t>(to)];
        fields.erase(std::find(fields.begin(), fields.end(), e.fieldName));
        auto at = std::find(fields.begin(), fields.end(), anchor);
        if (to > from)
            ++at;
        fields.insert(at, e.fieldName);
    }
    return visible();
}

namespace {
// One decimal, always with a dot: the C library's printf would follow the user's numeric locale.
std::string Mebibytes(std::int64_t bytes) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / 1024 / 1024,
                           std::chars_format::fixed, 1);
    return std::string(buf, r.ptr) + "M";
}
} // namespace

std::string ProgressText(std::int64_t doneBytes, std::int64_t totalBytes) {
    return Mebibytes(doneBytes) + " / " + Mebibytes(totalBytes);
}

std::string BatchSizeText(std::int64_t bytes) {
    return Mebibytes(bytes);
}

std::string ServerBatchProgressText(std::int64_t masize, std::int64_t basize) {
    if (masize <= 0 || basize <= 0)
        return {};
    return ProgressText(masize, basize);
}

int LogRowsToTrim(int rowCount) {
    return rowCount > LogGridMaxRows ? rowCount - LogGridKeepRows : 0;
}

std::string LogTimeText(TDateTime t) {
    const TDateParts p = DecodeDateTime(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d", p.month, p.day, p.hour, p.minute, p.second);
    return buf;
}

} // namespace vr
