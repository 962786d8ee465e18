// The lookups that run once per message or per batch must reach their rows through an index, never by
// scanning a table that grows with the mailbox.
#include "store/mailcache.h"
#include "store/mailcore.h"
#include "storefixture.h"

namespace vr::test {

// Works in two steps: the store functions run while their SQL is recorded, then each recorded
// statement is explained.
class QueryPlan : public StoreTest {
protected:
    std::vector<std::string> statements;
    void Capture(bool on) {
        // An empty function switches the trace off. The callback holds this fixture's pointer, so
        // it must not stay set beyond the fixture's life.
        db->SetStatementTrace(on ? [this](const std::string& sql) { statements.push_back(sql); }
                                 : std::function<void(const std::string&)>());
    }
    // The plan lines of a statement.
    std::vector<std::string> Plan(const std::string& sql) {
        std::vector<std::string> lines;
        auto r = db->Select("EXPLAIN QUERY PLAN " + sql);
        EXPECT_TRUE(r) << sql << ": " << db->LastError();
        for (size_t i = 0; r && i < r->Size(); ++i)
            lines.push_back(r->AsText(i, "detail"));
        return lines;
    }
};

TEST_F(QueryPlan, PerMessageLookupsUseAnIndex) {
    auto folder = TMailFolderCacheData();
    folder.foldernameimap = "INBOX";
    folder.foldertype = FolderTypeInbox;
    folder.uidvalidity = 3000000000LL;
    folder.servertype = ServerTypeGmail;
    folder.maccount = "me@example.org";
    folder.Save(*db);
    const std::string rguid = NewGuid();
    // The row carries the folder id, batch GUID, batch id 3 and uid 7 that the traced lookups ask
    // for, so they have something to find.
    const auto cacheId = db->InsertRow("listcache", TDbRow()
                                                        .SetInt("folderid", folder.id)
                                                        .SetText("folderguid", folder.folderguid)
                                                        .SetInt("uid", 7)
                                                        .SetInt("batchid", 3)
                                                        .SetText("batchguid", rguid)
                                                        .SetText("mailguid", NewGuid())
                                                        .SetInt("mailseq", 1)
                                                        .SetInt("messtype", MessTypeOwn));
    // Creates the local batch before tracing starts, so its own statements are not checked. The
    // result 1 is the number of mails queued, which is why the batch's id and GUID are read back
    // next.
    ASSERT_EQ(QueueServerBatch(app, folder.id, rguid, 3, "me@example.org", "pw"), 1);
    const auto batch = db->Select("select id, batchguid from mailbatch");
    ASSERT_TRUE(batch && batch->Size() == 1);
    const auto batchId = batch->AsInt64(0, "id");
    const auto batchGuid = batch->AsText(0, "batchguid");

    Capture(true);
    TCacheMailInfo cached;
    ASSERT_TRUE(cached.Load(*db, cacheId));
    std::vector<TCacheMailInfo> list;
    LoadCachedBatchMails(*db, folder.id, rguid, 3, list);
    std::int64_t id = 0;
    std::string guid;
    // Results are ignored from here on, except where a later call needs a loaded object, because
    // only the SQL matters.
    FindLocalBatch(*db, cached, id, guid);
    LocalBatchHasMail(*db, cached, batchGuid, batchId);
    LookupCachedUid(*db, folder, 7);
    TMailFolderCacheData found;
    found.Find(*db, "me@example.org", ServerTypeGmail, "INBOX");
    FolderStillCached(*db, folder);
    folder.Save(*db);
    MailAlreadyQueued(*db, cached.mailguid);
    BatchAllDownloaded(*db, batchId);
    BatchMailsLeft(*db, batchId, batchGuid);
    BatchMailsNotDownloaded(*db, batchId);
    TMailMess last;
    ASSERT_TRUE(last.LoadLastOfBatch(app, batchId, batchGuid));
    QueueMissingMails(*db, last, nullptr);
    SetBatchDoneTime(*db, batchId, Now());
    // Tracing must stop before the plans are read. Plan runs its own select, which would otherwise
    // add to the list while the loop below walks it.
    Capture(false);

    // Without a minimum, a trace that recorded nothing would let the loop pass without checking a
    // single plan.
    ASSERT_GE(statements.size(), 15u);
    for (const auto& sql : statements) {
        const auto plan = Plan(sql);
        std::string text;
        for (const auto& line : plan)
            text += line + "; ";
        // Setting SHOW_PLANS in the environment prints each statement with its plan.
        if (getenv("SHOW_PLANS"))
            printf("%s\n   %s\n", sql.c_str(), text.c_str());
        // SQLite begins a plan line with SCAN when it walks a whole table or index, and with
        // SEARCH when a key narrows the rows. Searching backwards from position 0 matches only at
        // the start of the line.
        for (const auto& line : plan)
            EXPECT_NE(line.rfind("SCAN ", 0), 0u) << sql << "\n  plan: " << text;
        // The completeness test reaches the batch's mails by batch id, not through a whole folder.
        if (sql.find("count(t2.id) from mailbatch t1, mailmess t2") != std::string::npos) {
            // This check applies only to statements containing the exact words above, so a
            // reworded query needs the same change here.
            EXPECT_NE(text.find("SEARCH t2 USING INDEX mailmess_batchid (batchid=?)"), std::string::npos)
                << text;
        }
        // Whether a batch has a mail is asked once per queued mail: by the mail's GUID, not through the
        // batch's other mails.
        if (sql.find("from mailmess where batchid") != std::string::npos &&
            sql.find("mailguid = '") != std::string::npos) {
            // Both columns must appear as index keys; a search by batchid alone would read all
            // mails of the batch.
            EXPECT_NE(text.find("mailmess_mailguid (mailguid=? AND batchid=?)"), std::string::npos) << text;
        }
    }
}

} // namespace vr::test
