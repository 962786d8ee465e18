// Hostile mails in the real mailbox: mails in the program's layout whose private fields or structure
// are made to hurt (a mail GUID or attachment name that tries to leave its folder, absurd counts and
// sizes, MIME nested 10,000 deep, a header line of megabytes) are put into a Dovecot folder beside a
// good batch, then listed, queued, fetched and saved with vostrel-cli as a user would. Each command
// ends as documented with bounded memory, nothing is written outside the program folder and the
// chosen folders, the store stays sound, and the good batch is still saved whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/vr_const.h"
#include "batch/maillayout.h"
#include "faultharness.h"
#include "mail/mimecoding.h"
#include "mailboxprobe.h"
#include "receive/mailfetchthread.h"
#include "receive/saveattachthread.h"
#include "store/dbaccess.h"
#include "store/newguid.h"

namespace vr::test {

namespace {

namespace fs = std::filesystem;

// The name every attachment is made with; the cases that change it replace this text.
constexpr const char* PlainName = "plain-attachment.bin";

// One mail of the program's layout with a single attachment; `edit` then changes its text.
struct THostileMail {
    std::string batchGuid = NewGuid();
    std::string mailGuid = NewGuid();
    TMailInfo info{.BatchId = 7,
                   .PackType = PackOneMailPerFile,
                   .ZipType = ZipNone,
                   .MailCount = 1,
                   .MailSeq = 1,
                   .PreLen = 6,
                   .MailAttachSize = 0,
                   .BatchSrcSize = 0,
                   .BatchAttachSize = 0};
    TAttachInfo attachInfo{.ZipType = ZipNone, .FileSize = 0, .FileAge = 0};
    std::function<void(std::string&)> edit;
};

// The whole mail text, its attachment the file `attachment` (named PlainName). Sizes left at 0 are
// the attachment's, as a sender writes them.
std::string MakeMail(const THostileMail& m, const std::string& subject, const fs::path& attachment) {
    const auto size = static_cast<std::int32_t>(fs::file_size(attachment));
    TMailInfo info = m.info;
    TAttachInfo attachInfo = m.attachInfo;
    if (info.MailAttachSize == 0)
        info.MailAttachSize = size;
    if (attachInfo.FileSize == 0)
        attachInfo.FileSize = size;
    TProgramMail mail;
    mail.Sender = ServerSetting("VOSTREL_TEST_USER2");
    mail.Recipients = {ServerSetting("VOSTREL_TEST_USER1")};
    mail.Subject = MakeSubjectPrefix(m.info.MailSeq, m.info.MailCount) + subject;
    mail.BodyLines = {"hostile " + subject};
    mail.BatchGuid = m.batchGuid;
    mail.MailGuid = m.mailGuid;
    mail.Info = info;
    mail.Attachments.push_back({attachment.string(), NewGuid(), attachInfo});
    TMimeMessage message;
    BuildProgramMail(mail, message);
    std::string text = LinesToText(message.Lines);
    if (m.edit)
        m.edit(text);
    return text;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// An attachment name as an RFC 2047 word, so that it may carry any byte.
std::string EncodedName(const std::string& name) {
    return "=?utf-8?B?" + EncodeBase64(name) + "?=";
}

// A MIME part that nests `depth` multiparts, each inside the one before.
std::string NestedParts(int depth) {
    std::string head, tail;
    for (int i = 0; i < depth; ++i) {
        const std::string boundary = "deep" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n";
        tail = "\r\n--" + boundary + "--\r\n" + tail;
    }
    return head + "Content-Type: text/plain\r\n\r\nthe bottom" + tail;
}

// How each command of a case should end.
struct TExpected {
    bool listed = true;  // `server batches` names the batch
    bool fetched = true; // its mail is downloaded
    bool saved = true;   // `save` exits 0 (with the attachment's bytes in the folder, under `savedAs`)
    std::string savedAs = PlainName;
    std::string says; // part of what a failing save prints
};

struct TCase {
    const char* name;
    std::function<void(THostileMail&)> make;
    TExpected expected;
};

// Peak resident memory of the commands run with `prefix`, in MiB, from /usr/bin/time's file.
long PeakMiB(const fs::path& file) {
    // A command that failed has a "Command exited with non-zero status" line before its figure: only the
    // figures are read, so that the commands after it still count.
    std::ifstream in(file);
    long peak = 0;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("kb "))
            peak = std::max(peak, std::atol(line.c_str() + 3) / 1024);
    return peak;
}

// Every file under `root` that lies in none of `allowed`.
std::vector<std::string> FilesOutside(const fs::path& root, const std::vector<fs::path>& allowed) {
    std::vector<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_directory())
            continue;
        bool inside = false;
        for (const fs::path& a : allowed)
            inside = inside || e.path().lexically_relative(a).string().rfind("..", 0) != 0;
        if (!inside)
            outside.push_back(e.path().string());
    }
    return outside;
}

} // namespace

TEST(HostileMails, AreListedFetchedAndSavedWithoutHarmAndAGoodBatchStillSaves) {
    if (ServerSetting("VOSTREL_IMAP_PORT").empty())
        GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV;
    std::mt19937 random(FaultSeed("hostile-mails"));
    TTempDir dir;
    const std::string token = Token(random);
    const std::string escape = "/tmp/vostrel-escape-" + token + ".bin";
    const std::string longName(300, 'n');
    const std::string mb(4 * 1024 * 1024, 'h');
    const TCase cases[] = {
        {"mail GUID with ../",
         [](THostileMail& m) { m.mailGuid = "../../../../escape-guid"; },
         {.listed = false}},
        {"attachment name with ../",
         [](THostileMail& m) {
             m.edit = [](std::string& t) { ReplaceAll(t, PlainName, "../../../escape-dots.bin"); };
         },
         {.savedAs = "escape-dots.bin"}},
        {"absolute attachment name",
         [&](THostileMail& m) { m.edit = [&](std::string& t) { ReplaceAll(t, PlainName, escape); }; },
         {.savedAs = fs::path(escape).filename().string()}},
        {"backslashes in the attachment name",
         [](THostileMail& m) {
             m.edit = [](std::string& t) { ReplaceAll(t, PlainName, "..\\\\..\\\\escape-back.bin"); };
         },
         {.savedAs = "escape-back.bin"}},
        {"control characters in the attachment name",
         [](THostileMail& m) {
             m.edit = [](std::string& t) { ReplaceAll(t, PlainName, EncodedName("bad\x01\nname.bin")); };
         },
         {.savedAs = "bad__name.bin"}},
        {"a 300-character attachment name",
         [&](THostileMail& m) { m.edit = [&](std::string& t) { ReplaceAll(t, PlainName, longName); }; },
         {.savedAs = longName.substr(0, 255)}},
        {"negative sizes",
         [](THostileMail& m) {
             m.info.MailAttachSize = -1;
             m.info.BatchSrcSize = -9000000000000000000;
             m.info.BatchAttachSize = -5;
             m.attachInfo.FileSize = -1;
             m.attachInfo.FileAge = -1;
         },
         {}},
        {"huge sizes",
         [](THostileMail& m) {
             m.info.MailAttachSize = 2147483647;
             m.info.BatchSrcSize = 9223372036854775807;
             m.info.BatchAttachSize = 9223372036854775807;
             m.attachInfo.FileSize = 2147483647;
         },
         // The mail says its file is bigger than what it holds: saving that would lose the rest unsaid.
         {.saved = false, .says = "附件大小不符"}},
        {"negative sequence", [](THostileMail& m) { m.info.MailSeq = -2147483647 - 1; }, {}},
        {"MIME nested 10,000 deep",
         [](THostileMail& m) {
             m.edit = [](std::string& t) {
                 // A part of its own before the attachment's.
                 const std::size_t at = t.find("Content-type: application/octet-stream");
                 const std::size_t delimiter = t.rfind("--", t.rfind("\r\n", at - 3));
                 const std::string line = t.substr(delimiter, t.find("\r\n", delimiter) + 2 - delimiter);
                 t.insert(delimiter, line + NestedParts(10000) + "\r\n");
             };
         },
         {}},
        {"a header line of 4 MiB",
         [&](THostileMail& m) { m.edit = [&](std::string& t) { t.insert(0, "X-Filler: " + mb + "\r\n"); }; },
         {}},
    };

    // The attachment every mail carries, and the good batch of two mails behind the hostile ones.
    const fs::path attachment = dir / "source" / PlainName;
    const std::string bytes = RandomBytes(30000, random());
    WriteFile(attachment, bytes);
    const std::string folder = "hostile" + token;
    TMailbox box(1);
    ASSERT_EQ(box.imap.Command("CREATE " + folder), "OK") << box.imap.ResultString;
    std::vector<std::string> mails;
    std::vector<THostileMail> made;
    for (const auto& k : cases) {
        THostileMail m;
        k.make(m);
        mails.push_back(MakeMail(m, std::string(k.name) + " " + token, attachment));
        made.push_back(std::move(m));
    }
    THostileMail huge;
    huge.info.MailCount = 2147483647;
    mails.push_back(MakeMail(huge, "absurd count " + token, attachment));
    THostileMail good;
    good.info.MailCount = 2;
    std::vector<fs::path> goodFiles;
    for (int seq = 1; seq <= 2; ++seq) {
        good.mailGuid = NewGuid();
        good.info.MailSeq = seq;
        goodFiles.push_back(dir / "good" / ("good" + std::to_string(seq) + ".bin"));
        WriteFile(goodFiles.back(), RandomBytes(20000, random()));
        std::string text = MakeMail(good, "good " + token, goodFiles.back());
        mails.push_back(std::move(text));
    }
    ASSERT_NO_FATAL_FAILURE(box.Append(folder, mails));

    TProgramFolder program(dir / "program");
    const fs::path peaks = dir / "peaks.txt";
    program.shellPrefix = "timeout -s INT 300 /usr/bin/time -a -o '" + peaks.string() + "' -f 'kb %M'";
    const std::string server =
        "server --user " + ServerSetting("VOSTREL_TEST_USER1") + " --password-env VOSTREL_TEST_PASSWORD1 ";
    const std::string password = "VOSTREL_TEST_PASSWORD1='" + ServerSetting("VOSTREL_TEST_PASSWORD1") + "' ";
    TRun listed = program.Run(server + "batches " + folder, password);
    ASSERT_EQ(listed.status, 0) << listed.output;

    // Every batch the listing names is queued; the fetch then ends by itself.
    auto queue = [&](const std::string& guid) {
        const TRun r = program.Run(server + "queue " + folder + " " + guid, password);
        const auto at = r.output.rfind("\nbatch ");
        return r.status == 0 && at != std::string::npos ? std::atoll(r.output.c_str() + at + 7) : 0;
    };
    std::vector<bool> ok(std::size(cases), true);
    auto expect = [&](std::size_t i, bool holds, const std::string& what) {
        if (!holds) {
            ADD_FAILURE() << cases[i].name << ": " << what;
            ok[i] = false;
        }
    };
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const bool named = listed.output.find(made[i].batchGuid + " 1/1 complete") != std::string::npos;
        expect(i, named == cases[i].expected.listed, "listed " + std::to_string(named));
        ids.push_back(named ? queue(made[i].batchGuid) : 0);
        expect(i, (ids.back() > 0) == cases[i].expected.listed, "queued " + std::to_string(ids.back()));
    }
    ASSERT_NE(listed.output.find(good.batchGuid + " 2/2 complete"), std::string::npos) << listed.output;
    const std::int64_t goodId = queue(good.batchGuid);
    ASSERT_GT(goodId, 0);
    // Everything queued is fetched and the command ends by itself.
    const TRun fetched = program.Run("fetch");
    EXPECT_EQ(fetched.status, 0) << fetched.output;

    std::vector<fs::path> allowed = {program.Dir(), dir / "source", dir / "good", peaks};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const TExpected& want = cases[i].expected;
        if (ids[i] == 0)
            continue;
        expect(i, program.MailFolders(ids[i]) == std::vector<int>{want.fetched ? 31 : 30}, "not fetched");
        const fs::path out = dir / ("out" + std::to_string(i));
        allowed.push_back(out);
        const TRun saved = program.Run("save " + std::to_string(ids[i]) + " '" + out.string() + "'");
        expect(i, saved.status == (want.saved ? 0 : 1),
               "save exit " + std::to_string(saved.status) + ":\n" + saved.output);
        if (want.saved)
            expect(i, ReadFile(out / want.savedAs) == bytes, "saved bytes differ:\n" + saved.output);
        else
            expect(i, saved.output.find(want.says) != std::string::npos, "save said:\n" + saved.output);
    }

    // The good batch behind them all.
    const fs::path goodOut = dir / "good-out";
    allowed.push_back(goodOut);
    const TRun saved = program.Run("save " + std::to_string(goodId) + " '" + goodOut.string() + "'");
    EXPECT_EQ(saved.status, 0) << saved.output;
    for (const fs::path& f : goodFiles)
        EXPECT_EQ(ReadFile(goodOut / f.filename()), ReadFile(f)) << f;

    // A batch that claims 2^31-1 mails is fetched as far as it goes and then watched for the rest, as
    // any incomplete batch is, until the user stops the command; saving it says what is missing.
    const TRun absurd = program.Run(server + "queue " + folder + " " + huge.batchGuid, password);
    EXPECT_EQ(absurd.status, 0) << absurd.output;
    const auto at = absurd.output.rfind("\nbatch ");
    const std::int64_t absurdId = at == std::string::npos ? 0 : std::atoll(absurd.output.c_str() + at + 7);
    program.shellPrefix = "timeout -s INT 20 /usr/bin/time -a -o '" + peaks.string() + "' -f 'kb %M'";
    const TRun watched = program.Run("fetch");
    EXPECT_EQ(watched.status, 124) << watched.output;
    EXPECT_NE(watched.output.find(rs_fetch_check_later), std::string::npos) << watched.output;
    EXPECT_EQ(program.MailFolders(absurdId), std::vector<int>{31});
    const TRun incomplete =
        program.Run("save " + std::to_string(absurdId) + " '" + (dir / "out-absurd").string() + "'");
    EXPECT_EQ(incomplete.status, 1);
    EXPECT_NE(incomplete.output.find(MailsMissingText(absurdId, 2147483646)), std::string::npos)
        << incomplete.output;
    allowed.push_back(dir / "out-absurd");

    EXPECT_EQ(program.StoreProblems(), std::vector<std::string>{});
    EXPECT_EQ(FilesOutside(dir.Path(), allowed), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(escape));
    const long peak = PeakMiB(peaks);
    // The biggest mail is 4 MiB: far below what a copy per nesting level or per header line would take.
    EXPECT_LT(peak, 200) << "MiB";
    box.imap.Command("DELETE " + folder);
    PrintFigure("hostile-mails", static_cast<int>(std::count(ok.begin(), ok.end(), true)),
                static_cast<int>(std::size(cases)), "peak memory " + std::to_string(peak) + " MiB");
}

} // namespace vr::test
