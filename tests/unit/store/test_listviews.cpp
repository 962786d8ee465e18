#include "store/listviews.h"

#include <map>

#include "storefixture.h"

namespace vr::test {

class ListViews : public StoreTest {
protected:
    // Batch ids of a list, in list order.
    std::vector<std::int64_t> Ids(const std::string& sql) {
        std::vector<std::int64_t> ids;
        auto r = db->Select(sql);
        EXPECT_TRUE(r.has_value()) << db->LastError();
        for (size_t i = 0; r && i < r->Size(); ++i)
            ids.push_back(r->AsInt64(i, "batchid"));
        return ids;
    }
};

// The whole texts, written out as they must reach the store.
TEST(ListStatements, TextsAreTheFixedOnes) {
    EXPECT_EQ(GetSqlText(1103),
              "select  t1.id as batchid,  t2.id as mailid,  t1.sendfrom,  t1.sendto,  substr(t2.subject, "
              "t2.prelen+1) as subject,  t2.body,  t1.mailcount as mailcount,  sum(case t2.folderid when "
              "10 then 1 else 0 end) as queuemailcount,  sum(case t2.folderid when 11 then 1 else 0 end) "
              "as finishedmailcount,  sum(case t2.folderid when 10 then t2.attachsize else 0 end) as "
              "queuemasize,  sum(case t2.folderid when 11 then t2.attachsize else 0 end) as "
              "finishedmasize,  t1.attachsize as basize,  sum(t2.attachsize) as masize,  ' ' as progress,  "
              "t1.batchtime, t1.donetime,  t1.createtime  from mailbatch t1, mailmess t2  where t1.id = "
              "t2.batchid  and t2.folderid in (10 , 11)  group by t1.id  ");
    EXPECT_EQ(GetSqlText(1113),
              "select  t1.id as batchid,  t1.batchguid,  t1.rbatchid,  t1.rbatchguid,  t1.sendfrom,  "
              "t1.sendto,  substr(t2.subject, t2.prelen+1) as subject,  t1.body,  t1.mailcount as "
              "mailcount,  sum(case t2.folderid when 30 then 1 else 0 end) as queuemailcount,  sum(case "
              "t2.folderid when 31 then 1 else 0 end) as finishedmailcount,  sum(case t2.folderid when 30 "
              "then t2.attachsize else 0 end) as queuemasize,  sum(case t2.folderid when 31 then "
              "t2.attachsize else 0 end) as finishedmasize,  t1.attachsize as basize,  sum(t2.attachsize) "
              "as masize,  ' ' as progress,  t1.batchtime, t1.donetime,  t1.createtime  from mailbatch t1, "
              "mailmess t2  where t1.id = t2.batchid  and t2.folderid in (30 , 31)  group by t1.id  ");
    EXPECT_EQ(
        GetSqlText(1123),
        "select  t1.id as batchid,  t1.sendfrom,  t1.sendto,  substr(t2.subject, t2.prelen+1) as subject,  "
        "t2.body,  t1.mailcount,  count(t2.id)||'/'||t1.mailcount as foldermailcount,  t1.attachsize as "
        "basize,  sum(t2.attachsize) as masize,  (t1.attachsize/1024/1024)||'M' as basizem,  t1.batchtime,  "
        "t1.donetime,  t1.createtime  from mailbatch t1, mailmess t2  where t1.id = t2.batchid  and "
        "t2.folderid = 50");
    EXPECT_EQ(
        GetSqlText(1105, 7),
        " select  folderid,  folderguid,  sendfrom ,  sendto ,  substr(subject,prelen+1) as subject,  "
        "messdate "
        ",  sum(masize) as masize,  basize ,  ' ' as progress,  batchid,  batchguid,  packtype,  mailcount,  "
        "createtime   from listcache  where messtype=16 and folderid=7 group by batchid, batchguid order by "
        "messdate desc");
    EXPECT_EQ(GetSqlText(999), "");
}

TEST_F(ListViews, ListMembershipFollowsCompleteness) {
    // Outbox: interrupted preparation (mailcount 0), partly sent, all sent, all trashed.
    const auto prep0 = AddBatch(BatchTypeSend, 0);
    const auto prepEmpty = AddBatch(BatchTypeSend, 0);
    AddMail(prep0, FolderOutboxQueue);
    const auto partly = AddBatch(BatchTypeSend, 2);
    AddMail(partly, FolderSent, 1);
    AddMail(partly, FolderOutboxQueue, 2);
    const auto done = AddBatch(BatchTypeSend, 2);
    AddMail(done, FolderSent, 1);
    AddMail(done, FolderSent, 2);
    const auto trashed = AddBatch(BatchTypeSend, 1);
    AddMail(trashed, FolderTrash);
    (void)prepEmpty;

    // The batch without mails shows nowhere; the one with mailcount 0 is still being prepared.
    EXPECT_EQ(Ids(OutboxListSql(FolderOutboxQueue)), (std::vector<std::int64_t>{prep0, partly}));
    EXPECT_EQ(Ids(OutboxListSql(FolderSent)), (std::vector<std::int64_t>{done}));

    // Inbox: ordered by batch time, not id.
    const auto late = AddBatch(BatchTypeReceive, 3, 3145728, 200.0);
    AddMail(late, FolderDownloaded, 1, 1048576);
    AddMail(late, FolderDownloaded, 2, 524288);
    AddMail(late, FolderInboxQueue, 3, 1572864);
    const auto early = AddBatch(BatchTypeReceive, 1, 10, 100.0);
    AddMail(early, FolderInboxQueue, 1, 10);
    const auto fetched = AddBatch(BatchTypeReceive, 1, 10, 150.0);
    AddMail(fetched, FolderDownloaded, 1, 10);
    EXPECT_EQ(Ids(InboxListSql(FolderInboxQueue)), (std::vector<std::int64_t>{early, late}));
    EXPECT_EQ(Ids(InboxListSql(FolderDownloaded)), (std::vector<std::int64_t>{fetched}));

    auto r = db->Select(InboxListSql(FolderInboxQueue) + "");
    ASSERT_TRUE(r && r->Size() == 2);
    EXPECT_EQ(r->AsInt64(1, "finishedmasize"), 1048576 + 524288);
    EXPECT_EQ(r->AsInt64(1, "basize"), 3145728);
    EXPECT_EQ(r->AsText(1, "subject"), "subject");
    EXPECT_EQ(ProgressText(r->AsInt64(1, "finishedmasize"), r->AsInt64(1, "basize")), "1.5M / 3.0M");
}

TEST_F(ListViews, ASendBatchWithMailcountZeroIsQueuedOnlyWithAMailAndNeverDone) {
    const auto b = AddBatch(BatchTypeSend, 0);
    EXPECT_TRUE(Ids(OutboxListSql(FolderOutboxQueue)).empty());
    const auto mail = AddMail(b, FolderOutboxQueue);
    EXPECT_EQ(Ids(OutboxListSql(FolderOutboxQueue)), (std::vector<std::int64_t>{b}));
    EXPECT_TRUE(Ids(OutboxListSql(FolderSent)).empty());
    db->ExecuteDirect("update mailmess set folderid = 11 where id = " + std::to_string(mail));
    EXPECT_EQ(Ids(OutboxListSql(FolderOutboxQueue)), (std::vector<std::int64_t>{b}));
    EXPECT_TRUE(Ids(OutboxListSql(FolderSent)).empty());
}

TEST_F(ListViews, TrashShowsBatchSizeInWholeMegabytes) {
    const auto five = AddBatch(BatchTypeSend, 5, 5 * 1048576);
    for (int i = 1; i <= 5; ++i)
        AddMail(five, FolderTrash, i, 1048576);
    const auto small = AddBatch(BatchTypeSend, 1, 1572864);
    AddMail(small, FolderTrash, 1, 1572864);
    AddMail(AddBatch(BatchTypeSend, 1, 1), FolderSent);

    auto r = db->Select(TrashListSql());
    ASSERT_TRUE(r && r->Size() == 2) << db->LastError();
    EXPECT_EQ(r->AsInt64(0, "batchid"), small);
    EXPECT_EQ(r->AsText(0, "basizem"), "1M");
    EXPECT_EQ(r->AsText(1, "basizem"), "5M");
    EXPECT_EQ(r->AsText(1, "foldermailcount"), "5/5");
}

TEST_F(ListViews, ServerListsUseTheCachedInboxOrAreEmpty) {
    std::int64_t inbox = -1;
    EXPECT_FALSE(FindCachedInboxFolder(*db, "me@example.org", ServerTypeGmail, inbox));
    auto empty = db->Select(ServerBatchListSql(inbox));
    ASSERT_TRUE(empty) << db->LastError();
    EXPECT_TRUE(empty->Empty());
    EXPECT_EQ(empty->columns.size(), 15u);

    const auto folder = db->InsertRow("foldercache", TDbRow()
                                                         .SetText("maccount", "me@example.org")
                                                         .SetInt("servertype", ServerTypeGmail)
                                                         .SetInt("foldertype", FolderTypeInbox));
    ASSERT_TRUE(FindCachedInboxFolder(*db, "me@example.org", ServerTypeGmail, inbox));
    EXPECT_EQ(inbox, folder);
    for (int seq = 1; seq <= 2; ++seq)
        db->InsertRow("listcache", TDbRow()
                                       .SetInt("folderid", folder)
                                       .SetInt("messtype", MessTypeOwn)
                                       .SetInt("batchid", 9)
                                       .SetText("batchguid", "{B9}")
                                       .SetInt("masize", 1048576)
                                       .SetInt("basize", 3145728)
                                       .SetText("subject", "[1/2]files")
                                       .SetInt("prelen", 5)
                                       .SetInt("mailseq", seq));
    db->InsertRow("listcache", TDbRow().SetInt("folderid", folder).SetInt("messtype", MessTypePlain));
    auto batches = db->Select(ServerBatchListSql(inbox));
    ASSERT_TRUE(batches && batches->Size() == 1);
    EXPECT_EQ(batches->AsText(0, "subject"), "files");
    EXPECT_EQ(ServerBatchProgressText(batches->AsInt64(0, "masize"), batches->AsInt64(0, "basize")),
              "2.0M / 3.0M");
    EXPECT_EQ(ServerBatchProgressText(0, 3145728), "");

    EXPECT_TRUE(batches->IsNull(0, "localfolder"));
    EXPECT_EQ(ServerBatchLocalText(std::nullopt), "");

    // Once queued here, the listed batch says where it is.
    const auto local =
        db->InsertRow("mailbatch", TDbRow()
                                       .SetInt("batchtype", BatchTypeReceive)
                                       .SetInt("rbatchid", 9)
                                       .SetText("rbatchguid", batches->AsText(0, "batchguid")));
    for (int folderId : {FolderDownloaded, FolderInboxQueue})
        db->InsertRow("mailmess", TDbRow().SetInt("batchid", local).SetInt("folderid", folderId));
    batches = db->Select(ServerBatchListSql(inbox));
    ASSERT_TRUE(batches && batches->Size() == 1);
    EXPECT_EQ(batches->AsInt64(0, "localfolder"), FolderInboxQueue);
    EXPECT_EQ(ServerBatchLocalText(FolderInboxQueue), "接收中");
    EXPECT_EQ(ServerBatchLocalText(FolderDownloaded), "已下载");

    auto messages = db->Select(ServerMessageListSql(folder));
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->Size(), 3u);
    auto none = db->Select(ServerMessageListSql(-1));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Empty());
}

// Two senders' stores both number their batches from 1: mails of batch 1 of each must stay two rows,
// each complete only with its own mails.
TEST_F(ListViews, ServerBatchesSharingAnIdAreTwoRows) {
    const auto folder = db->InsertRow("foldercache", TDbRow().SetInt("foldertype", FolderTypeInbox));
    const std::string first = NewGuid();
    const std::string second = NewGuid();
    auto add = [&](const std::string& guid, int seq, const char* subject) {
        db->InsertRow("listcache", TDbRow()
                                       .SetInt("folderid", folder)
                                       .SetInt("messtype", MessTypeOwn)
                                       .SetInt("batchid", 1)
                                       .SetText("batchguid", guid)
                                       .SetInt("mailcount", 2)
                                       .SetInt("masize", 1048576)
                                       .SetInt("basize", 2097152)
                                       .SetText("subject", subject)
                                       .SetInt("mailseq", seq));
    };
    add(first, 1, "first");
    add(second, 1, "second");
    add(second, 2, "second");
    auto rows = db->Select(ServerBatchListSql(folder));
    ASSERT_TRUE(rows) << db->LastError();
    ASSERT_EQ(rows->Size(), 2u);
    std::map<std::string, std::string> progress;
    for (size_t i = 0; i < rows->Size(); ++i)
        progress[rows->AsText(i, "batchguid")] =
            ServerBatchProgressText(rows->AsInt64(i, "masize"), rows->AsInt64(i, "basize"));
    EXPECT_EQ(progress[first], "1.0M / 2.0M");
    EXPECT_EQ(progress[second], "2.0M / 2.0M");
}

TEST(ProgressCell, Texts) {
    EXPECT_EQ(ProgressText(1048576, 3145728), "1.0M / 3.0M");
    EXPECT_EQ(ProgressText(0, 0), "0.0M / 0.0M");
    EXPECT_EQ(ProgressText(104857, 5242880000LL), "0.1M / 5000.0M");
}

TEST(LogGrid, TrimsOnceDownToEightThousand) {
    struct Case {
        int rows, trim;
    };
    for (const Case& c : {Case{0, 0}, Case{9000, 0}, Case{9001, 1001}, Case{12000, 4000}}) {
        EXPECT_EQ(LogRowsToTrim(c.rows), c.trim) << c.rows;
        // After trimming and appending, a grid of 9001 rows holds 8001.
        if (c.rows == 9001) {
            EXPECT_EQ(c.rows - LogRowsToTrim(c.rows) + 1, 8001);
        }
    }
    EXPECT_EQ(LogTimeText(EncodeDateTime({2026, 3, 7, 9, 5, 4, 900})), "03-07 09:05:04");
}

TEST(ColumnLayouts, VisibleColumnsAndOrder) {
    const std::vector<std::string> outbox = {
        "batchid",   "mailid",         "sendfrom",          "sendto",      "subject",        "body",
        "mailcount", "queuemailcount", "finishedmailcount", "queuemasize", "finishedmasize", "basize",
        "masize",    "progress",       "batchtime",         "donetime",    "createtime"};
    EXPECT_EQ(
        LayoutColumnOrder(outbox, OutboxListLayout(FolderOutboxQueue)),
        (std::vector<std::string>{"subject", "sendto", "progress", "batchtime", "sendfrom", "batchid"}));
    EXPECT_EQ(LayoutColumnOrder(outbox, OutboxListLayout(FolderSent)),
              (std::vector<std::string>{"subject", "sendto", "progress", "donetime", "sendfrom", "batchid"}));

    const auto inbox = InboxListLayout(FolderDownloaded);
    ASSERT_EQ(inbox.size(), 7u);
    EXPECT_EQ(inbox[5].fieldName, "donetime");
    EXPECT_EQ(inbox[5].caption, "完成时间");
    EXPECT_EQ(inbox[5].displayFormat, "yy/mm/dd hh:nn");
    EXPECT_EQ(inbox[6].position, 6);
    EXPECT_EQ(InboxListLayout(FolderInboxQueue).back().position, 5);
    const auto msg = ServerMessageLayout();
    EXPECT_EQ(msg.back().displayFormat, "#,###");
    EXPECT_EQ(msg.back().position, -1);
    EXPECT_EQ(TrashLayout()[3].caption, "大小");
    EXPECT_EQ(TrashLayout()[3].width, 90);
    // A column the result lacks is skipped; a position past the end clamps to the last column.
    EXPECT_EQ(
        LayoutColumnOrder({"subject", "batchid"}, {{"nosuch", "x", "", 1, 0}, {"batchid", "ID", "", 60, 9}}),
        (std::vector<std::string>{"batchid"}));
}

} // namespace vr::test
