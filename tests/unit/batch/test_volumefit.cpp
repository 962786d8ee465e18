// Volume sizes against the server's SIZE limit.
#include <gtest/gtest.h>

#include "base/vr_const.h"
#include "batch/maillayout.h"
#include "batch/newbatch.h"
#include "batch/volumefit.h"
#include "testsupport.h"

namespace vr {

namespace {

TNewBatchInput Input(std::int64_t volumeSize, int packMode = PackSevenZipVolumes) {
    TNewBatchInput in;
    in.recipientText = "收件人 <user2@vostrel.test>";
    in.subject = std::string(70 * 3, 'x');
    // The longest body the window takes, in characters that quoted-printable grows most.
    for (int i = 0; i < 8000; ++i)
        in.body += "文";
    in.userName = "user1";
    in.domain = "@vostrel.test";
    in.packMode = packMode;
    in.volumeSize = volumeSize;
    return in;
}

// Bytes of the composed mail as the DATA phase carries it.
std::int64_t ComposedBytes(const TNewBatchInput& in, const std::filesystem::path& volume) {
    TProgramMail mail;
    mail.Sender = in.userName + in.domain;
    mail.Recipients = {in.recipientText};
    mail.Subject = "[12/99] " + in.subject;
    TextToLines(in.body, mail.BodyLines);
    mail.BatchGuid = mail.MailGuid = "{00000000-0000-0000-0000-000000000000}";
    mail.Info = {2147483647, 1, 1, 99, 12, 8, 2147483647, 9000000000000, 9000000000000};
    mail.Attachments.push_back({volume.string(), mail.MailGuid, {1, 2147483647, 1234567}});
    TMimeMessage message;
    BuildProgramMail(mail, message);
    std::int64_t n = 0;
    for (const auto& line : message.Lines)
        n += static_cast<std::int64_t>(line.size()) + 2;
    return n;
}

} // namespace

TEST(VolumeFit, AutoChoosesTheLargestVolumeUnderTheLimitAndTheAttachmentCeiling) {
    const std::int64_t overhead = MailOverheadBytes(Input(VolumeSizeAuto));
    struct Case {
        std::int64_t limit;
        std::int64_t expected; // -1: under the limit, computed below
    } cases[] = {
        {0, FallbackVolumeSize},        // no SIZE announced
        {35882577, AttachmentCeiling},  // Gmail: the attachment ceiling comes first
        {3000000, -1},                  // a small server
        {104857600, AttachmentCeiling}, // Postfix's usual limit
        {SmallestAutoVolume, 0},        // nothing useful fits
    };
    for (const Case& c : cases) {
        const std::int64_t size = AutoVolumeSize(c.limit, overhead);
        if (c.expected >= 0) {
            EXPECT_EQ(size, c.expected) << c.limit;
            continue;
        }
        EXPECT_TRUE(VolumeFits(size, c.limit, overhead)) << c.limit;
        // Just under: one more line of Base64 would not fit.
        EXPECT_FALSE(VolumeFits(size + 54, c.limit, overhead)) << c.limit;
        EXPECT_GT(size, c.limit * 70 / 100) << c.limit;
    }
}

TEST(VolumeFit, TheComposedMailOfAnAutoVolumeStaysUnderTheLimit) {
    test::TTempDir dir;
    const std::int64_t limit = 3000000;
    TNewBatchInput in = Input(VolumeSizeAuto);
    const std::int64_t size = AutoVolumeSize(limit, MailOverheadBytes(in));
    ASSERT_GT(size, 0);
    test::WriteFile(dir / "attach.7z.012", test::RandomBytes(static_cast<std::size_t>(size), 3));
    const std::int64_t composed = ComposedBytes(in, dir / "attach.7z.012");
    // Room is left for what the server adds (its Received line, the envelope).
    EXPECT_LT(composed + 2048, limit);
    EXPECT_GT(composed, limit * 95 / 100);
    EXPECT_EQ(EncodedVolumeBytes(size) + 2 * 74, EncodedVolumeBytes(size + 108)); // two more lines
}

TEST(VolumeFit, TheCheckStepResolvesAutoAndRefusesASizeThatWouldNotFit) {
    struct Case {
        std::int64_t volume;
        int packMode;
        std::int64_t limit;
        bool ok;
        std::int64_t after;
        const char* line; // start of the one log line, "" for none
    } cases[] = {
        {VolumeSizeAuto, PackSevenZipVolumes, 0, true, FallbackVolumeSize, "自动分卷大小:   5242880 Bytes"},
        {VolumeSizeAuto, PackSevenZipVolumes, 40000, false, VolumeSizeAuto,
         "服务器的邮件大小限制太小:   40000"},
        {5242880, PackSevenZipVolumes, 3000000, false, 5242880,
         "分卷大小超过服务器的邮件大小限制:   5242880 Bytes > 3000000 Bytes"},
        {2097152, PackSevenZipVolumes, 3000000, true, 2097152, ""},
        {20971520, PackSevenZipVolumes, 0, true, 20971520, ""},
        {5242880, PackOneMailPerFile, 3000000, true, 5242880, ""},
    };
    for (const Case& c : cases) {
        TNewBatchInput in = Input(c.volume, c.packMode);
        std::vector<std::string> lines;
        EXPECT_EQ(FitVolumeToServer(in, c.limit, lines), c.ok) << c.volume << " " << c.limit;
        EXPECT_EQ(in.volumeSize, c.after) << c.volume << " " << c.limit;
        if (*c.line == 0) {
            EXPECT_TRUE(lines.empty()) << c.volume;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.volume;
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    }
}

} // namespace vr
