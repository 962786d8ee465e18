// Prepared statements of parameterised texts are reused by the connection; reuse must never show
// stale values, survive a schema change, a vacuum, and a closed and reopened connection.
#include "storefixture.h"

namespace vr::test {

namespace {
std::string Value(int i) {
    std::string s = "v";
    s += std::to_string(i);
    return s;
}
} // namespace

class StatementCache : public StoreTest {};

TEST_F(StatementCache, ReusedStatementsGiveFreshResults) {
    for (int i = 1; i <= 100; ++i)
        db->InsertRow("vrconfig", TDbRow().SetInt("cfgid", i).SetText("cfgstr", Value(i)));
    for (int i = 1; i <= 100; ++i) {
        std::string s;
        ASSERT_TRUE(GetValueText(*db, "select cfgstr from vrconfig where cfgid = ?", s, {std::int64_t{i}}));
        EXPECT_EQ(s, Value(i));
    }
    // No row: the reused statement was reset, so nothing of the last row shows.
    std::string s = "keep";
    EXPECT_FALSE(GetValueText(*db, "select cfgstr from vrconfig where cfgid = ?", s, {std::int64_t{999}}));
    EXPECT_EQ(s, "keep");
    // A parameter left unbound by a later call reads as NULL, not as the previous value.
    auto r = db->Select("select ? as a, ? as b", {std::int64_t{1}, std::int64_t{2}});
    ASSERT_TRUE(r);
    r = db->Select("select ? as a, ? as b", {std::int64_t{3}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->AsInt64(0, "a"), 3);
    EXPECT_TRUE(r->IsNull(0, "b"));
}

TEST_F(StatementCache, SchemaChangeVacuumAndReopen) {
    const std::string sql = "select * from vrconfig where cfgid = ?";
    db->InsertRow("vrconfig", TDbRow().SetInt("cfgid", 1).SetText("cfgstr", "one"));
    ASSERT_TRUE(db->Select(sql, {std::int64_t{1}}));

    db->ExecuteDirect("drop table vrconfig");
    EXPECT_FALSE(db->Select(sql, {std::int64_t{1}}));
    db->ExecuteDirect("create table vrconfig (cfgstr text, cfgid integer, extra text)");
    db->ExecuteDirect("insert into vrconfig (cfgid, cfgstr, extra) values (1, 'again', 'x')");
    auto r = db->Select(sql, {std::int64_t{1}});
    ASSERT_TRUE(r) << db->LastError();
    EXPECT_EQ(r->columns.size(), 3u);
    EXPECT_EQ(r->AsText(0, "cfgstr"), "again");

    EXPECT_TRUE(db->Vacuum());
    db->Close();
    EXPECT_TRUE(db->EnsureConnected());
    r = db->Select(sql, {std::int64_t{1}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->AsText(0, "extra"), "x");
}

} // namespace vr::test
