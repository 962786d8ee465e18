/*
 * Prints how many batches and mails each local folder holds, as an aligned table or, with --json,
 * as one object, both built from a single count of the store.
 */
#include <cstdio>

#include "app/vrapp.h"
#include "cli_commands.h"
#include "jsonwriter.h"
#include "store/dbaccess.h"
#include "store/folderstats.h"

namespace vr::cli {

namespace {
// Any id without its own case gets the last label, so a new folder id needs a case here to show
// its own name.
const char* FolderName(int id) {
    switch (id) {
    case 10:
        return "发送中";
    case 11:
        return "已发出";
    case 30:
        return "接收中";
    case 31:
        return "已下载";
    default:
        return "已删除";
    }
}
} // namespace

int RunStatus(TVRAPP& app, const TArgs& args) {
    if (!args.words.empty())
        return BadUsage("status", "takes no arguments");
    if (!OpenStore(app))
        return ExitFailure;
    std::vector<TFolderCount> counts;
    // A failed count ends the command before anything is printed, so a script never sees a partial
    // table.
    if (!CountLocalFolders(*app.Connection(), counts)) {
        std::fprintf(stderr, "cannot read the store: %s\n", app.Connection()->LastError().c_str());
        return ExitFailure;
    }
    if (args.Has("--json")) {
        std::vector<std::string> folders;
        for (const auto& c : counts)
            folders.push_back(TJsonObject()
                                  .Number("folder", c.folderId)
                                  .Number("batches", c.batches)
                                  .Number("mails", c.mails)
                                  .Text("name", FolderName(c.folderId))
                                  .Close());
        // The array sits inside an object under "folders", so more keys can be added beside it
        // without changing the outer form.
        return PrintJson(TJsonObject().Json("folders", JsonArray(folders)).Close()) ? 0 : ExitFailure;
    }
    std::printf("%-6s %8s %8s  %s\n", "folder", "batches", "mails", "name");
    for (const auto& c : counts)
        std::printf("%-6d %8lld %8lld  %s\n", c.folderId, static_cast<long long>(c.batches),
                    static_cast<long long>(c.mails), FolderName(c.folderId));
    return 0;
}

} // namespace vr::cli
