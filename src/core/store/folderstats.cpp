#include "store/folderstats.h"

#include "base/vr_const.h"
#include "store/dbaccess.h"

namespace vr {

bool CountLocalFolders(TDbConnection& db, std::vector<TFolderCount>& out) {
    auto r =
        db.Select(" select folderid, count(distinct batchid) as batches, count(*) as mails from mailmess "
                  " group by folderid ");
    if (!r)
        return false;
    out.clear();
    for (int folder : {FolderOutboxQueue, FolderSent, FolderInboxQueue, FolderDownloaded, FolderTrash}) {
        TFolderCount c{folder, 0, 0};
        for (size_t i = 0; i < r->Size(); ++i)
            if (r->AsInt(i, "folderid") == folder) {
                c.batches = r->AsInt64(i, "batches");
                c.mails = r->AsInt64(i, "mails");
            }
        out.push_back(c);
    }
    return true;
}

} // namespace vr
