// Lost and damaged data mails of a 6 + 2 batch given back from its parity mails, over mail files
// composed exactly as the send queue composes them.
#include "receive/rebuildmails.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "batch/maillayout.h"
#include "batch/paritymaker.h"
#include "mail/mimecoding.h"
#include "receive/cutdownload.h"
#include "store/newguid.h"
#include "testsupport.h"

namespace vr::test {
namespace {

namespace fs = std::filesystem;

// Each test starts from the eight .eml files that SetUp writes: six random volumes, one to a data
// mail, and the two parity mails made over them. A test picks the mails that "arrived", hands them
// to Rebuild, and compares what lands in the output folder with the untouched volumes.
class RebuildMails : public testing::Test {
protected:
    TTempDir dir;
    std::vector<std::string> volumes;   // the data files, by sequence from 1
    std::vector<TDownloadedMail> mails; // 6 data mails, then 2 parity mails
    // Rebuild appends here and does not clear, so a test with several rounds clears it itself.
    std::vector<std::string> lines;

    void SetUp() override {
        const fs::path sent = dir / "sent";
        fs::create_directories(sent);
        // The GUIDs made for the plan are used again in the composed mails below; the parity is
        // computed over this plan, so mail and plan must name the same mail and attachment.
        std::vector<TDataShardPlan> plan;
        const std::string batchGuid = NewGuid();
        for (int i = 1; i <= 6; ++i) {
            const fs::path volume = sent / ("attach.7z.00" + std::to_string(i));
            // The last volume is shorter, as an archiver's is.
            WriteFile(volume, RandomBytes(i < 6 ? 40000 : 12345, static_cast<unsigned>(i)));
            volumes.push_back(volume.string());
            plan.push_back({NewGuid(), {volume.string()}, {NewGuid()}, {0x5A2B6000}});
        }
        // The count is asserted because the loop below indexes parity.mails with i - 6, that is 0
        // and 1.
        const TParityResult parity = MakeParity(plan, {2, 0}, batchGuid, sent.string(), NewGuid);
        ASSERT_EQ(parity.mails.size(), 2u);
        for (int i = 0; i < 8; ++i) {
            TProgramMail mail;
            mail.Sender = "a@example.org";
            mail.Recipients = {"b@example.org"};
            mail.BatchGuid = batchGuid;
            if (i < 6) {
                mail.Subject = MakeSubjectPrefix(i + 1, 6) + "s";
                mail.MailGuid = plan[static_cast<std::size_t>(i)].mailGuid;
                mail.Info = {1,
                             1,
                             1,
                             6,
                             i + 1,
                             6,
                             static_cast<std::int32_t>(fs::file_size(volumes[static_cast<std::size_t>(i)])),
                             0,
                             0};
                mail.Attachments = {{volumes[static_cast<std::size_t>(i)],
                                     plan[static_cast<std::size_t>(i)].attachGuids[0],
                                     {1, 0, 0x5A2B6000, std::nullopt}}};
            } else {
                const TParityMailPlan& p = parity.mails[static_cast<std::size_t>(i) - 6];
                // For i of 6 and 7 the parity number is i - 5, so 1 and 2, counted from 1 like the
                // data mails.
                mail.Subject = MakeParitySubjectPrefix(i - 5, 2) + "s";
                mail.MailGuid = p.mailGuid;
                mail.ParityHeader = BuildParityHeader(p.info);
                mail.Attachments = {{p.path, NewGuid(), {}}};
            }
            const fs::path eml = dir / ("mail" + std::to_string(i) + ".eml");
            WriteFile(eml, ComposeProgramMail(mail));
            // Data mails carry sequence 1 to 6; a parity mail has none of these and is entered as
            // 0.
            mails.push_back({i < 6 ? i + 1 : 0, eml.string()});
        }
    }

    // `damaged` holds sequences from 1, not indexes into `mails`. The folder is created first, and
    // calling again with an existing one is fine.
    TRebuildOutcome Rebuild(const std::vector<TDownloadedMail>& have, const fs::path& out,
                            const std::set<int>& damaged = {}) {
        fs::create_directories(out);
        return RebuildMissingMails(have, 6, damaged, out.string(), false,
                                   [&](const std::string& l) { lines.push_back(l); });
    }
};

TEST_F(RebuildMails, EveryPairLostIsRebuiltByteForByte) {
    // The 28 pairs cover all kinds of loss: 15 of two data mails, 12 of one data and one parity
    // mail, and 1 of both parity mails. Six mails remain each time, just as many as there are data
    // mails.
    for (int a = 0; a < 8; ++a)
        for (int b = a + 1; b < 8; ++b) {
            std::vector<TDownloadedMail> have;
            for (int i = 0; i < 8; ++i)
                if (i != a && i != b)
                    have.push_back(mails[static_cast<std::size_t>(i)]);
            // A folder for each pair, or the file count at the end would include what earlier
            // pairs wrote.
            const fs::path out = dir / ("out" + std::to_string(a) + std::to_string(b));
            const TRebuildOutcome r = Rebuild(have, out);
            ASSERT_TRUE(r.ok) << a << "," << b << " " << testing::PrintToString(lines);
            for (int lost : {a, b}) {
                if (lost >= 6)
                    continue;
                const std::string name =
                    fs::path(volumes[static_cast<std::size_t>(lost)]).filename().string();
                EXPECT_EQ(ReadFile(out / name), ReadFile(volumes[static_cast<std::size_t>(lost)])) << name;
                // `files` is keyed by sequence, so index 0 is looked up under 1, and it holds bare
                // names without the folder.
                EXPECT_EQ(r.files.at(lost + 1), std::vector<std::string>{name});
            }
            // Only what was lost is written.
            EXPECT_EQ(static_cast<int>(std::distance(fs::directory_iterator(out), fs::directory_iterator())),
                      (a < 6) + (b < 6));
        }
}

TEST_F(RebuildMails, ThreeLostIsRefusedWithNothingWritten) {
    const fs::path out = dir / "out";
    // Data mails 1 and 6 and the second parity mail are left out. Five of the six shards needed
    // remain, hence one lacking.
    const TRebuildOutcome r = Rebuild({mails[1], mails[2], mails[3], mails[4], mails[6]}, out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.lacking, 1);
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(lines.back(), std::string(rs_rebuild_short) + ":   缺 1 个分片");
}

TEST_F(RebuildMails, AnAlteredAttachmentIsFoundByItsDigestAndRebuilt) {
    // One Base64 character of mail 3's attachment changed, as a server or a filter might.
    std::string text = ReadFile(mails[2].path);
    // The search for the blank line starts at the digest header, so it finds the end of that
    // part's headers and not of the mail's; adding 4 skips both line breaks to the first Base64
    // character.
    const std::size_t body = text.find("\r\n\r\n", text.find("VOSTRELSHA256")) + 4;
    // Swapping A and B guarantees a change and keeps valid Base64 of the same length, so the part
    // still decodes, but to other bytes.
    text[body + 10] = text[body + 10] == 'A' ? 'B' : 'A';
    WriteFile(mails[2].path, text);
    EXPECT_FALSE(AttachmentsMatchTheirHashes(text));
    const fs::path out = dir / "out";
    // Found by the parity mails' digests alone, and by the mail's own line as the saver passes it.
    for (const std::set<int>& known : {std::set<int>{}, std::set<int>{3}}) {
        lines.clear();
        const TRebuildOutcome r = Rebuild(mails, out, known);
        ASSERT_TRUE(r.ok) << testing::PrintToString(lines);
        EXPECT_EQ(r.damaged, std::set<int>{3});
        EXPECT_EQ(ReadFile(out / "attach.7z.003"), ReadFile(volumes[2]));
    }
    // Without the parity mails nothing can be done.
    const TRebuildOutcome none =
        Rebuild({mails[0], mails[1], mails[2], mails[3], mails[4], mails[5]}, dir / "o2", {3});
    // Six mails are given, but number 3 is named as damaged, which leaves five usable shards
    // against six needed.
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.lacking, 1);
}

} // namespace
} // namespace vr::test
