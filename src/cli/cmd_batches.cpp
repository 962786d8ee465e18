// vostrel-cli batches: the lists of the outbox, inbox and trash views, and the folder moves.
#include <cstdio>
#include <limits>
#include <string>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "cli_commands.h"
#include "jsonwriter.h"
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

// The cell text as the view shows it: progress drawn from the sizes, dates in the column's format.
std::string Cell(const TDbResult& r, size_t row, const TShowColCfg& col) {
    if (col.fieldName == "progress")
        return ProgressText(r.AsInt64(row, "finishedmasize"), r.AsInt64(row, "basize"));
    if (col.fieldName == "basizem")
        return BatchSizeText(r.AsInt64(row, "basize"));
    if (col.displayFormat == ColFormatStamp)
        return r.IsNull(row, col.fieldName)
                   ? ""
                   : FormatStamp(col.displayFormat, r.AsDateTime(row, col.fieldName));
    return r.AsText(row, col.fieldName);
}

// The cell as a typed JSON field: numbers stay numbers, times are written whole.
void JsonCell(TJsonObject& object, const TDbResult& r, size_t row, const TShowColCfg& col) {
    const std::string& key = col.fieldName;
    if (col.fieldName == "progress" || col.fieldName == "basizem")
        object.Text(key, Cell(r, row, col));
    else if (r.IsNull(row, key))
        object.Null(key);
    else if (col.displayFormat == ColFormatStamp)
        object.Text(key, FormatStamp("yyyy-mm-dd hh:nn:ss", r.AsDateTime(row, key)));
    else if (const auto* number = std::get_if<std::int64_t>(&r.Value(row, key)))
        object.Number(key, *number);
    else if (const auto* real = std::get_if<double>(&r.Value(row, key)))
        object.Real(key, *real);
    else
        object.Text(key, r.AsText(row, key));
}

int List(TVRAPP& app, const std::string& kind, bool json) {
    const TListKind* k = nullptr;
    for (const auto& c : ListKinds)
        if (kind == c.name)
            k = &c;
    if (!k)
        return BadUsage("batches", "no list named " + kind);
    if (!OpenStore(app))
        return ExitFailure;
    TDbConnection& db = *app.Connection();
    std::optional<TDbResult> r;
    std::vector<TShowColCfg> layout;
    if (k->folder == FolderOutboxQueue || k->folder == FolderSent) {
        r = ReadOutboxList(db, k->folder);
        layout = OutboxListLayout(k->folder);
    } else if (k->folder == FolderTrash) {
        r = ReadTrashList(db);
        layout = TrashLayout();
    } else {
        r = ReadInboxList(db, k->folder);
        layout = InboxListLayout(k->folder);
    }
    if (!r) {
        std::fprintf(stderr, "cannot read the store: %s\n", app.Connection()->LastError().c_str());
        return ExitFailure;
    }
    std::vector<TShowColCfg> shown;
    for (const auto& name : LayoutColumnOrder(r->columns, layout))
        for (const auto& e : layout)
            if (e.fieldName == name) {
                shown.push_back(e);
                break;
            }
    if (json) {
        std::vector<std::string> batches;
        for (size_t row = 0; row < r->Size(); ++row) {
            TJsonObject object;
            for (const auto& col : shown)
                JsonCell(object, *r, row, col);
            batches.push_back(object.Close());
        }
        return PrintJson(JsonArray(batches)) ? 0 : ExitFailure;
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

int Move(TVRAPP& app, const std::string& action, const std::string& idText) {
    long long number = 0;
    if (!ParseCount(idText, number) || number <= 0 || number > std::numeric_limits<std::int32_t>::max())
        return BadUsage("batches", "not a batch id: " + idText);
    const auto id = static_cast<std::int32_t>(number);
    if (!OpenStore(app))
        return ExitFailure;
    std::int32_t mails = 0;
    if (!CountBatchMails(app, id, mails) || mails == 0) {
        std::fprintf(stderr, "no batch with mails has the id %d\n", id);
        return ExitFailure;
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
        return ExitFailure;
    }
    return 0;
}

} // namespace

int RunBatches(TVRAPP& app, const TArgs& args) {
    const auto& w = args.words;
    const bool json = args.Has("--json");
    if (w.size() == 2 && w[0] == "list")
        return List(app, w[1], json);
    const bool move = !w.empty() && (w[0] == "trash" || w[0] == "restore" || w[0] == "purge");
    if (move && json)
        return BadUsage("batches", "--json is for list");
    if (move && w.size() == 2)
        return Move(app, w[0], w[1]);
    if (w.empty())
        return BadUsage("batches", "what to do is missing");
    if (w[0] != "list" && !move)
        return BadUsage("batches", "unknown action " + w[0]);
    return BadUsage("batches", w.size() < 2 ? w[0] + " needs one more argument" : "too many arguments");
}

} // namespace vr::cli
