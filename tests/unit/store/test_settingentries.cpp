/*
 * Checks named entries that share one settings text, one "name=value" line each, through the entry
 * functions and by reading the raw text.
 */
#include <gtest/gtest.h>

#include "store/dbaccess.h"
#include "store/settingentries.h"
#include "storefixture.h"

namespace vr {

namespace {
constexpr int Number = 1052;
}

class SettingEntries : public test::StoreTest {};

TEST_F(SettingEntries, EntriesAreSetReplacedAndReadByNameWithoutTouchingTheOthers) {
    EXPECT_EQ(GetSettingEntry(*db, Number, "inbox"), std::nullopt);
    ASSERT_TRUE(SetSettingEntry(*db, Number, "inbox", "subject:300,basizem:60"));
    ASSERT_TRUE(SetSettingEntry(*db, Number, "inbox.down", "a=b"));
    ASSERT_TRUE(SetSettingEntry(*db, Number, "inbox", "subject:250"));
    // Replacing an entry drops its old line and appends the new one, so inbox ends up after
    // inbox.down in the text below.
    EXPECT_EQ(GetSettingEntry(*db, Number, "inbox"), "subject:250");
    // Only the first equals sign separates name from value.
    EXPECT_EQ(GetSettingEntry(*db, Number, "inbox.down"), "a=b");
    EXPECT_EQ(GetSettingEntry(*db, Number, "inbo"), std::nullopt);
    ASSERT_TRUE(SetSettingEntry(*db, Number, "empty", ""));
    // An empty value is still an entry, unlike a missing name.
    EXPECT_EQ(GetSettingEntry(*db, Number, "empty"), "");
    std::string text;
    ASSERT_TRUE(GetSettingText(*db, Number, text));
    EXPECT_EQ(text, "inbox.down=a=b\ninbox=subject:250\nempty=\n");
}

TEST_F(SettingEntries, NamesAndValuesThatWouldBreakTheLinesAreRefused) {
    for (const auto& [name, value] : {std::pair{"", "v"}, {"a=b", "v"}, {"a\nb", "v"}, {"a", "x\ny"}})
        EXPECT_FALSE(SetSettingEntry(*db, Number, name, value)) << name;
    std::string text;
    // Refused entries must not even create the settings row.
    EXPECT_FALSE(GetSettingText(*db, Number, text));
}

} // namespace vr
