/*
 * Runs the mail commands of vostrel-cli as a separate process and judges them by exit status,
 * printed text and the files left on disk. A mail is built with "make" and unpacked with
 * "extract", then a mail with too many parts must be refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mail/mimepart.h"
#include "testsupport.h"

namespace vr {
namespace {

namespace fs = std::filesystem;

// Error output is merged into the result, so messages can be searched there. The arguments are
// joined unquoted, so paths must not contain spaces.
test::TRun CliMail(const std::string& args) {
    return test::RunCommand((test::ProgramHome() / "vostrel-cli").string() + " mail " + args + " 2>&1");
}

TEST(CliMail, ExtractSavesTheProgramsFilesAndRefusesAMailWithMoreThanItsLimit) {
    test::TTempDir dir;
    const std::string random = test::RandomBytes(5000, 3);
    test::WriteFile(dir / "a.txt", "alpha");
    test::WriteFile(dir / "b.bin", random);
    const std::string eml = (dir / "x.eml").string();
    auto r = CliMail("make " + eml + " me@example.org you@example.org files " + (dir / "a.txt").string() +
                     " " + (dir / "b.bin").string());
    ASSERT_EQ(r.status, 0) << r.output;
    r = CliMail("extract " + eml + " " + (dir / "out").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::ReadFile(dir / "out" / "a.txt"), "alpha");
    EXPECT_EQ(test::ReadFile(dir / "out" / "b.bin"), random);

    // Its first files only would come out: nothing does, and the mail is named.
    std::string text = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    // The inclusive bound writes MimePartLimit + 1 parts, one more than is allowed.
    for (std::size_t i = 0; i <= MimePartLimit; ++i)
        text += "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    test::WriteFile(dir / "many.eml", text + "--b--\r\n");
    r = CliMail("extract " + (dir / "many.eml").string() + " " + (dir / "many").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("many.eml holds more than 10000 attachments"), std::string::npos) << r.output;
    // The target directory must not even be created, so the parts are counted before anything is
    // written.
    EXPECT_FALSE(fs::exists(dir / "many"));
}

} // namespace
} // namespace vr
