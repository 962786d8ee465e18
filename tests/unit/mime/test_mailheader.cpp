#include <gtest/gtest.h>

#include "mail/mailheader.h"

namespace vr {

namespace {

std::vector<std::string> Names(const TLines& lines) {
    std::vector<std::string> names;
    for (const auto& l : lines)
        names.push_back(l.substr(0, l.find(':')));
    return names;
}

} // namespace

TEST(MailHeader, WriteToPutsTheFieldsInOrderAboveWhatWasThere) {
    TMailHeader h;
    h.HeaderCharset = CharsetId::UTF8;
    h.Sender = "Zhang San <zs@example.com>";
    h.Recipients = {"a@example.com", "\"B, Bee\" <b@example.com>"};
    h.CopyRecipients = {"c@example.com"};
    h.Subject = "hello";
    h.Organization = "Org";
    h.MessageId = " id@host ";
    h.ReplyTo = "Reply <r@example.com>";
    h.Priority = MessagePriority::High;
    h.ExtraHeaders = {"X-One: 1", "", "X-Two: 2"};
    TLines lines = {"body"};
    h.WriteTo(lines);
    EXPECT_EQ(Names(lines),
              (std::vector<std::string>{"From", "To", "Subject", "Date", "CC", "Organization", "MIME-Version",
                                        "X-mailer", "Message-ID", "Reply-To", "Priority", "X-Priority",
                                        "X-MSMAIL-Priority", "X-One", "X-Two", "body"}));
    EXPECT_EQ(lines[0], "From: \"Zhang San\" <zs@example.com>");
    EXPECT_TRUE(lines[1].starts_with("To: a@example.com, \"=?UTF-8?Q?B=2C")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("\" <b@example.com>")) << lines[1];
    EXPECT_EQ(lines[2], "Subject: hello");
    EXPECT_TRUE(lines[6].starts_with("MIME-Version: 1.0 ("));
    EXPECT_EQ(lines[7], std::string("X-mailer: ") + DefaultMailerText);
    EXPECT_EQ(lines[8], "Message-ID: <id@host>");
    EXPECT_EQ(lines[9], "Reply-To: r@example.com");
    EXPECT_EQ(lines[10], "Priority: urgent");
    EXPECT_EQ(lines[11], "X-Priority: 1");
    EXPECT_EQ(lines[12], "X-MSMAIL-Priority: High");
    EXPECT_NE(h.SentAt, 0);
}

TEST(MailHeader, OptionalLinesAndLowPriority) {
    TMailHeader h;
    h.Sender = "s@example.com";
    h.Mailer = "Vostrel Service 2009";
    h.Priority = MessagePriority::Low;
    TLines lines;
    h.WriteTo(lines);
    EXPECT_EQ(Names(lines), (std::vector<std::string>{"From", "Date", "MIME-Version", "X-mailer", "Priority",
                                                      "X-Priority", "X-MSMAIL-Priority"}));
    EXPECT_EQ(lines[0], "From: s@example.com");
    EXPECT_EQ(lines[3], "X-mailer: Vostrel Service 2009");
    EXPECT_EQ(lines[4], "Priority: non-urgent");
    EXPECT_EQ(lines[5], "X-Priority: 5");
    EXPECT_EQ(lines[6], "X-MSMAIL-Priority: low");
    h.Priority = MessagePriority::Normal;
    lines.clear();
    h.WriteTo(lines);
    EXPECT_EQ(lines.size(), 4u);
}

TEST(MailHeader, SubjectWithColonRoundTrips) {
    TMailHeader h;
    h.HeaderCharset = CharsetId::UTF8;
    h.Sender = "s@example.com";
    h.Subject = "a:b";
    TLines lines;
    h.WriteTo(lines);
    EXPECT_EQ(lines[1], "Subject: =?UTF-8?Q?a=3Ab?=");
    lines.push_back("");
    TMailHeader r;
    r.HeaderCharset = CharsetId::UTF8;
    r.ReadFrom(lines);
    EXPECT_EQ(r.Subject, "a:b");
    EXPECT_EQ(r.Sender, "s@example.com");
}

TEST(MailHeader, ReadFromUnfoldsAndSortsTheFields) {
    TLines lines = {
        "From: =?UTF-8?B?5byg5LiJ?= <zs@example.com>",
        "To: \"Doe, John\" <j@example.com>,",
        "\tb@example.com, ,",
        "Subject: first",
        " second",
        "Cc: c@example.com",
        "Message-ID: <abc@host>",
        "Reply-To: r@example.com",
        "Organization: Org",
        "X-Mailer: Tool 1.0",
        "Content-Type: text/plain",
        "X-Custom: one",
        "=?continued?=",
        "VOSTRELID2: {G2}",
        "X-Priority: 2 (High)",
        "",
        "Body: not a header",
    };
    TMailHeader h;
    h.HeaderCharset = CharsetId::UTF8;
    h.ReadFrom(lines);
    EXPECT_EQ(h.Sender, "张三 <zs@example.com>");
    EXPECT_EQ(h.Recipients, (TLines{"\"Doe, John\" <j@example.com>", "b@example.com"}));
    EXPECT_EQ(h.Subject, "first second");
    EXPECT_EQ(h.CopyRecipients, (TLines{"c@example.com"}));
    EXPECT_EQ(h.MessageId, "abc@host");
    EXPECT_EQ(h.ReplyTo, "r@example.com");
    EXPECT_EQ(h.Organization, "Org");
    EXPECT_EQ(h.Mailer, "Tool 1.0");
    EXPECT_EQ(h.ExtraHeaders, (TLines{"X-Custom: one =?continued?=", "VOSTRELID2: {G2}"}));
    EXPECT_EQ(h.Priority, MessagePriority::High);
}

TEST(MailHeader, ContinuationIsNeverTheLastLine) {
    TMailHeader h;
    h.ReadFrom({"Subject: a", " b"});
    EXPECT_EQ(h.Subject, "a");
    EXPECT_EQ(h.ExtraHeaders, (TLines{" b"}));
    std::size_t i = 0;
    TLines lines = {"X: a\t", "\tb  ", "Y: c"};
    EXPECT_EQ(UnfoldHeaderLine(lines, i), "X: a\t b");
    EXPECT_EQ(i, 2u);
}

TEST(MailHeader, PriorityRules) {
    struct Case {
        std::vector<std::string> lines;
        MessagePriority expected;
    };
    using P = MessagePriority;
    for (const Case& c :
         {Case{{"X-Priority: 1"}, P::High}, Case{{"X-Priority: 3"}, P::Normal},
          Case{{"X-Priority: 4"}, P::Low}, Case{{"X-Priority: 9"}, P::Unspecified},
          Case{{"Priority: Urgent"}, P::High}, Case{{"Priority: medium"}, P::Normal},
          Case{{"X-MSMAIL-Priority: no-priority"}, P::Low}, Case{{"Priority: whatever"}, P::Unspecified},
          // Priority wins over X-Priority, which wins over X-MSMAIL-Priority.
          Case{{"X-MSMAIL-Priority: High", "X-Priority: 5", "Priority: normal"}, P::Normal},
          Case{{"X-MSMAIL-Priority: High", "X-Priority: 5"}, P::Low},
          Case{{"X-MSMAIL-Priority: Highest"}, P::High}}) {
        TLines lines(c.lines.begin(), c.lines.end());
        lines.push_back("");
        TMailHeader h;
        h.ReadFrom(lines);
        EXPECT_EQ(h.Priority, c.expected) << c.lines.front();
    }
}

TEST(MailHeader, FindExtraIsAPrefixMatch) {
    TMailHeader h;
    h.ExtraHeaders = {"VOSTRELID1: {B}", "vostrelid2:   {M}  ", "DIVADOVOVUZ: abc"};
    EXPECT_EQ(h.FindExtra("VOSTRELID2"), "{M}");
    EXPECT_EQ(h.FindExtra("VOSTRELID"), "{B}");
    EXPECT_EQ(h.FindExtra("divadovovuz"), "abc");
    EXPECT_EQ(h.FindExtra("VOSTRELID3"), "");
    h.Clear();
    EXPECT_TRUE(h.ExtraHeaders.empty());
}

} // namespace vr
