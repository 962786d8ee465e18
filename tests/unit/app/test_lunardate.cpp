#include <gtest/gtest.h>

#include "base/lunardate.h"
#include "base/tdatetime.h"

namespace vr {

struct TGregorian {
    int year, month, day;
};

// Lunar new year (正月初一, "一月初一") of several years; 2027 and 2030 have their new moon within
// minutes of China's midnight.
TEST(LunarDate, NewYearDays) {
    for (const TGregorian& d :
         {TGregorian{2019, 2, 5}, TGregorian{2020, 1, 25}, TGregorian{2021, 2, 12}, TGregorian{2022, 2, 1},
          TGregorian{2023, 1, 22}, TGregorian{2024, 2, 10}, TGregorian{2025, 1, 29}, TGregorian{2026, 2, 17},
          TGregorian{2027, 2, 6}, TGregorian{2030, 2, 3}}) {
        const auto l = LunarDate(d.year, d.month, d.day);
        ASSERT_TRUE(l) << d.year;
        EXPECT_EQ(l->month, 1) << d.year;
        EXPECT_FALSE(l->leap) << d.year;
        EXPECT_EQ(l->day, 1) << d.year;
        // The day before is the last day of the twelfth month.
        const TDateParts before =
            DecodeDateTime(static_cast<TDateTime>(DaysSinceEpoch(d.year, d.month, d.day) - 1));
        const auto eve = LunarDate(before.year, before.month, before.day);
        ASSERT_TRUE(eve);
        EXPECT_EQ(eve->month, 12) << d.year;
        EXPECT_GE(eve->day, 29) << d.year;
    }
}

// Leap months: the first day of each, the last day of the month before and the first of the next.
TEST(LunarDate, LeapMonths) {
    struct Case {
        TGregorian date;
        int month;
        bool leap;
        int day;
    };
    const Case cases[] = {
        {{2020, 5, 22}, 4, false, 30}, {{2020, 5, 23}, 4, true, 1}, {{2020, 6, 21}, 5, false, 1},
        {{2023, 3, 21}, 2, false, 30}, {{2023, 3, 22}, 2, true, 1}, {{2023, 4, 20}, 3, false, 1},
        {{2025, 7, 24}, 6, false, 30}, {{2025, 7, 25}, 6, true, 1}, {{2025, 8, 23}, 7, false, 1},
    };
    for (const Case& c : cases) {
        const auto l = LunarDate(c.date.year, c.date.month, c.date.day);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->month, c.month) << c.date.year << "-" << c.date.month << "-" << c.date.day;
        EXPECT_EQ(l->leap, c.leap) << c.date.year << "-" << c.date.month << "-" << c.date.day;
        EXPECT_EQ(l->day, c.day) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    }
}

// The days of the 24 terms of 2025 and 2026 in China's time, index 22 (小寒) first as each year begins.
TEST(SolarTermOf, TermsOf2025And2026) {
    struct Year {
        int year;
        TGregorian days[24]; // by index 0 立春 ... 23 大寒
    };
    const Year years[] = {
        {2025, {{2025, 2, 3},  {2025, 2, 18},  {2025, 3, 5},  {2025, 3, 20},  {2025, 4, 4},  {2025, 4, 20},
                {2025, 5, 5},  {2025, 5, 21},  {2025, 6, 5},  {2025, 6, 21},  {2025, 7, 7},  {2025, 7, 22},
                {2025, 8, 7},  {2025, 8, 23},  {2025, 9, 7},  {2025, 9, 23},  {2025, 10, 8}, {2025, 10, 23},
                {2025, 11, 7}, {2025, 11, 22}, {2025, 12, 7}, {2025, 12, 21}, {2025, 1, 5},  {2025, 1, 20}}},
        {2026, {{2026, 2, 4},  {2026, 2, 18},  {2026, 3, 5},  {2026, 3, 20},  {2026, 4, 5},  {2026, 4, 20},
                {2026, 5, 5},  {2026, 5, 21},  {2026, 6, 5},  {2026, 6, 21},  {2026, 7, 7},  {2026, 7, 23},
                {2026, 8, 7},  {2026, 8, 23},  {2026, 9, 7},  {2026, 9, 23},  {2026, 10, 8}, {2026, 10, 23},
                {2026, 11, 7}, {2026, 11, 22}, {2026, 12, 7}, {2026, 12, 22}, {2026, 1, 5},  {2026, 1, 20}}},
    };
    for (const Year& y : years) {
        for (int i = 0; i < 24; ++i) {
            const TGregorian& d = y.days[i];
            EXPECT_EQ(SolarTermOf(d.year, d.month, d.day), i)
                << SolarTermNames[static_cast<size_t>(i)] << " " << d.year << "-" << d.month << "-" << d.day;
        }
        // No other day of the year carries a term.
        int count = 0;
        for (int m = 1; m <= 12; ++m)
            for (int day = 1; day <= 31; ++day)
                count += SolarTermOf(y.year, m, day) >= 0;
        EXPECT_EQ(count, 24) << y.year;
    }
}

TEST(LunarStatusText, NamesMonthLeapDayAndTerm) {
    EXPECT_EQ(LunarStatusText(2025, 1, 29), "一月初一");
    EXPECT_EQ(LunarStatusText(2025, 7, 25), "六月闰初一");
    EXPECT_EQ(LunarStatusText(2025, 12, 21), "十一月初二 冬至");
    EXPECT_EQ(LunarStatusText(2025, 2, 3), "一月初六 立春");
    EXPECT_EQ(LunarStatusText(2025, 2, 30), "");
    EXPECT_EQ(SolarTermOf(2025, 13, 1), -1);
}

} // namespace vr
