// vostrel-cli batches: the lists of the outbox, inbox and trash views, and the folder moves.
#include <charconv>
#include <cstdio>
#include <string>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "cli_commands.h"
#include "mail/maildate.h"
#include "store/dbaccess.h"
#include "store/foldermoves.h"
#include "store/listviews.h"

namespace vr::cli {

namespace {

struct TListKind {
    const char* name;
    int folder;
};
constexpr TListKind ListKinds[] = {{"outbox", FolderOutboxQueue},
                                   {"sent", FolderSent},
                                   {"inbox", FolderInboxQueue},
                                   {"downloaded", FolderDownloaded},
                                   {"trash", FolderTrash}};

void Usage() {
    std::fprintf(stderr, "usage: vostrel-cli batches list outbox|sent|inbox|downloaded|trash\n"
                         "       vostrel-cli batches trash|restore|purge <batch id>\n");
}

// The cell text as the view shows it: progress drawn from the sizes, dates in the column's format.
std::string Cell(const TDbResult& r, size_t row, const TShowColCfg& col) {
    if (col.fieldName == "progress")
        return ProgressText(r.AsInt64(row, "finishedmasize"), r.AsInt64(row, "basize"));
    if (col.displayFormat == ColFormatStamp)
        return r.IsNull(row, col.fieldName)
                   ? ""
                   : FormatStamp(col.displayFormat, r.AsDateTime(row, col.fieldName));
    return r.AsText(row, col.fieldName);
}

int List(TVRAPP& app, const std::string& kind) {
    const TListKind* k = nullptr;
    for (const auto& c : ListKinds)
        if (kind == c.name)
            k = &c;
    if (!k) {
        Usage();
        return 2;
    }
    std::string sql;
    std::vector<TShowColCfg> layout;
    if (k->folder == FolderOutboxQueue || k->folder == FolderSent) {
        sql = OutboxListSql(k->folder);
        layout = OutboxListLayout(k->folder);
    } else if (k->folder == FolderTrash) {
        sql = TrashListSql();
        layout = TrashLayout();
    } else {
        sql = InboxListSql(k->folder);
        layout = InboxListLayout(k->folder);
    }
    auto r = app.Connection()->Select(sql);
    if (!r) {
        std::fprintf(stderr, "cannot read the store: %s\n", app.Connection()->LastError().c_str());
        return 1;
    }
    std::vector<TShowColCfg> shown;
    for (const auto& name : LayoutColumnOrder(r->columns, layout))
        for (const auto& e : layout)
            if (e.fieldName == name) {
                shown.push_back(e);
                break;
            }
    for (size_t i = 0; i < shown.size(); ++i)
        std::printf("%s%s", i ? "\t" : "", shown[i].caption.c_str());
    std::printf("\n");
    for (size_t row = 0; row < r->Size(); ++row) {
        for (size_t i = 0; i < shown.size(); ++i)
            std::printf("%s%s", i ? "\t" : "", Cell(*r, row, shown[i]).c_str());
        std::printf("\n");
    }
    return 0;
}

bool ParseBatchId(const std::string& text, std::int32_t& id) {
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return ec == std::errc() && p == text.data() + text.size() && id > 0;
}

int Move(TVRAPP& app, const std::string& action, const std::string& idText) {
    std::int32_t id = 0;
    if (!ParseBatchId(idText, id)) {
        std::fprintf(stderr, "not a batch id: %s\n", idText.c_str());
        return 2;
    }
    std::int32_t mails = 0;
    if (!CountBatchMails(app, id, mails) || mails == 0) {
        std::fprintf(stderr, "no batch with mails has the id %d\n", id);
        return 1;
    }
    try {
        if (action == "trash")
            app.MoveBatchToFolder(id, FolderTrash);
        else if (action == "restore")
            app.RestoreBatch(id);
        else
            app.PurgeBatch(id);
    } catch (const TDbError& e) {
        std::fprintf(stderr, "%s failed: %s\n", action.c_str(), e.what());
        return 1;
    }
    return 0;
}

} // namespace

int RunBatches(TVRAPP& app, const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "list")
        return List(app, args[1]);
    if (args.size() == 2 && (args[0] == "trash" || args[0] == "restore" || args[0] == "purge"))
        return Move(app, args[0], args[1]);
    Usage();
    return 2;
}

} // namespace vr::cli
