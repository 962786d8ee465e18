#include <gtest/gtest.h>

#include "batch/maillayout.h"
#include "receive/cutdownload.h"
#include "testsupport.h"

namespace vr {

// The kept bytes come back only as the start of a mail of the given size, and a mail put together
// from pieces passes only when each attachment's bytes have the hash its header names.
TEST(CutDownload, KeepsTheStartOfOneMailAndChecksTheWholeOne) {
    test::TTempDir dir;
    TCutDownload cut(dir.Path(), 1700000000, 42);
    EXPECT_EQ(cut.Path().filename(), "cut-1700000000-42.part");
    EXPECT_EQ(cut.Load(100), "");
    ASSERT_TRUE(cut.Save("first bytes"));
    EXPECT_EQ(cut.Load(100), "first bytes");
    ASSERT_TRUE(cut.Save("first bytes and more"));
    EXPECT_EQ(cut.Load(100), "first bytes and more");
    EXPECT_EQ(TCutDownload(dir.Path(), 1700000000, 43).Load(100), ""); // another mail's
    EXPECT_EQ(cut.Load(20), "");                                       // not shorter than the mail
    EXPECT_FALSE(std::filesystem::exists(cut.Path()));

    TProgramMail mail;
    mail.Sender = "a@example.com";
    mail.Recipients = {"b@example.com"};
    mail.Subject = "s";
    mail.BodyLines = {"body"};
    mail.BatchGuid = "{11111111-2222-3333-4444-555555555555}";
    mail.MailGuid = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
    for (int i = 0; i < 2; ++i) {
        const auto file = dir / ("attach.7z.00" + std::to_string(i + 1));
        test::WriteFile(file, test::RandomBytes(100000, static_cast<unsigned>(i)));
        mail.Attachments.push_back(
            {file.string(), "{ATT-" + std::to_string(i) + "}", TAttachInfo{1, 100000, 0}});
    }
    const std::string text = ComposeProgramMail(mail);
    EXPECT_TRUE(AttachmentsMatchTheirHashes(text));
    std::string damaged = text;
    const std::size_t at = damaged.rfind("\r\n--") - 10; // inside the last attachment's Base64
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(AttachmentsMatchTheirHashes(damaged));
    EXPECT_FALSE(AttachmentsMatchTheirHashes("Subject: no parts\r\n\r\nbody\r\n"));
}

} // namespace vr
