#include <gtest/gtest.h>

#include "base/vr_const.h"

namespace vr {

TEST(VrConst, OptionListsHoldTheirCaptionsAndValues) {
    const auto& o = OptionLists();
    ASSERT_EQ(o.zip.size(), 2u);
    EXPECT_EQ(o.zip[1].caption, "不压缩 ");
    EXPECT_EQ(o.zip[1].value, 3);
    ASSERT_EQ(o.pack.size(), 3u);
    EXPECT_EQ(o.pack[2].caption, "全部文件用一个邮件发送 ");
    // Entries are only ever appended: setting 1000 stores a position in this list.
    ASSERT_EQ(o.volumeSizes.size(), 9u);
    EXPECT_EQ(o.volumeSizes[0].value, 460800);
    EXPECT_EQ(o.volumeSizes[5].value, 5242880);
    EXPECT_EQ(o.volumeSizes[6].caption, "10M");
    EXPECT_EQ(o.volumeSizes[6].value, 10485760);
    EXPECT_EQ(o.volumeSizes[7].value, 20971520);
    EXPECT_EQ(o.volumeSizes[8].caption, "自动");
    EXPECT_EQ(o.volumeSizes[8].value, VolumeSizeAuto);
    ASSERT_EQ(o.help.size(), 22u);
    EXPECT_EQ(o.help[1], "发送:");
    EXPECT_EQ(o.help[10], "接收:");
    EXPECT_EQ(o.help[21], "");
}

TEST(VrConst, StatusLampFollowsTheWord) {
    struct Case {
        const char* word;
        bool known;
        int image;
        TRgb color;
    };
    for (const Case& c :
         {Case{"R", true, 5, ColorGreen}, Case{"EJ", true, 5, ColorGreen}, Case{"IDLE", true, 3, ColorGreen},
          Case{"T", true, 3, ColorRed}, Case{"X", false, 0, {}}}) {
        const auto lamp = StatusLamp(c.word);
        EXPECT_EQ(lamp.known, c.known) << c.word;
        if (c.known) {
            EXPECT_EQ(lamp.imageIndex, c.image) << c.word;
            EXPECT_EQ(lamp.color, c.color) << c.word;
        }
    }
}

} // namespace vr
