#include <gtest/gtest.h>

#include "base/tdatetime.h"
#include "mail/mailinfo.h"
#include "mail/mimecoding.h"

namespace vr {

TEST(MailInfo, SubjectPrefix) {
    EXPECT_EQ(MakeSubjectPrefix(2, 5), "[2/5] ");
    EXPECT_EQ(MakeSubjectPrefix(1, 3).size(), 6u);
    EXPECT_EQ(MakeSubjectPrefix(9, 12).size(), 7u);
    EXPECT_EQ(MakeSubjectPrefix(10, 12).size(), 8u);
}

TEST(MailInfo, MailInfoTextHasNineLinesInOrder) {
    TMailInfo mail{17, 1, 1, 5, 2, 6, 1048576, 9876543210LL, 5242880LL};
    std::string text = BuildInfoText(mail);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(
        DecodeBase64(text),
        "BI=17\r\nPT=1\r\nZM=1\r\nMC=5\r\nMS=2\r\nPL=6\r\nMZ=1048576\r\nBSZ=9876543210\r\nBZ=5242880\r\n");
    TMailInfo back;
    ASSERT_TRUE(ParseInfoText(text, back));
    EXPECT_EQ(back.BatchId, 17);
    EXPECT_EQ(back.PackType, 1);
    EXPECT_EQ(back.ZipType, 1);
    EXPECT_EQ(back.MailCount, 5);
    EXPECT_EQ(back.MailSeq, 2);
    EXPECT_EQ(back.PreLen, 6);
    EXPECT_EQ(back.MailAttachSize, 1048576);
    EXPECT_EQ(back.BatchSrcSize, 9876543210LL);
    EXPECT_EQ(back.BatchAttachSize, 5242880LL);
}

TEST(MailInfo, AttachmentInfoText) {
    EXPECT_EQ(DecodeBase64(BuildAttachmentInfoText(TAttachInfo{3, 1234, 1515870810}, 2)),
              "ZM=3\r\nAS=2\r\nAZ=1234\r\nAA=1515870810\r\n");
}

TEST(MailInfo, AttachmentInfoTextReadsBack) {
    TAttachInfo info;
    int position = 0;
    ASSERT_TRUE(ParseAttachmentInfoText(BuildAttachmentInfoText({3, 12345, 0x52643C84}, 2), info, position));
    EXPECT_EQ(info.ZipType, 3);
    EXPECT_EQ(position, 2);
    EXPECT_EQ(info.FileSize, 12345);
    EXPECT_EQ(info.FileAge, 0x52643C84);
    EXPECT_FALSE(ParseAttachmentInfoText(EncodeBase64("ZM=3\r\nAS=1\r\nAZ=x\r\nAA=1\r\n"), info, position));
    EXPECT_FALSE(info.FileTime);

    // A date the packed stamp cannot hold travels beside it, as one more line after AA; readers that
    // look for AA alone still find it.
    const TAttachInfo outside{3, 1, PackedFileDate(-302486400), -302486400}; // 1960-05-31 local or so
    const std::string text = DecodeBase64(BuildAttachmentInfoText(outside, 1));
    EXPECT_EQ(text,
              "ZM=3\r\nAS=1\r\nAZ=1\r\nAA=" + std::to_string(outside.FileAge) + "\r\nAT=-302486400\r\n");
    ASSERT_TRUE(ParseAttachmentInfoText(EncodeBase64(text), info, position));
    EXPECT_EQ(info, outside);
    ASSERT_TRUE(
        ParseAttachmentInfoText(EncodeBase64("ZM=3\r\nAS=1\r\nAZ=1\r\nAA=2\r\nAT=soon\r\n"), info, position));
    EXPECT_FALSE(info.FileTime);
}

TEST(MailInfo, ParseInfoTextRules) {
    struct Case {
        std::string text;
        bool ok;
        std::int32_t batchId, mailSeq;
        std::int64_t srcSize;
    };
    const std::string head = "BI=4\r\nPT=1\r\nZM=1\r\nMC=3\r\n";
    for (const Case& c : {
             Case{head + "MS=2\r\nPL=6\r\nMZ=10\r\nBZ=30\r\n", true, 4, 2, 0}, // BSZ missing
             Case{head + "MS=2\r\nPL=6\r\nMZ=10\r\nBSZ=x\r\nBZ=30\r\n", true, 4, 2, 0},
             Case{"BZ=30\nMZ=10\nPL=6\nMS=2\nMC=3\nZM=1\nPT=1\nBI=4\nBSZ=99\n", true, 4, 2, 99}, // any order
             Case{head + "MS=two\r\nPL=6\r\nMZ=10\r\nBZ=30\r\n", false, 4, 0, -1},               // BI stays
             Case{head + "MS=2\r\nPL=6\r\nMZ=10\r\n", false, 4, 2, -1},                          // BZ missing
             Case{head + "MS=2\r\nPL=6\r\nMZ=3000000000\r\nBZ=30\r\n", false, 4, 2, -1}, // past 32 bits
             Case{"garbage", false, 0, 0, -1},
             Case{"", false, 0, 0, -1},
         }) {
        TMailInfo mail;
        mail.BatchSrcSize = -1;
        EXPECT_EQ(ParseInfoText(EncodeBase64(c.text), mail), c.ok) << c.text;
        EXPECT_EQ(mail.BatchId, c.batchId) << c.text;
        EXPECT_EQ(mail.MailSeq, c.mailSeq) << c.text;
        if (c.ok) {
            EXPECT_EQ(mail.BatchSrcSize, c.srcSize) << c.text;
        }
    }
    // The key must match whole: "BSZ" is not "BZ".
    TMailInfo mail;
    EXPECT_FALSE(ParseInfoText(EncodeBase64(head + "MS=2\r\nPL=6\r\nMZ=10\r\nBSZ=5\r\n"), mail));
}

// The exact file time: one text form in UTC, read back to the nanosecond, and nothing else taken.
TEST(MailInfo, FileStampText) {
    const std::vector<std::pair<TFileStamp, std::string>> cases = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{-1, 500000000}, "1969-12-31T23:59:59.5Z"},
        {{1614834367, 123456789}, "2021-03-04T05:06:07.123456789Z"},
        {{1766061296, 1}, "2025-12-18T12:34:56.000000001Z"},
        {{-62135596800, 0}, "0001-01-01T00:00:00Z"},
        {{253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
        {{253402300800, 0}, ""}, // year 10000
        {{-62135596801, 0}, ""}, // year 0
        {{0, 1000000000}, ""},
    };
    for (const auto& [stamp, text] : cases) {
        EXPECT_EQ(FormatFileStamp(stamp), text) << stamp.Seconds;
        TFileStamp back;
        if (!text.empty()) {
            EXPECT_TRUE(ParseFileStamp(text, back)) << text;
            EXPECT_EQ(back, stamp) << text;
        }
    }
    TFileStamp read;
    EXPECT_TRUE(ParseFileStamp("2021-03-04T05:06:07.1Z", read));
    EXPECT_EQ(read, (TFileStamp{1614834367, 100000000}));
    for (const char* bad :
         {"2021-02-29T00:00:00Z", "2021-03-04T24:00:00Z", "2021-03-04T05:60:00Z", "2021-03-04T05:06:60Z",
          "2021-03-04T05:06:07", "2021-03-04t05:06:07Z", "2021-03-04T05:06:07.Z",
          "2021-03-04T05:06:07.1234567890Z", "2021-03-04T05:06:07+00:00", "0000-01-01T00:00:00Z",
          "2021-3-04T05:06:07Z", " 2021-03-04T05:06:07Z", "2021-03-04T05:06:07.-1Z", ""})
        EXPECT_FALSE(ParseFileStamp(bad, read)) << bad;
}

} // namespace vr
