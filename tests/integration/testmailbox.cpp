/*
 * Hands the mail servers' settings to the tests as single values, as endpoints or as environment
 * variables, and drives an IMAP session that fills and searches mailboxes. The lookups share one
 * map that is read once. A mailbox object logs in when it is built, and its other methods use that
 * connection. Problems are reported as test failures, not as return values.
 */
#include "testmailbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace vr::test {

namespace {

// Read on the first call and kept until the program ends, so later changes to the settings are not
// seen.
const TMailServersEnv& Settings() {
    static const TMailServersEnv settings = ReadMailServersEnv(VOSTREL_MAILSERVERS_ENV);
    return settings;
}

} // namespace

std::string ServerSetting(const std::string& key) {
    auto it = Settings().find(key);
    return it == Settings().end() ? std::string() : it->second;
}

TMailEndpoints ServerEndpoints() {
    return MailServersEndpoints(Settings());
}

void UseServerSettings() {
    for (const auto& [key, value] : Settings())
        setenv(key.c_str(), value.c_str(), 1);
}

std::string Token() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(rd());
}

// A failed login is a non-fatal test failure: the object still exists afterwards, with no usable
// session.
TMailbox::TMailbox(int user) {
    std::string error;
    const auto n = std::to_string(user);
    EXPECT_TRUE(ConnectImap(imap, ServerEndpoints(), ServerSetting("VOSTREL_TEST_USER" + n),
                            ServerSetting("VOSTREL_TEST_PASSWORD" + n), nullptr, nullptr, nullptr, nullptr,
                            error))
        << error;
}

void TMailbox::Append(const std::string& folder, const std::vector<std::string>& mails,
                      const std::string& flags) {
    // The flags bring their own parentheses; the extra blank is added only when there are some.
    const std::string command = " APPEND " + QuoteImapString(folder) + (flags.empty() ? "" : " ") + flags;
    std::string out;
    for (std::size_t i = 0; i < mails.size(); ++i) {
        out += 'A';
        out += std::to_string(i);
        out += command;
        // The plus sign after the byte count lets the mail follow at once, with no wait for the
        // server's go-ahead. A five-byte mail is announced as {5+}.
        out += " {" + std::to_string(mails[i].size()) + "+}\r\n";
        out += mails[i];
        out += "\r\n";
    }
    ASSERT_TRUE(imap.Sock.WriteText(out));
    for (std::size_t done = 0; done < mails.size();) {
        const std::string line = imap.Sock.ReadLine(30000);
        // Leaves the loop when the read failed; otherwise it would go on waiting for answers that
        // do not come.
        ASSERT_EQ(imap.Sock.LastError(), 0);
        // Only tagged lines (A0, A1, ...) count as answers; untagged ones start with an asterisk
        // and are skipped. A refusal counts too, so the loop still ends.
        if (line.rfind("A", 0) == 0) {
            EXPECT_NE(line.find(" OK"), std::string::npos) << line;
            ++done;
        }
    }
}

TLines TMailbox::Find(const std::string& folder, const std::string& text) {
    TLines uids;
    EXPECT_TRUE(imap.SelectFolder(folder)) << imap.ResultString;
    // The text goes between the quotes unescaped, so it must contain neither a quote nor a
    // backslash.
    imap.Search("HEADER Subject \"" + text + "\"", uids);
    return uids;
}

} // namespace vr::test
