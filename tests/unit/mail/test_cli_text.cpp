/*
 * Runs the text commands of vostrel-cli through a pipe and compares their printed output, leaving
 * the exit status unchecked.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "mail/maildate.h"
#include "testsupport.h"

namespace vr {
namespace {

// Runs "vostrel-cli text ARGS" with INPUT on its standard input; both are free of single quotes.
std::string CliText(const std::string& args, const std::string& input = "") {
    // The '%s' format passes the input on unchanged, with no added newline and no reading of
    // percent signs or backslashes.
    const std::string cmd = "printf '%s' '" + input + "' | " +
                            (test::ProgramHome() / "vostrel-cli").string() + " text " + args + " 2>&1";
    return test::RunCommand(cmd).output;
}

TEST(CliText, EncodesAndDecodesFromTheCommandLine) {
    EXPECT_EQ(CliText("encode-header 'a:b'"), "=?UTF-8?Q?a=3Ab?=\n");
    EXPECT_EQ(CliText("decode-header '=?gbk?b?1tDOxA==?= ok'"), "中文 ok\n");
    EXPECT_EQ(CliText("decode-folder '&XfJT0ZABkK5O9g-'"), "已发送邮件\n");
    EXPECT_EQ(CliText("encode-word abc"), "=?utf-8?B?YWJj?=\n");
    EXPECT_EQ(CliText("decode-header -", "=?utf-8?q?a?=\n =?utf-8?q?b?=\n"), "ab\n");
    // The first 25 characters are "Tue, 5 Mar 2024 14:03:09 ", so substr(25) leaves the zone,
    // which is computed here because it may differ between machines.
    EXPECT_EQ(CliText("parse-date '5 Mar 2024 14:03:09'"),
              "2024-03-05 14:03:09\nTue, 5 Mar 2024 14:03:09 " +
                  FormatMailDate(ParseMailDate("5 Mar 2024 14:03:09")).substr(25) + "\n");
    // Unlike the other commands, convert adds no newline to the bytes.
    EXPECT_EQ(CliText("convert UTF-8 GBK -", "中文"), "\xD6\xD0\xCE\xC4");
    EXPECT_NE(CliText("nonsense x").find("usage: vostrel-cli text"), std::string::npos);
}

} // namespace
} // namespace vr
