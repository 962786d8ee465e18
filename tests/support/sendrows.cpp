#include "sendrows.h"

#include "base/tdatetime.h"
#include "base/vr_const.h"
#include "mail/mailinfo.h"
#include "store/dbaccess.h"
#include "store/newguid.h"
#include "store/storecontext.h"
#include "store/zuncipher.h"

namespace vr::test {

TSendBatchIds AddSendBatch(const TStoreContext& app, const TSendBatchRows& rows) {
    TDbConnection& db = *app.Connection();
    TSendBatchIds ids;
    ids.batchGuid = NewGuid();
    std::int64_t total = 0;
    for (const auto& f : rows.files)
        total += static_cast<std::int64_t>(std::filesystem::file_size(f));
    const int count = rows.mailcount >= 0 ? rows.mailcount : static_cast<int>(rows.files.size());
    ids.batchId = db.InsertRow("mailbatch", TDbRow()
                                                .SetText("batchguid", ids.batchGuid)
                                                .SetInt("batchtype", BatchTypeSend)
                                                .SetInt("packtype", PackSevenZipVolumes)
                                                .SetInt("ziptype", ZipSevenZip)
                                                .SetText("sendfrom", rows.account)
                                                .SetText("sendto", rows.recipients)
                                                .SetText("maccount", rows.account)
                                                .SetText("mactuser", rows.account)
                                                .SetText("mactpwd", EncryptPassword(rows.password, app))
                                                .SetInt("servertype", ServerTypeGmail)
                                                .SetInt("mailcount", count)
                                                .SetInt("srcsize", total)
                                                .SetInt("attachsize", total)
                                                .SetDateTime("batchtime", Now())
                                                .SetDateTime("createtime", Now()));
    int seq = 0;
    for (const auto& f : rows.files) {
        ++seq;
        const std::string prefix = MakeSubjectPrefix(seq, count);
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(f));
        const std::string mailGuid = NewGuid();
        const std::int64_t mailId =
            db.InsertRow("mailmess", TDbRow()
                                         .SetText("mailguid", mailGuid)
                                         .SetInt("folderid", FolderOutboxQueue)
                                         .SetInt("batchid", ids.batchId)
                                         .SetText("batchguid", ids.batchGuid)
                                         .SetInt("batchtype", BatchTypeSend)
                                         .SetInt("mailseq", seq)
                                         .SetInt("prelen", static_cast<std::int64_t>(prefix.size()))
                                         .SetText("tolist", rows.recipients)
                                         .SetText("sendto", rows.recipients)
                                         .SetText("subject", prefix + rows.subject)
                                         .SetText("body", rows.body)
                                         .SetText("sendfrom", rows.account)
                                         .SetInt("attachsize", size)
                                         .SetText("filenames", f.filename().string())
                                         .SetDateTime("createtime", Now()));
        const std::string attachGuid = NewGuid();
        db.InsertRow("mailattach", TDbRow()
                                       .SetText("attachguid", attachGuid)
                                       .SetInt("mailid", mailId)
                                       .SetText("mailguid", mailGuid)
                                       .SetInt("batchid", ids.batchId)
                                       .SetText("batchguid", ids.batchGuid)
                                       .SetInt("ziptype", ZipSevenZip)
                                       .SetInt("attachseq", 1)
                                       .SetText("filename", f.string())
                                       .SetText("filenamenp", f.filename().string())
                                       .SetInt("filesize", size)
                                       .SetInt("fileage", 0x5A8F6C21)
                                       .SetDateTime("createtime", Now()));
        ids.mailIds.push_back(mailId);
        ids.mailGuids.push_back(mailGuid);
        ids.attachGuids.push_back(attachGuid);
    }
    return ids;
}

} // namespace vr::test
