#include <filesystem>
#include <thread>

#include "store/foldermoves.h"
#include "storefixture.h"

namespace vr::test {

namespace fs = std::filesystem;

class FolderMoves : public StoreTest {};

TEST_F(FolderMoves, TrashRemembersEachMailsFolderAndTrashingTwiceChangesNothing) {
    const auto b = AddBatch(BatchTypeSend, 3);
    const auto sent = AddMail(b, FolderSent, 1);
    const auto queued = AddMail(b, FolderOutboxQueue, 2);
    const auto other = AddMail(AddBatch(BatchTypeSend, 1), FolderOutboxQueue, 1);

    app.MoveBatchToFolder(static_cast<std::int32_t>(b), FolderTrash);
    EXPECT_EQ(Folders(sent), std::make_pair(FolderTrash, FolderSent));
    EXPECT_EQ(Folders(queued), std::make_pair(FolderTrash, FolderOutboxQueue));
    EXPECT_EQ(Folders(other), std::make_pair(FolderOutboxQueue, -1));
    EXPECT_EQ(refreshes, 1);

    const auto changes = db->TotalChanges();
    app.MoveBatchToFolder(static_cast<std::int32_t>(b), FolderTrash);
    EXPECT_EQ(db->TotalChanges(), changes);
    EXPECT_EQ(Folders(sent), std::make_pair(FolderTrash, FolderSent));
    EXPECT_EQ(Folders(queued), std::make_pair(FolderTrash, FolderOutboxQueue));
    EXPECT_EQ(refreshes, 2);
}

TEST_F(FolderMoves, RestoreCases) {
    // A batch that was never trashed stays where it is.
    const auto never = AddBatch(BatchTypeSend, 1);
    const auto neverMail = AddMail(never, FolderSent);
    app.RestoreBatch(static_cast<std::int32_t>(never));
    EXPECT_EQ(Folders(neverMail), std::make_pair(FolderSent, -1));

    // Partly sent, then trashed: sent mails go back to 11, queued ones to 10.
    const auto b = AddBatch(BatchTypeSend, 2);
    const auto sent = AddMail(b, FolderSent, 1);
    const auto queued = AddMail(b, FolderOutboxQueue, 2);
    app.MoveBatchToFolder(static_cast<std::int32_t>(b), FolderTrash);
    app.RestoreBatch(static_cast<std::int32_t>(b));
    EXPECT_EQ(Folders(sent).first, FolderSent);
    EXPECT_EQ(Folders(queued).first, FolderOutboxQueue);

    // The queued mail is sent after the restore; restoring again must not put it back into the queue.
    db->ExecuteDirect("update mailmess set folderid = 11 where id = " + std::to_string(queued));
    app.RestoreBatch(static_cast<std::int32_t>(b));
    EXPECT_EQ(Folders(queued), std::make_pair(FolderSent, FolderOutboxQueue));
    EXPECT_EQ(refreshes, 4);
}

TEST_F(FolderMoves, PurgeOfAPartlyTrashedBatchKeepsTheRestAndItsFolders) {
    const auto b = AddBatch(BatchTypeReceive, 2);
    const auto trashed = AddMail(b, FolderTrash, 1);
    const auto kept = AddMail(b, FolderDownloaded, 2);
    AddAttach(trashed, 1);
    AddAttach(trashed, 2);
    AddAttach(kept, 1);
    const fs::path inbox = fs::path(app.InboxFolder()) / std::to_string(b);
    WriteFile(inbox / "1.eml", "x");

    app.PurgeBatch(b);
    EXPECT_EQ(Count("mailmess", "id = " + std::to_string(trashed)), 0);
    EXPECT_EQ(Count("mailattach", "mailid = " + std::to_string(trashed)), 0);
    EXPECT_EQ(Count("mailattach", "mailid = " + std::to_string(kept)), 1);
    EXPECT_EQ(Count("mailmess", "id = " + std::to_string(kept)), 1);
    EXPECT_EQ(Count("mailbatch", "id = " + std::to_string(b)), 1);
    EXPECT_TRUE(fs::exists(inbox / "1.eml"));
    EXPECT_EQ(refreshes, 1);
}

TEST_F(FolderMoves, PurgeOfAWhollyTrashedBatchRemovesRowAndWorkingFolders) {
    for (bool foldersExist : {true, false}) {
        const auto b = AddBatch(BatchTypeSend, 2);
        const auto other = AddMail(AddBatch(BatchTypeSend, 1), FolderTrash);
        AddAttach(AddMail(b, FolderOutboxQueue, 1));
        AddMail(b, FolderSent, 2);
        const fs::path outbox = fs::path(app.OutboxFolder()) / std::to_string(b);
        const fs::path inbox = fs::path(app.InboxFolder()) / std::to_string(b);
        if (foldersExist) {
            WriteFile(outbox / "attach.7z.001", "volume");
            WriteFile(outbox / "sub" / "deep.txt", "deep");
            WriteFile(inbox / "x.eml", "mail");
        }
        app.MoveBatchToFolder(static_cast<std::int32_t>(b), FolderTrash);
        EXPECT_NO_THROW(app.PurgeBatch(b)) << foldersExist;
        EXPECT_EQ(Count("mailbatch", "id = " + std::to_string(b)), 0);
        EXPECT_EQ(Count("mailmess", "batchid = " + std::to_string(b)), 0);
        EXPECT_EQ(Count("mailattach", "1=1"), 0);
        EXPECT_FALSE(fs::exists(outbox));
        EXPECT_FALSE(fs::exists(inbox));
        // Other batches in the trash are not touched.
        EXPECT_EQ(Folders(other).first, FolderTrash);
        EXPECT_TRUE(fs::exists(app.OutboxFolder()) || !foldersExist);
    }
}

TEST_F(FolderMoves, AStoreErrorRaisesAndStopsTheRemainingSteps) {
    const auto b = AddBatch(BatchTypeSend, 1);
    AddMail(b, FolderTrash);
    db->ExecuteDirect("drop table mailattach");
    EXPECT_THROW(app.PurgeBatch(b), TDbError);
    EXPECT_EQ(Count("mailmess", "1=1"), 1);
    EXPECT_EQ(refreshes, 0);
}

// A statement that fails after earlier ones succeeded (here a trigger refuses it) leaves the batch as
// it was: no mail remembers a folder it never left, no attachment row of a kept mail is gone.
TEST_F(FolderMoves, AFailureHalfWayLeavesNothingHalfDone) {
    const auto b = AddBatch(BatchTypeSend, 2);
    const auto first = AddMail(b, FolderSent, 1);
    AddAttach(first);
    const auto second = AddMail(b, FolderOutboxQueue, 2);
    db->ExecuteDirect("create trigger refuse before update of folderid on mailmess "
                      "begin select raise(abort, 'refused'); end");
    EXPECT_THROW(app.MoveBatchToFolder(static_cast<std::int32_t>(b), FolderTrash), TDbError);
    EXPECT_EQ(Folders(first), std::make_pair(FolderSent, -1));
    EXPECT_EQ(Folders(second), std::make_pair(FolderOutboxQueue, -1));
    db->ExecuteDirect("drop trigger refuse");

    app.MoveBatchToFolder(static_cast<std::int32_t>(b), FolderTrash);
    db->ExecuteDirect("create trigger refuse before delete on mailmess "
                      "begin select raise(abort, 'refused'); end");
    EXPECT_THROW(app.PurgeBatch(b), TDbError);
    EXPECT_EQ(Count("mailattach"), 1);
    EXPECT_EQ(Count("mailmess", "folderid = 50"), 2);
    EXPECT_FALSE(db->InTransaction());
}

// A worker may purge (a failed preparation does): the views are still reloaded on the user-interface
// thread, after the store is free again.
TEST_F(FolderMoves, AWorkersPurgeRefreshesTheViewsOnTheUserInterfaceThread) {
    const auto b = AddBatch(BatchTypeSend, 1);
    AddMail(b, FolderTrash);
    const auto ui = std::this_thread::get_id();
    std::thread::id refreshedOn;
    bool storeFree = false;
    app.onRefreshViews = [&] {
        refreshedOn = std::this_thread::get_id();
        storeFree = !db->InTransaction();
    };
    std::thread worker([&] { PurgeBatch(app, b); });
    worker.join();
    EXPECT_EQ(refreshedOn, std::thread::id());
    auto& loop = dynamic_cast<TLoopDispatcher&>(app.Dispatcher());
    EXPECT_EQ(loop.RunPending(), 1);
    EXPECT_EQ(refreshedOn, ui);
    EXPECT_TRUE(storeFree);
    EXPECT_EQ(Count("mailbatch"), 0);
}

} // namespace vr::test
