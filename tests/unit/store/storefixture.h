#pragma once
// A fresh store in a temporary program folder, with small helpers that write rows the way mail
// preparation and the server cache do.
#include <gtest/gtest.h>

#include <string>

#include "base/vr_const.h"
#include "app/vrapp.h"
#include "store/dbaccess.h"
#include "store/newguid.h"
#include "testsupport.h"

namespace vr::test {

class StoreTest : public ::testing::Test {
protected:
    TTempDir dir;
    TVRAPP app;
    TDbConnection* db = nullptr;
    int refreshes = 0;

    StoreTest() {
        app.SetProgramPath((dir.Path() / "vostrel").string());
        app.SetConnection(MakeStore(dir.Path()));
        db = app.Connection();
        app.onRefreshViews = [this] { ++refreshes; };
    }

    std::int64_t AddBatch(int type, int mailcount, std::int64_t attachsize = 0, TDateTime batchtime = 0,
                          const std::string& guid = NewGuid()) {
        return db->InsertRow("mailbatch", TDbRow()
                                              .SetText("batchguid", guid)
                                              .SetInt("batchtype", type)
                                              .SetInt("mailcount", mailcount)
                                              .SetInt("attachsize", attachsize)
                                              .SetDateTime("batchtime", batchtime)
                                              .SetText("sendfrom", "from@example.org")
                                              .SetText("sendto", "to@example.org"));
    }
    std::string BatchGuid(std::int64_t batchId) {
        std::string g;
        GetValueText(*db, "select batchguid from mailbatch where id = " + std::to_string(batchId), g);
        return g;
    }
    std::int64_t AddMail(std::int64_t batchId, int folder, int seq = 1, std::int64_t attachsize = 0,
                         const std::string& subject = "[1/1]subject") {
        return db->InsertRow("mailmess", TDbRow()
                                             .SetInt("batchid", batchId)
                                             .SetText("batchguid", BatchGuid(batchId))
                                             .SetInt("folderid", folder)
                                             .SetInt("mailseq", seq)
                                             .SetInt("attachsize", attachsize)
                                             .SetText("mailguid", NewGuid())
                                             .SetText("subject", subject)
                                             .SetInt("prelen", 5));
    }
    std::int64_t AddAttach(std::int64_t mailId, int seq = 1) {
        std::string guid;
        GetValueText(*db, "select mailguid from mailmess where id = " + std::to_string(mailId), guid);
        return db->InsertRow("mailattach", TDbRow()
                                               .SetText("attachguid", NewGuid())
                                               .SetInt("mailid", mailId)
                                               .SetText("mailguid", guid)
                                               .SetInt("attachseq", seq)
                                               .SetText("filename", "/tmp/attach.7z.00" + std::to_string(seq))
                                               .SetInt("filesize", 1000 * seq)
                                               .SetInt("ziptype", ZipSevenZip));
    }
    std::int32_t Int(const std::string& sql, std::int32_t fallback = -999) {
        std::int32_t v = fallback;
        GetValueInt(*db, sql, v);
        return v;
    }
    std::int32_t Count(const std::string& table, const std::string& where = "1=1") {
        return Int("select count(*) from " + table + " where " + where);
    }
    // Folder and remembered folder of a mail; -1 for NULL.
    std::pair<int, int> Folders(std::int64_t mailId) {
        auto r =
            db->Select("select folderid, folderidpre from mailmess where id = " + std::to_string(mailId));
        if (!r || r->Empty())
            return {-2, -2};
        return {r->AsInt(0, "folderid", -1), r->AsInt(0, "folderidpre", -1)};
    }
};

} // namespace vr::test
