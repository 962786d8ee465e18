// Against the local Postfix and Dovecot that scripts/mailservers.sh runs (see docs/mail-servers.md).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "app/tdatetime.h"
#include "mail/imapclient.h"
#include "mail/protocoltext.h"
#include "mail/smtpclient.h"

namespace vr {

namespace {

// The settings the start script wrote: KEY='value' lines.
const std::map<std::string, std::string>& Settings() {
    static const std::map<std::string, std::string> settings = [] {
        std::map<std::string, std::string> m;
        std::ifstream in(VOSTREL_MAILSERVERS_ENV);
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos || line.size() < eq + 3)
                continue;
            m[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
        }
        return m;
    }();
    return settings;
}

std::string Get(const std::string& key) {
    auto it = Settings().find(key);
    return it == Settings().end() ? std::string() : it->second;
}

TMailEndpoints Endpoints() {
    TMailEndpoints e;
    e.smtpHost = Get("VOSTREL_SMTP_HOST");
    e.smtpPort = std::atoi(Get("VOSTREL_SMTP_PORT").c_str());
    e.imapHost = Get("VOSTREL_IMAP_HOST");
    e.imapPort = std::atoi(Get("VOSTREL_IMAP_PORT").c_str());
    e.mailDomain = Get("VOSTREL_MAIL_DOMAIN");
    e.extraCaFile = Get("VOSTREL_CA_FILE");
    return e;
}

std::string Token() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(rd());
}

std::string RandomBytes(std::size_t n) {
    std::mt19937_64 gen(std::random_device{}());
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

// A mail with a text part (holding lines that need dot-stuffing) and a base64 attachment.
TStringList MakeMail(const std::string& from, const std::string& to, const std::string& token,
                     const std::string& attachment) {
    const std::string boundary = "=_vostrel_" + token;
    TStringList lines = {"From: <" + from + ">",
                         "To: <" + to + ">",
                         "Subject: vostrel-it " + token,
                         "Message-ID: <" + token + "@vostrel.test>",
                         "MIME-Version: 1.0",
                         "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"",
                         "",
                         "--" + boundary,
                         "Content-Type: text/plain; charset=utf-8",
                         "",
                         "first line",
                         ".",
                         ".leading dot",
                         "--" + boundary,
                         "Content-Type: application/octet-stream; name=\"attach.7z.001\"",
                         "Content-Transfer-Encoding: base64",
                         "Content-Disposition: attachment; filename=\"attach.7z.001\"",
                         ""};
    const std::string b64 = EncodeBase64(attachment);
    for (std::size_t i = 0; i < b64.size(); i += 76)
        lines.push_back(b64.substr(i, 76));
    lines.push_back("--" + boundary + "--");
    return lines;
}

std::string Attachment(const TStringList& message) {
    std::string b64;
    bool inPart = false, inBody = false;
    for (const auto& l : message) {
        if (l.rfind("Content-Disposition: attachment", 0) == 0)
            inPart = true;
        else if (inPart && !inBody && l.empty())
            inBody = true;
        else if (inBody && l.rfind("--", 0) == 0)
            break;
        else if (inBody)
            b64 += l;
    }
    return DecodeBase64(b64);
}

bool Send(const std::string& from, const std::string& password, const std::string& to,
          const TStringList& lines) {
    TSmtpClient smtp;
    std::string error;
    if (!ConnectSmtp(smtp, Endpoints(), from, password, nullptr, nullptr, nullptr, nullptr, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    const bool ok = smtp.SendMailFrom(from, static_cast<std::int64_t>(JoinLines(lines).size())) &&
                    smtp.SendRcptTo(to) && smtp.SendData(lines);
    EXPECT_TRUE(ok) << smtp.ResultString;
    smtp.Quit();
    return ok;
}

bool ConnectUser(TImapClient& imap, int user, std::string* error = nullptr) {
    std::string e;
    const auto n = std::to_string(user);
    const bool ok = ConnectImap(imap, Endpoints(), Get("VOSTREL_TEST_USER" + n),
                                Get("VOSTREL_TEST_PASSWORD" + n), nullptr, nullptr, nullptr, nullptr, e);
    if (error)
        *error = e;
    return ok;
}

// Delivery runs after the SMTP transaction: wait for the mail with the token in its subject.
std::int64_t WaitForMail(TImapClient& imap, const std::string& token) {
    const std::int64_t until = TickCountMs() + 30000;
    while (TickCountMs() < until) {
        TStringList uids;
        if (imap.Search("HEADER Subject \"" + token + "\"", uids) && !uids.empty())
            return std::atoll(uids.back().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

class MailServers : public testing::Test {
protected:
    void SetUp() override {
        if (Get("VOSTREL_SMTP_PORT").empty())
            GTEST_FAIL() << "no server settings in " << VOSTREL_MAILSERVERS_ENV
                         << " (run scripts/mailservers.sh start, or the test through ctest)";
    }
};

} // namespace

TEST_F(MailServers, SmtpLogsInWithCramMd5AndWithLoginAfterStartTls) {
    TSmtpClient smtp;
    std::string sent, error;
    const auto monitor = [&](TBlockSocket&, bool writing, const char* b, std::size_t n) {
        if (writing)
            sent.append(b, n);
    };
    ASSERT_TRUE(ConnectSmtp(smtp, Endpoints(), Get("VOSTREL_TEST_USER1"), Get("VOSTREL_TEST_PASSWORD1"),
                            nullptr, nullptr, monitor, nullptr, error))
        << error;
    EXPECT_TRUE(smtp.Sock.IsTls());
    EXPECT_TRUE(smtp.ESMTP);
    EXPECT_NE(sent.find("AUTH CRAM-MD5\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("AUTH LOGIN"), std::string::npos);
    EXPECT_EQ(smtp.ResultCode, 235);
    EXPECT_TRUE(smtp.ESMTPSize);
    EXPECT_EQ(smtp.MaxSize, 104857600);
    EXPECT_TRUE(smtp.Noop());
    EXPECT_TRUE(smtp.Quit());

    // The same server with LOGIN: a session without credentials, then LOGIN by hand.
    TSmtpClient plain;
    plain.TargetHost = Get("VOSTREL_SMTP_HOST");
    plain.TargetPort = Get("VOSTREL_SMTP_PORT");
    plain.AutoTLS = true;
    plain.Sock.ExtraCaFile = Get("VOSTREL_CA_FILE");
    ASSERT_TRUE(plain.Login());
    EXPECT_FALSE(plain.AuthDone);
    EXPECT_TRUE(plain.Sock.IsTls());
    EXPECT_NE(UpperCase(plain.FindCapability("AUTH ")).find("LOGIN"), std::string::npos);
    plain.UserName = Get("VOSTREL_TEST_USER2");
    plain.Password = Get("VOSTREL_TEST_PASSWORD2");
    EXPECT_TRUE(plain.AuthenticateLogin()) << plain.ResultString;
    EXPECT_EQ(plain.ResultCode, 235);
    plain.Quit();
}

TEST_F(MailServers, WrongPasswordsAreRefusedWithTheServersText) {
    // Dovecot slows down later logins from an address that failed; these come from addresses of their own.
    TSmtpClient smtp;
    smtp.IPInterface = "127.0.0.2";
    std::string error;
    EXPECT_FALSE(ConnectSmtp(smtp, Endpoints(), Get("VOSTREL_TEST_USER1"), "wrong-password", nullptr, nullptr,
                             nullptr, nullptr, error));
    EXPECT_FALSE(smtp.AuthDone);
    EXPECT_EQ(smtp.ResultCode, 535);
    EXPECT_NE(error.find("535"), std::string::npos) << error;
    EXPECT_EQ(error.find("wrong-password"), std::string::npos);
    smtp.Quit();

    TImapClient imap;
    imap.IPInterface = "127.0.0.3";
    EXPECT_FALSE(ConnectImap(imap, Endpoints(), Get("VOSTREL_TEST_USER1"), "wrong-password", nullptr, nullptr,
                             nullptr, nullptr, error));
    EXPECT_NE(error.find(" NO "), std::string::npos) << error;
    EXPECT_EQ(error.find("wrong-password"), std::string::npos);
}

TEST_F(MailServers, MailWithLargeAttachmentTravelsIntactAndIsDeleted) {
    const std::string token = Token();
    const std::string attachment = RandomBytes(5 * 1024 * 1024);
    const auto mail = MakeMail(Get("VOSTREL_TEST_USER1"), Get("VOSTREL_TEST_USER2"), token, attachment);
    ASSERT_TRUE(
        Send(Get("VOSTREL_TEST_USER1"), Get("VOSTREL_TEST_PASSWORD1"), Get("VOSTREL_TEST_USER2"), mail));

    TImapClient imap;
    std::string error;
    ASSERT_TRUE(ConnectUser(imap, 2, &error)) << error; // its password holds a quote and a backslash
    EXPECT_TRUE(imap.Sock.IsTls());
    EXPECT_FALSE(imap.FindCapability("IMAP4rev1").empty());

    ASSERT_EQ(imap.Command("XLIST \"\" \"*\""), "OK");
    std::string listing;
    for (const auto& l : imap.FullResult)
        listing += l + "\n";
    for (const char* flag : {"\\Trash) \"/\" Trash", "\\Sent) \"/\" Sent", "\\Junk) \"/\" Junk"})
        EXPECT_NE(listing.find(flag), std::string::npos) << listing;

    const std::int64_t validity = imap.FolderStatus("INBOX", "UIDVALIDITY");
    EXPECT_GT(validity, 0);
    EXPECT_LE(validity, 0xFFFFFFFFLL);
    ASSERT_TRUE(imap.SelectFolder("INBOX"));
    EXPECT_EQ(imap.SelectedUIDvalidity, validity);

    const std::int64_t uid = WaitForMail(imap, token);
    ASSERT_GT(uid, 0) << "the mail was not delivered";
    TStringList all;
    ASSERT_TRUE(imap.Search("ALL", all));
    EXPECT_NE(std::find(all.begin(), all.end(), std::to_string(uid)), all.end());

    TStringList header, message;
    ASSERT_TRUE(imap.FetchHeader(uid, header));
    EXPECT_NE(std::find(header.begin(), header.end(), "Subject: vostrel-it " + token), header.end());
    EXPECT_EQ(header.back(), "");
    ASSERT_TRUE(imap.FetchMessage(uid, message));
    EXPECT_EQ(imap.FetchSize(uid), static_cast<std::int64_t>(JoinLines(message).size()));
    EXPECT_EQ(Attachment(message) == attachment, true) << "the attachment changed on the way";
    for (const char* line : {".", ".leading dot", "first line"})
        EXPECT_NE(std::find(message.begin(), message.end(), line), message.end()) << line;

    ASSERT_EQ(imap.Command("UID COPY " + std::to_string(uid) + " \"Trash\""), "OK") << imap.ResultString;
    ASSERT_EQ(imap.Command("UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Deleted)"), "OK");
    ASSERT_TRUE(imap.ExpungeFolder());
    ASSERT_TRUE(imap.Search("ALL", all));
    EXPECT_EQ(std::find(all.begin(), all.end(), std::to_string(uid)), all.end());
    EXPECT_GE(imap.FolderStatus("Trash", "MESSAGES"), 1);
    ASSERT_TRUE(imap.SelectFolder("Trash"));
    EXPECT_GT(WaitForMail(imap, token), 0);
    EXPECT_TRUE(imap.Logout());
}

TEST_F(MailServers, CertificatesThatDoNotMatchFailTheConnection) {
    // Postfix's second listener presents a certificate, from the same CA, for another host name.
    TSmtpClient smtp;
    auto e = Endpoints();
    e.smtpPort = std::atoi(Get("VOSTREL_SMTP_BADCERT_PORT").c_str());
    std::string reason, error;
    EXPECT_FALSE(ConnectSmtp(
        smtp, e, Get("VOSTREL_TEST_USER1"), Get("VOSTREL_TEST_PASSWORD1"),
        [&](TBlockSocket&, THookSocketReason r, const std::string& v) {
            if (r == THookSocketReason::Error)
                reason = v;
        },
        nullptr, nullptr, nullptr, error));
    EXPECT_FALSE(smtp.AuthDone);
    EXPECT_FALSE(smtp.Sock.IsTls());
    EXPECT_NE(reason.find("certificate verification failed"), std::string::npos) << reason;
    EXPECT_NE(reason.find("hostname mismatch"), std::string::npos) << reason;

    // Dovecot's certificate is sound but, without the test CA, not trusted.
    TImapClient imap;
    e = Endpoints();
    e.extraCaFile.clear();
    EXPECT_FALSE(ConnectImap(imap, e, Get("VOSTREL_TEST_USER1"), Get("VOSTREL_TEST_PASSWORD1"), nullptr,
                             nullptr, nullptr, nullptr, error));
    EXPECT_EQ(imap.Sock.LastError(), SockErrTls);
    EXPECT_NE(imap.Sock.LastErrorDesc().find("certificate verification failed"), std::string::npos);
}

TEST_F(MailServers, StopFlagEndsALargeFetchAtOnce) {
    const std::string token = Token();
    const auto mail =
        MakeMail(Get("VOSTREL_TEST_USER2"), Get("VOSTREL_TEST_USER1"), token, RandomBytes(6 << 20));
    ASSERT_TRUE(
        Send(Get("VOSTREL_TEST_USER2"), Get("VOSTREL_TEST_PASSWORD2"), Get("VOSTREL_TEST_USER1"), mail));
    TImapClient imap;
    ASSERT_TRUE(ConnectUser(imap, 1));
    ASSERT_TRUE(imap.SelectFolder("INBOX"));
    const std::int64_t uid = WaitForMail(imap, token);
    ASSERT_GT(uid, 0);

    // As the fetch queue does: a cancel request, turned into the stop flag by the heartbeat.
    std::atomic<bool> cancel{false};
    std::int64_t requestedAt = 0;
    const std::int64_t before = imap.Sock.BytesReceived();
    imap.Sock.OnStatus = [&](TBlockSocket& s, THookSocketReason r, const std::string&) {
        if (r == THookSocketReason::ReadCount && !cancel && s.BytesReceived() - before > (1 << 20)) {
            cancel = true;
            requestedAt = TickCountMs();
        }
    };
    imap.Sock.OnHeartbeat = [&](TBlockSocket& s) {
        if (cancel)
            s.StopFlag = true;
    };
    imap.Sock.HeartbeatRate = 200;
    TStringList message;
    const bool fetched = imap.FetchMessage(uid, message);
    const std::int64_t returnedAt = TickCountMs();
    if (!fetched) {
        EXPECT_EQ(imap.Sock.LastError(), SockErrAborted);
        EXPECT_EQ(imap.ResultString, "");
    }
    EXPECT_TRUE(cancel);
    EXPECT_LT(returnedAt - requestedAt, 500);

    // Set from another thread while the socket waits, the flag ends the wait within one heartbeat.
    imap.Sock.StopFlag = false;
    imap.Sock.OnStatus = nullptr;
    imap.Sock.OnHeartbeat = nullptr;
    TImapClient idle;
    ASSERT_TRUE(ConnectUser(idle, 1));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        requestedAt = TickCountMs();
        idle.Sock.StopFlag = true;
    });
    EXPECT_EQ(idle.Command("IDLE"), ""); // answered by "+ idling" and then nothing until DONE
    stopper.join();
    EXPECT_LT(TickCountMs() - requestedAt, 500);
    EXPECT_EQ(idle.Sock.LastError(), SockErrAborted);
}

} // namespace vr
