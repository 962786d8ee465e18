/*
 * Checks the batch and mail lookups and updates of the store on a database that the StoreTest
 * fixture provides. The tests add batches and mails of chosen types and folders, then ask what
 * counts as complete, what is left to carry, which disk folder belongs to a batch and what a load
 * fills in. Where a lookup takes a batch id together with its GUID, both must match or nothing is
 * found. The tests of the info text and of an app without a store run without the fixture.
 */
#include "store/mailcore.h"

#include "store/zuncipher.h"
#include "storefixture.h"

namespace vr::test {

class MailCore : public StoreTest {};

// A batch is complete when its mailcount is above zero and exactly that many of its mails lie in
// the finishing folder for its type. Both functions run on each case, so a fully sent batch must
// also fail the download test. Three mails in folder 11 against a mailcount of 2 do not pass,
// because the counts have to be equal.
TEST_F(MailCore, CompletenessNeedsAllMailsInTheDoneFolder) {
    struct Case {
        const char* name;
        int type;
        int mailcount;
        std::vector<int> folders;
        bool sent, downloaded;
    };
    // The case with mailcount 0 and no mails is the subtle one: the counts agree, 0 and 0, yet the
    // batch must not pass as sent.
    const Case cases[] = {
        {"three sent", BatchTypeSend, 3, {11, 11, 11}, true, false},
        {"two sent one trashed", BatchTypeSend, 3, {11, 11, 50}, false, false},
        {"one still queued", BatchTypeSend, 2, {11, 10}, false, false},
        {"mailcount 0 with a sent mail", BatchTypeSend, 0, {11}, false, false},
        {"mailcount 0 without mails", BatchTypeSend, 0, {}, false, false},
        {"more sent than counted", BatchTypeSend, 2, {11, 11, 11}, false, false},
        {"all downloaded", BatchTypeReceive, 2, {31, 31}, false, true},
        {"one still to fetch", BatchTypeReceive, 2, {31, 30}, false, false},
    };
    for (const auto& c : cases) {
        const auto b = AddBatch(c.type, c.mailcount);
        int seq = 0;
        for (int f : c.folders)
            AddMail(b, f, ++seq);
        EXPECT_EQ(BatchAllSent(*db, b), c.sent) << c.name;
        EXPECT_EQ(BatchAllDownloaded(*db, b), c.downloaded) << c.name;
    }
    // An id without a batch row gives false, just like an unfinished batch.
    EXPECT_FALSE(BatchAllSent(*db, 9999));
}

TEST_F(MailCore, MailsLeftToCarry) {
    const auto recv = AddBatch(BatchTypeReceive, 3, 3000);
    const auto first = AddMail(recv, FolderInboxQueue, 1, 1000);
    const auto second = AddMail(recv, FolderInboxQueue, 2, 1000);
    const auto third = AddMail(recv, FolderInboxQueue, 3, 1000);
    const auto send = AddBatch(BatchTypeSend, 2, 7000);
    AddMail(send, FolderSent, 1, 4000);
    const auto queued = AddMail(send, FolderOutboxQueue, 2, 3000);
    // This batch has a queued mail, so the empty result expected below comes from its type and not
    // from a lack of mails.
    const auto odd = AddBatch(77, 1, 10);
    AddMail(odd, FolderOutboxQueue, 1, 10);
    // Reduces the result to pairs of id and bytes, which compare directly with a literal list,
    // order included.
    const auto ids = [](const std::vector<TItemBytes>& left) {
        std::vector<std::pair<std::int64_t, std::int64_t>> v;
        for (const auto& m : left)
            v.emplace_back(m.id, m.bytes);
        return v;
    };
    using TList = std::vector<std::pair<std::int64_t, std::int64_t>>;

    EXPECT_EQ(ids(BatchMailsLeft(*db, recv, BatchGuid(recv))),
              (TList{{first, 1000}, {second, 1000}, {third, 1000}}));
    EXPECT_EQ(BatchMailsNotDownloaded(*db, recv), 3);
    // Moving the third mail on by hand stands for a finished download: the list shrinks from three
    // mails to two and the count from 3 to 2.
    db->ExecuteDirect("update mailmess set folderid = 31 where id = " + std::to_string(third));
    EXPECT_EQ(ids(BatchMailsLeft(*db, recv, BatchGuid(recv))), (TList{{first, 1000}, {second, 1000}}));
    EXPECT_EQ(BatchMailsNotDownloaded(*db, recv), 2);
    // The sent mail of 4000 bytes is left out, so only the queued one with 3000 remains of the
    // batch's 7000.
    EXPECT_EQ(ids(BatchMailsLeft(*db, send, BatchGuid(send))), (TList{{queued, 3000}}));

    // Another type, a wrong GUID or a missing batch have nothing left.
    EXPECT_TRUE(BatchMailsLeft(*db, odd, BatchGuid(odd)).empty());
    EXPECT_TRUE(BatchMailsLeft(*db, send, NewGuid()).empty());
    EXPECT_TRUE(BatchMailsLeft(*db, 9999, "").empty());
    // A missing batch counts as zero mails, so a zero alone does not prove that the batch exists.
    EXPECT_EQ(BatchMailsNotDownloaded(*db, 9999), 0);
}

TEST_F(MailCore, BatchFolder) {
    const std::string guid = NewGuid();
    // The row is inserted directly to fix the id at 12, which makes the expected folder name the
    // literal "12/".
    db->InsertRow("mailbatch",
                  TDbRow().SetInt("id", 12).SetText("batchguid", guid).SetInt("batchtype", BatchTypeSend));
    const auto recv = AddBatch(BatchTypeReceive, 1);
    const auto odd = AddBatch(5, 1);
    std::string path = "keep";
    ASSERT_TRUE(BatchFolder(app, 12, guid, path));
    EXPECT_EQ(path, app.OutboxFolder() + "12/");
    ASSERT_TRUE(BatchFolder(app, recv, BatchGuid(recv), path));
    EXPECT_EQ(path, app.InboxFolder() + std::to_string(recv) + "/");
    // The successful calls have overwritten the path, so the marker is set again to show that a
    // failed call leaves it untouched.
    path = "keep";
    EXPECT_FALSE(BatchFolder(app, 12, NewGuid(), path));
    EXPECT_FALSE(BatchFolder(app, odd, BatchGuid(odd), path));
    EXPECT_EQ(path, "keep");
}

TEST_F(MailCore, UnfinishedReceiveBatchIsTheLatestByBatchTime) {
    std::int64_t id = 0;
    std::string guid;
    EXPECT_FALSE(FindUnfinishedReceiveBatch(*db, id, guid));
    const auto later = AddBatch(BatchTypeReceive, 2, 0, 46000.5);
    AddMail(later, FolderInboxQueue, 1);
    // Added after the first batch but with the earlier time, 45000.0 against 46000.5, so picking
    // by id would give the wrong batch.
    const auto newerIdEarlierTime = AddBatch(BatchTypeReceive, 2, 0, 45000.0);
    AddMail(newerIdEarlierTime, FolderInboxQueue, 1);
    // This one has the latest time of the three, but its only mail is downloaded, so it must be
    // passed over.
    const auto finished = AddBatch(BatchTypeReceive, 1, 0, 47000.0);
    AddMail(finished, FolderDownloaded, 1);
    ASSERT_TRUE(FindUnfinishedReceiveBatch(*db, id, guid));
    EXPECT_EQ(id, later);
    EXPECT_EQ(guid, BatchGuid(later));
}

TEST_F(MailCore, LoadMailWithBatchAttachmentsAndPlainPassword) {
    const auto b = AddBatch(BatchTypeSend, 2, 2000);
    // The password is stored encrypted and must come back plain from the load. The source size of
    // 6000000000 does not fit in 32 bits.
    db->ExecuteDirect("update mailbatch set mactpwd = ?, maccount = 'me@example.org', srcsize = 6000000000 "
                      "where id = " +
                          std::to_string(b),
                      {EncryptPassword("s3cret pässword", app)});
    const auto m1 = AddMail(b, FolderOutboxQueue, 1, 1000);
    const auto m2 = AddMail(b, FolderOutboxQueue, 2, 1000);
    // The uid is the largest unsigned 32-bit value, and the uidvalidity is above the signed 32-bit
    // limit of 2147483647. The address list mixes both line endings, and its final newline must
    // not produce an empty third address.
    db->ExecuteDirect(
        "update mailmess set tolist = ?, uid = 4294967295, uidvalidity = 3000000000 where id = " +
            std::to_string(m2),
        {std::string("a@example.org\r\nb@example.org\n")});
    // Sequence 2 goes in before 1 and is expected first after the load, so the list is not in
    // ascending attachseq. The attachment of the other mail must not appear, which keeps the size
    // at 2.
    AddAttach(m2, 2);
    AddAttach(m2, 1);
    AddAttach(m1, 1);

    TMailMess mail;
    ASSERT_TRUE(mail.Load(app, m2));
    EXPECT_EQ(mail.id, m2);
    EXPECT_EQ(mail.mailseq, 2);
    EXPECT_EQ(mail.folderidpre, 0);
    EXPECT_EQ(mail.tolist, (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_EQ(mail.ToListText(), "a@example.org\nb@example.org");
    EXPECT_EQ(mail.uid, 4294967295u);
    EXPECT_EQ(mail.uidvalidity, 3000000000LL);
    EXPECT_EQ(mail.batch.id, b);
    EXPECT_EQ(mail.batch.mactpwd, "s3cret pässword");
    EXPECT_EQ(mail.batch.srcsize, 6000000000LL);
    ASSERT_EQ(mail.attachments.size(), 2u);
    EXPECT_EQ(mail.attachments[0].attachseq, 2);
    EXPECT_EQ(mail.attachments[1].filesize, 1000);

    TMailMess last;
    ASSERT_TRUE(last.LoadLastOfBatch(app, b, BatchGuid(b)));
    EXPECT_EQ(last.id, m2);
    EXPECT_FALSE(last.LoadLastOfBatch(app, b, NewGuid()));

    // Attachment rows deleted: the load still succeeds, with none.
    db->ExecuteDirect("delete from mailattach");
    TMailMess bare;
    ASSERT_TRUE(bare.Load(app, m2));
    EXPECT_TRUE(bare.attachments.empty());
    EXPECT_FALSE(TMailMess().Load(app, 9999));
    EXPECT_FALSE(TMailBatch().Load(app, 9999));
}

TEST_F(MailCore, BodyAndDoneTimeUpdates) {
    const auto b = AddBatch(BatchTypeReceive, 1);
    EXPECT_TRUE(SetBatchBody(*db, b, "正文"));
    // The change counter is read after the first write. Setting the same body again must leave it
    // as it is, so false can mean either unchanged text or a missing batch.
    const auto changes = db->TotalChanges();
    EXPECT_FALSE(SetBatchBody(*db, b, "正文"));
    EXPECT_EQ(db->TotalChanges(), changes);
    EXPECT_FALSE(SetBatchBody(*db, 9999, "x"));

    EXPECT_TRUE(SetBatchDoneTime(*db, b, 46000.25));
    EXPECT_FALSE(SetBatchDoneTime(*db, 9999, 46000.25));
    TMailBatch batch;
    ASSERT_TRUE(batch.Load(app, b));
    EXPECT_EQ(batch.body, "正文");
    EXPECT_DOUBLE_EQ(batch.donetime, 46000.25);
}

TEST(MailInfo, TheInfoTextCarriesTheMailAndBatchValues) {
    TMailMess sent;
    sent.batchid = 12;
    sent.mailseq = 3;
    sent.prelen = 7;
    sent.attachsize = 460800;
    sent.batch.packtype = PackSevenZipVolumes;
    sent.batch.ziptype = ZipSevenZip;
    sent.batch.mailcount = 5;
    sent.batch.srcsize = 6000000000LL;
    sent.batch.attachsize = 2304000;
    // A separate object is used, so the values compared below can only have come through the text.
    TMailMess read;
    ASSERT_TRUE(read.ParseInfoText(sent.BuildInfoText()));
    EXPECT_EQ(read.batchid, 12);
    EXPECT_EQ(read.mailseq, 3);
    EXPECT_EQ(read.prelen, 7);
    EXPECT_EQ(read.attachsize, 460800);
    EXPECT_EQ(read.batch.packtype, PackSevenZipVolumes);
    EXPECT_EQ(read.batch.mailcount, 5);
    EXPECT_EQ(read.batch.srcsize, 6000000000LL);
    EXPECT_EQ(read.batch.attachsize, 2304000);
    EXPECT_FALSE(TMailMess().ParseInfoText("not base64 at all"));
}

TEST_F(MailCore, MailAlreadyQueuedOnlyInTheInboxFolders) {
    for (int folder : {10, 11, 30, 31, 50}) {
        // Each folder gets a new batch and mail, so an earlier pass cannot make a later GUID look
        // queued.
        const auto m = AddMail(AddBatch(BatchTypeReceive, 1), folder);
        std::string guid;
        GetValueText(*db, "select mailguid from mailmess where id = " + std::to_string(m), guid);
        EXPECT_EQ(MailAlreadyQueued(*db, guid), folder == 30 || folder == 31) << folder;
    }
    EXPECT_FALSE(MailAlreadyQueued(*db, "{00000000-0000-0000-0000-000000000000}"));
}

} // namespace vr::test

namespace vr::test {

// No store has been opened on this app, so each call must report failure, and the output path must
// keep its old value.
TEST(MailCoreWithoutStore, LoadsAndLookupsFail) {
    TVRAPP app;
    std::string path = "keep";
    EXPECT_FALSE(TMailMess().Load(app, 1));
    EXPECT_FALSE(TMailMess().LoadLastOfBatch(app, 1, "{X}"));
    EXPECT_FALSE(TMailBatch().Load(app, 1));
    EXPECT_FALSE(BatchFolder(app, 1, "{X}", path));
    EXPECT_EQ(path, "keep");
}

} // namespace vr::test
