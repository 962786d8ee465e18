#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/vr_const.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr {

class DbAccess : public ::testing::Test {
protected:
    test::TTempDir dir;
    std::unique_ptr<TDbConnection> db = test::MakeStore(dir.Path());
};

TEST_F(DbAccess, LookupsWithoutARowOrOnAMissingTableLeaveOutputsAlone) {
    std::string s = "keep";
    std::int32_t i = 7, j = 8;
    std::int64_t k = 9;
    for (const char* sql :
         {" select id from mailbatch ", " select id from nosuchtable ", " select nonsense "}) {
        EXPECT_FALSE(GetValueText(*db, sql, s)) << sql;
        EXPECT_FALSE(GetValueInt(*db, sql, i)) << sql;
        EXPECT_FALSE(GetValueInt2(*db, sql, i, j)) << sql;
        EXPECT_FALSE(GetValueIntText(*db, sql, i, s)) << sql;
        EXPECT_FALSE(GetValueIntInt64(*db, sql, i, k)) << sql;
    }
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 7);
    EXPECT_EQ(j, 8);
    EXPECT_EQ(k, 9);
}

TEST_F(DbAccess, LookupNullAndConversionRules) {
    db->ExecuteDirect(
        "insert into mailbatch (id, mailcount, attachsize, sendto) values (1, NULL, 6000000000, ?)",
        {std::string("a'b")});
    db->ExecuteDirect("insert into mailbatch (id, mailcount, sendto) values (2, 5, 'text')");

    std::int32_t i = 42, j = 43;
    std::int64_t big = 0;
    std::string s;
    // NULL leaves the integer alone but the lookup still succeeds.
    EXPECT_TRUE(GetValueInt(*db, " select mailcount from mailbatch where id = 1 ", i));
    EXPECT_EQ(i, 42);
    // A value that is no 32-bit integer is a conversion error: output unchanged, still true.
    EXPECT_TRUE(GetValueInt(*db, " select sendto from mailbatch where id = 2 ", i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(GetValueInt(*db, " select attachsize from mailbatch where id = 1 ", i));
    EXPECT_EQ(i, 42);
    // The two-integer lookup reads NULL as 0.
    EXPECT_TRUE(GetValueInt2(*db, " select mailcount, id from mailbatch where id = 1 ", i, j));
    EXPECT_EQ(i, 0);
    EXPECT_EQ(j, 1);
    i = 42;
    EXPECT_TRUE(GetValueIntInt64(*db, " select mailcount, attachsize from mailbatch where id = 1 ", i, big));
    EXPECT_EQ(i, 42);
    EXPECT_EQ(big, 6000000000LL);
    EXPECT_TRUE(GetValueIntText(*db, " select mailcount, sendto from mailbatch where sendto = ? ", i, s,
                                {std::string("a'b")}));
    EXPECT_EQ(s, "a'b");
    // A single-column result gives the text lookup its value and nothing more.
    EXPECT_TRUE(GetValueText(*db, " select id from mailbatch order by id desc ", s));
    EXPECT_EQ(s, "2");
}

TEST_F(DbAccess, InsertAndEditBindEveryValue) {
    const std::string hostile = "x'); drop table mailmess; --";
    const auto id = db->InsertRow("mailmess", TDbRow()
                                                  .SetInt("folderid", FolderOutboxQueue)
                                                  .SetText("subject", hostile)
                                                  .SetDateTime("createtime", 46000.5));
    EXPECT_EQ(id, db->LastInsertRowId());
    auto r = db->Select(GetSqlText(1001) + " where id = " + std::to_string(id));
    ASSERT_TRUE(r && r->Size() == 1);
    EXPECT_EQ(r->AsText(0, "subject"), hostile);
    EXPECT_DOUBLE_EQ(r->AsDateTime(0, "createtime"), 46000.5);

    EXPECT_TRUE(db->EditRow("mailmess", id, TDbRow().SetInt("folderid", FolderSent).SetNull("subject")));
    r = db->Select(GetSqlText(1001) + " where id = " + std::to_string(id));
    EXPECT_EQ(r->AsInt(0, "folderid"), FolderSent);
    EXPECT_TRUE(r->IsNull(0, "subject"));
    EXPECT_FALSE(db->EditRow("mailmess", id + 100, TDbRow().SetInt("folderid", 1)));
    EXPECT_THROW(db->InsertRow("mailmess", TDbRow().SetInt("nosuchcolumn", 1)), TDbError);
    EXPECT_THROW(db->InsertRow("mailmess", TDbRow().SetInt("folderid) values (1); --", 1)), TDbError);
}

TEST_F(DbAccess, DateTimeTextIsParsed) {
    db->ExecuteDirect("insert into mailbatch (id, batchtime) values (1, '2009-06-01 12:00:00')");
    auto r = db->Select(GetSqlText(1000));
    const auto p = DecodeDateTime(r->AsDateTime(0, "batchtime"));
    EXPECT_EQ(p.year, 2009);
    EXPECT_EQ(p.month, 6);
    EXPECT_EQ(p.day, 1);
    EXPECT_EQ(p.hour, 12);
}

TEST_F(DbAccess, StatementBuilderNumbers) {
    EXPECT_EQ(GetSqlText(1000), " select * from mailbatch ");
    EXPECT_EQ(GetSqlText(1008), " select * from vrconfig ");
    EXPECT_EQ(GetSqlText(1005), "");
    EXPECT_EQ(GetSqlText(0), "");
    for (int n : {1000, 1001, 1002, 1003, 1004, 1007, 1008})
        EXPECT_TRUE(db->Select(GetSqlText(n) + " where 1=0 ")) << n;
}

TEST_F(DbAccess, SettingsInsertThenEditTheOldestRow) {
    std::int32_t v = -1;
    std::string s = "unset";
    EXPECT_FALSE(GetSettingInt(*db, CfgVolumeSizeIndex, v));
    EXPECT_FALSE(GetSettingText(*db, CfgSaveAttachDir, s));
    EXPECT_EQ(v, -1);
    EXPECT_EQ(s, "unset");

    ASSERT_TRUE(SetSettingInt(*db, CfgVolumeSizeIndex, 3));
    auto r = db->Select(GetSqlText(1008));
    ASSERT_EQ(r->Size(), 1u);
    EXPECT_FALSE(r->IsNull(0, "createtime"));
    EXPECT_TRUE(r->IsNull(0, "updatetime"));

    ASSERT_TRUE(SetSettingInt(*db, CfgVolumeSizeIndex, 4));
    r = db->Select(GetSqlText(1008));
    ASSERT_EQ(r->Size(), 1u);
    EXPECT_FALSE(r->IsNull(0, "updatetime"));
    EXPECT_TRUE(GetSettingInt(*db, CfgVolumeSizeIndex, v));
    EXPECT_EQ(v, 4);

    ASSERT_TRUE(SetSettingText(*db, CfgSaveAttachDir, "/home/u/文件"));
    EXPECT_TRUE(GetSettingText(*db, CfgSaveAttachDir, s));
    EXPECT_EQ(s, "/home/u/文件");
}

TEST_F(DbAccess, SettingNumberInTwoRowsUsesTheEarliest) {
    db->ExecuteDirect("insert into vrconfig (cfgid, cfgstr, createtime) values (1002, 'newer', 40001)");
    db->ExecuteDirect("insert into vrconfig (cfgid, cfgstr, createtime) values (1002, 'older', 40000)");
    std::string s;
    EXPECT_TRUE(GetSettingText(*db, CfgAddFilesDir, s));
    EXPECT_EQ(s, "older");
    ASSERT_TRUE(SetSettingText(*db, CfgAddFilesDir, "edited"));
    auto r = db->Select(" select cfgstr from vrconfig where cfgid = 1002 order by createtime ");
    ASSERT_EQ(r->Size(), 2u);
    EXPECT_EQ(r->AsText(0, "cfgstr"), "edited");
    EXPECT_EQ(r->AsText(1, "cfgstr"), "newer");
}

TEST_F(DbAccess, ThreadsShareTheConnectionWithoutLoss) {
    // Both threads run for two seconds: lookups, inserts and settings writes interleave freely.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<int> failures{0};
    int done[2] = {0, 0};
    auto work = [&](int t) {
        for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i, ++done[t]) {
            try {
                const auto id = db->InsertRow(
                    "mailmess", TDbRow().SetInt("folderid", 10 + t).SetText("subject", std::to_string(i)));
                std::string subject;
                if (!GetValueText(*db, " select subject from mailmess where id = " + std::to_string(id),
                                  subject) ||
                    subject != std::to_string(i))
                    ++failures;
                if (!SetSettingInt(*db, 2000 + t, i))
                    ++failures;
            } catch (const TDbError&) {
                ++failures;
            }
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    std::int32_t n0 = 0, n1 = 0;
    ASSERT_TRUE(GetValueInt2(*db, " select sum(folderid = 10), sum(folderid = 11) from mailmess ", n0, n1));
    EXPECT_EQ(n0, done[0]);
    EXPECT_EQ(n1, done[1]);
    std::int32_t last = 0;
    EXPECT_TRUE(GetSettingInt(*db, 2001, last));
    EXPECT_EQ(last, done[1] - 1);
}

class DbTransaction : public DbAccess {
protected:
    std::int32_t Batches() {
        std::int32_t n = -1;
        GetValueInt(*db, "select count(*) from mailbatch", n);
        return n;
    }
    void Add(const std::string& guid) { db->InsertRow("mailbatch", TDbRow().SetText("batchguid", guid)); }
};

TEST_F(DbTransaction, CommitKeepsAndLeavingUncommittedRollsBack) {
    {
        TDbTransaction t(*db);
        Add("kept");
        EXPECT_TRUE(db->InTransaction());
        t.Commit();
    }
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(Batches(), 1);
    try {
        TDbTransaction t(*db);
        Add("lost 1");
        Add("lost 2");
        throw TDbError("failure half-way");
    } catch (const TDbError&) {
    }
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(Batches(), 1);
    // A second connection (another program on the file) sees the commit only.
    TDbConnection other(db->Path());
    std::int32_t n = -1;
    EXPECT_TRUE(GetValueInt(other, "select count(*) from mailbatch", n));
    EXPECT_EQ(n, 1);
}

TEST_F(DbTransaction, NestedOnesAreSavepointsOfTheOuter) {
    {
        TDbTransaction outer(*db);
        Add("outer");
        {
            TDbTransaction inner(*db);
            Add("inner, rolled back");
        }
        {
            TDbTransaction inner(*db);
            Add("inner, kept");
            inner.Commit();
        }
        EXPECT_TRUE(db->InTransaction());
        outer.Commit();
    }
    auto r = db->Select("select batchguid from mailbatch order by id");
    ASSERT_TRUE(r && r->Size() == 2);
    EXPECT_EQ(r->AsText(0, "batchguid"), "outer");
    EXPECT_EQ(r->AsText(1, "batchguid"), "inner, kept");
    {
        // An inner commit is undone with its outer transaction.
        TDbTransaction outer(*db);
        TDbTransaction inner(*db);
        Add("gone");
        inner.Commit();
    }
    EXPECT_EQ(Batches(), 2);
}

TEST_F(DbTransaction, AnotherThreadNeverSeesTheMiddle) {
    std::atomic<bool> firstWritten{false};
    std::int32_t seen = -1;
    std::thread reader;
    {
        TDbTransaction t(*db);
        Add("one");
        reader = std::thread([&] {
            firstWritten.wait(false);
            GetValueInt(*db, "select count(*) from mailbatch", seen);
        });
        firstWritten = true;
        firstWritten.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Add("two");
        t.Commit();
    }
    reader.join();
    EXPECT_EQ(seen, 2);
}

// Another program holding the file's write lock (the desktop program beside the CLI) makes a
// transaction wait, not fail.
TEST_F(DbTransaction, ABusyStoreIsWaitedFor) {
    TDbConnection other(db->Path());
    auto holder = std::make_unique<TDbTransaction>(other);
    other.InsertRow("mailbatch", TDbRow().SetText("batchguid", "other program"));
    std::string error;
    std::thread writer([&] {
        try {
            TDbTransaction t(*db);
            Add("ours");
            t.Commit();
        } catch (const TDbError& e) {
            error = e.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder->Commit();
    holder.reset();
    writer.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(Batches(), 2);
}

TEST(DbConnection, NeverCreatesAMissingFile) {
    test::TTempDir dir;
    EXPECT_THROW(TDbConnection((dir / "none.db").string()), TDbError);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));
}

} // namespace vr
