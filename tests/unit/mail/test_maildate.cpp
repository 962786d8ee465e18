#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "mail/maildate.h"

namespace vr {
namespace {

// Runs a test body in a given time zone (POSIX form, no zone files needed) and restores the old one.
class TZone {
public:
    explicit TZone(const char* tz) {
        if (const char* old = std::getenv("TZ"))
            old_ = old, hadOld_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TZone() {
        if (hadOld_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

std::string Show(TDateTime t) {
    return FormatStamp("yyyy-mm-dd hh:nn:ss", t);
}

TEST(MailDate, FormatMailDate) {
    const struct {
        const char* tz;
        TDateTime t;
        const char* out;
    } cases[] = {
        {"CST-8", At(2024, 3, 5, 14, 3, 9), "Tue, 5 Mar 2024 14:03:09 +0800"},
        {"UTC0", At(2024, 3, 5, 14, 3, 9), "Tue, 5 Mar 2024 14:03:09 +0000"},
        {"UTC0", At(2000, 2, 29, 0, 0, 0), "Tue, 29 Feb 2000 00:00:00 +0000"},
        {"UTC0", At(1999, 12, 31, 23, 59, 59), "Fri, 31 Dec 1999 23:59:59 +0000"},
        // Daylight time counts for the time being written.
        {"EST5EDT,M3.2.0,M11.1.0", At(2024, 7, 1, 9, 0, 0), "Mon, 1 Jul 2024 09:00:00 -0400"},
        {"EST5EDT,M3.2.0,M11.1.0", At(2024, 1, 15, 9, 0, 0), "Mon, 15 Jan 2024 09:00:00 -0500"},
        {"NST3:30NDT,M3.2.0,M11.1.0", At(2024, 1, 15, 9, 0, 0), "Mon, 15 Jan 2024 09:00:00 -0330"},
        {"IST-5:30", At(2023, 10, 1, 18, 30, 0), "Sun, 1 Oct 2023 18:30:00 +0530"},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", At(2024, 12, 25, 8, 0, 0), "Wed, 25 Dec 2024 08:00:00 +1300"},
    };
    for (const auto& c : cases) {
        TZone zone(c.tz);
        EXPECT_EQ(FormatMailDate(c.t), c.out) << c.tz;
    }
}

TEST(MailDate, ParseMailDate) {
    TZone zone("UTC0");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Tue, 5 Mar 2024 14:03:09 +0800", "2024-03-05 06:03:09"},
        {"Tue, 05 Mar 2024 14:03:09 -0500", "2024-03-05 19:03:09"},
        {"Mon, 5 Mar 2024 14:03:09 +0800 (CST)", "2024-03-05 06:03:09"},
        {"14:03:09 2024 +0100 Mar 5", "2024-03-05 13:03:09"},
        {"Mar 5 2024 14:03 GMT", "2024-03-05 14:03:00"},
        {"5 march 2024 14:03:09 UTC+08:00", "2024-03-05 06:03:09"},
        {"Tue, 5 Mar 2024 14:03:09", "2024-03-05 14:03:09"},
        {"Tue, 5 Mar 2024 14:03:09 -0000", "2024-03-05 14:03:09"},
        {"Mon, 7 Nov 22 08:00:00 EST", "2022-11-07 13:00:00"},
        {"Fri, 01 Jan 2021 00:30:00 NZDT", "2020-12-31 11:30:00"},
        {"Wed, 30 Jun 99 12:00:00 PDT", "1999-06-30 19:00:00"},
        {"1 Jan 120 00:00:00 +0000", "2020-01-01 00:00:00"},
        {"Thu, 1 Jan 1970 00:00:00 +0100", "1969-12-31 23:00:00"},
        {"31 Feb 2023 10:00 +0000", "2023-02-28 10:00:00"},
        {"31 Feb 2024 10:00 +0000", "2024-02-29 10:00:00"},
        {"31 Apr 2024", "2024-04-30 00:00:00"},
        {"Aug 2024", "2024-08-01 00:00:00"},
        {"Tuesday, 05-Mar-24 14:03:09 GMT", "2024-03-05 14:03:09"},
        {"Tue Mar  5 14:03:09 2024", "2024-03-05 14:03:09"},
        {"Tue,5 Mar 2024 14:03:09 +0800", "2024-03-05 06:03:09"},
        {"", "1980-01-01 00:00:00"},
        {"not a date at all", "1980-01-01 00:00:00"},
        {"99:99:99 +9999", "1980-01-01 00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Show(ParseMailDate(c.in)), c.out) << c.in;
}

TEST(MailDate, ShiftsToLocalTime) {
    TZone zone("CST-8");
    EXPECT_EQ(Show(ParseMailDate("Tue, 5 Mar 2024 06:03:09 +0000")), "2024-03-05 14:03:09");
    EXPECT_EQ(Show(ParseMailDate("Tue, 5 Mar 2024 06:03:09 -0000")), "2024-03-05 14:03:09");
    EXPECT_EQ(Show(ParseMailDate("Tue, 5 Mar 2024 06:03:09")), "2024-03-05 06:03:09");
}

// Seconds since 1970 as Python's email.utils.parsedate_to_datetime reads the same texts.
TEST(MailDate, AgreesWithPythonsReading) {
    TZone zone("UTC0");
    const struct {
        const char* in;
        long long unix;
    } cases[] = {
        {"Tue, 5 Mar 2024 14:03:09 +0800", 1709618589},
        {"Tue, 05 Mar 2024 14:03:09 -0500", 1709665389},
        {"5 Mar 2024 14:03 GMT", 1709647380},
        {"Sat, 29 Feb 2020 23:59:59 +1345", 1582971299},
        {"Thu, 1 Jan 1970 00:00:00 +0100", -3600},
        {"Mon, 7 Nov 22 08:00:00 EST", 1667826000},
        {"Fri, 01 Jan 2021 00:30:00 +1300", 1609414200},
        {"Wed, 30 Jun 1999 12:00:00 PDT", 930769200},
        {"31 Dec 2099 23:59:59 -0930", 4102478999},
        {"Sun, 10 Mar 2024 02:30:00 -0330", 1710050400},
        {"Tue, 05 Mar 2024 06:03:09 -0000", 1709618589},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<long long>(ToUnixTime(ParseMailDate(c.in))), c.unix) << c.in;
}

TEST(MailDate, FormatThenParseIsTheSameTime) {
    for (const char* tz : {"UTC0", "CST-8", "EST5EDT,M3.2.0,M11.1.0", "NST3:30NDT,M3.2.0,M11.1.0"}) {
        TZone zone(tz);
        for (TDateTime t : {At(2024, 3, 5, 14, 3, 9), At(2024, 7, 4, 0, 0, 1), At(1999, 12, 31, 23, 59, 59),
                            At(2038, 1, 19, 3, 14, 8)})
            EXPECT_EQ(Show(ParseMailDate(FormatMailDate(t))), Show(t)) << tz << " " << FormatMailDate(t);
    }
}

TEST(DisplayFormats, FormatCount) {
    const struct {
        std::int64_t value;
        const char* sep;
        const char* out;
    } cases[] = {
        {0, ",", "0"},
        {999, ",", "999"},
        {1000, ",", "1,000"},
        {1234567, ",", "1,234,567"},
        {-1234, ",", "-1,234"},
        {-999, ",", "-999"},
        {5368709120LL, ".", "5.368.709.120"},
        {1234567, "\xE2\x80\xAF",
         "1\xE2\x80\xAF"
         "234\xE2\x80\xAF"
         "567"},
        {INT64_MAX, ",", "9,223,372,036,854,775,807"},
        {INT64_MIN, ",", "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatCount(c.value, c.sep), c.out) << c.value;
    EXPECT_FALSE(UserThousandsSeparator().empty());
    EXPECT_EQ(FormatCount(1234567),
              "1" + UserThousandsSeparator() + "234" + UserThousandsSeparator() + "567");
}

TEST(DisplayFormats, FormatStamp) {
    TDateParts p{2024, 3, 5, 4, 3, 9, 7};
    const TDateTime t = EncodeDateTime(p);
    const struct {
        const char* pattern;
        const char* out;
    } cases[] = {
        {"yyyy-mm-dd hh:nn:ss", "2024-03-05 04:03:09"},
        {"mm-dd hh:nn:ss", "03-05 04:03:09"},
        {"yy/mm/dd hh:nn", "24/03/05 04:03"},
        {"yy-mm-dd hh:nn", "24-03-05 04:03"},
        {"m/d h:n:s", "3/5 4:3:9"},
        {"hh:nn:ss.zzz", "04:03:09.007"},
        {"'day' dd \"of\" mm", "day 05 of 03"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatStamp(c.pattern, t), c.out) << c.pattern;
}

TEST(DisplayFormats, ShortAndNowStamps) {
    const TDateParts now = DecodeDateTime(Now());
    const TDateTime thisYear = At(now.year, 1, 2, 3, 4, 5);
    const TDateTime lastYear = At(now.year - 1, 12, 31, 23, 59, 0);
    EXPECT_EQ(FormatShortStamp(thisYear), "01-02 03:04");
    char expected[32];
    std::snprintf(expected, sizeof expected, "%02d-12-31 23:59", (now.year - 1) % 100);
    EXPECT_EQ(FormatShortStamp(lastYear), expected);
    const std::string clock = FormatNowStamp("yyyy-mm-dd hh:nn:ss");
    EXPECT_TRUE(std::regex_match(clock, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << clock;
    EXPECT_EQ(clock.substr(0, 4), std::to_string(now.year));
    EXPECT_TRUE(
        std::regex_match(FormatNowStamp("mm-dd hh:nn:ss"), std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d)")));
}

} // namespace
} // namespace vr
