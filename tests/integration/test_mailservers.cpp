// Against the local Postfix and Dovecot that scripts/mailservers.sh runs (see docs/mail-servers.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "base/tdatetime.h"
#include "base/textutil.h"
#include "base/vr_const.h"
#include "batch/maillayout.h"
#include "mail/imapclient.h"
#include "mail/mailparts.h"
#include "mail/smtpclient.h"
#include "mailboxprobe.h"
#include "mailserversenv.h"
#include "store/newguid.h"
#include "testsupport.h"

namespace vr {

namespace {

std::string RandomBytes(std::size_t n) {
    std::mt19937_64 gen(std::random_device{}());
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

// The program's own mail: a text part (with lines that need dot-stuffing) and `file` as attachment.
TLines MakeMail(const std::string& from, const std::string& to, const std::string& token,
                const std::filesystem::path& file) {
    TProgramMail mail;
    mail.Sender = from;
    mail.Recipients = {to};
    mail.Subject = "vostrel-it " + token;
    mail.BodyLines = {"first line", ".", ".leading dot"};
    mail.BatchGuid = NewGuid();
    mail.MailGuid = NewGuid();
    const auto size = static_cast<std::int32_t>(std::filesystem::file_size(file));
    mail.Attachments.push_back({file.string(), NewGuid(), TAttachInfo{ZipNone, size, 0}});
    mail.Info = {0, PackAllFilesOneMail, ZipNone, 1, 1, 0, size, size, size};
    TMimeMessage message;
    BuildProgramMail(mail, message);
    return message.Lines;
}

std::filesystem::path RandomFile(const test::TTempDir& dir, std::size_t size) {
    const auto path = dir / "attach.7z.001";
    test::WriteFile(path, RandomBytes(size));
    return path;
}

// The bytes of the program's attachment in a received mail.
std::string Attachment(const TLines& lines) {
    TMimeMessage message;
    message.Lines = lines;
    message.Parse();
    std::string bytes, name;
    for (auto& part : message.Root.SubParts)
        if (ExtractFilePart(*part, bytes, name))
            return bytes;
    return {};
}

// The lines after the header block.
TLines Body(const TLines& lines) {
    const auto blank = std::find(lines.begin(), lines.end(), std::string());
    return blank == lines.end() ? TLines() : TLines(blank + 1, lines.end());
}

bool Send(const std::string& from, const std::string& password, const std::string& to, const TLines& lines) {
    TSmtpClient smtp;
    std::string error;
    if (!ConnectSmtp(smtp, test::ServerEndpoints(), from, password, nullptr, nullptr, nullptr, nullptr,
                     error)) {
        ADD_FAILURE() << error;
        return false;
    }
    const bool ok = smtp.SendMailFrom(from, static_cast<std::int64_t>(LinesToText(lines).size())) &&
                    smtp.SendRcptTo(to) && smtp.SendData(lines);
    EXPECT_TRUE(ok) << smtp.ResultString;
    smtp.Quit();
    return ok;
}

// Delivery runs after the SMTP transaction: the UID of the mail with the token in its subject once it
// came, -1 when it did not.
std::int64_t WaitForMail(TImapClient& imap, const std::string& token) {
    const auto uids = test::WaitForSubject(imap, token, 1);
    return uids.empty() ? -1 : uids.back();
}

class MailServers : public testing::Test {
protected:
    void SetUp() override {
        if (test::ServerSetting("VOSTREL_SMTP_PORT").empty())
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
    ASSERT_TRUE(ConnectSmtp(smtp, test::ServerEndpoints(), test::ServerSetting("VOSTREL_TEST_USER1"),
                            test::ServerSetting("VOSTREL_TEST_PASSWORD1"), nullptr, nullptr, monitor, nullptr,
                            error))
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
    plain.TargetHost = test::ServerSetting("VOSTREL_SMTP_HOST");
    plain.TargetPort = test::ServerSetting("VOSTREL_SMTP_PORT");
    plain.AutoTLS = true;
    plain.Sock.ExtraCaFile = test::ServerSetting("VOSTREL_CA_FILE");
    ASSERT_TRUE(plain.Login());
    EXPECT_FALSE(plain.AuthDone);
    EXPECT_TRUE(plain.Sock.IsTls());
    EXPECT_NE(UpperAscii(plain.FindCapability("AUTH ")).find("LOGIN"), std::string::npos);
    plain.UserName = test::ServerSetting("VOSTREL_TEST_USER2");
    plain.Password = test::ServerSetting("VOSTREL_TEST_PASSWORD2");
    EXPECT_TRUE(plain.AuthenticateLogin()) << plain.ResultString;
    EXPECT_EQ(plain.ResultCode, 235);
    plain.Quit();
}

TEST_F(MailServers, WrongPasswordsAreRefusedWithTheServersText) {
    // From local addresses of their own, which proves the binding to IPInterface as well.
    TSmtpClient smtp;
    smtp.IPInterface = "127.0.0.2";
    std::string error;
    EXPECT_FALSE(ConnectSmtp(smtp, test::ServerEndpoints(), test::ServerSetting("VOSTREL_TEST_USER1"),
                             "wrong-password", nullptr, nullptr, nullptr, nullptr, error));
    EXPECT_FALSE(smtp.AuthDone);
    EXPECT_EQ(smtp.ResultCode, 535);
    EXPECT_NE(error.find("535"), std::string::npos) << error;
    EXPECT_EQ(error.find("wrong-password"), std::string::npos);
    smtp.Quit();

    TImapClient imap;
    imap.IPInterface = "127.0.0.3";
    EXPECT_FALSE(ConnectImap(imap, test::ServerEndpoints(), test::ServerSetting("VOSTREL_TEST_USER1"),
                             "wrong-password", nullptr, nullptr, nullptr, nullptr, error));
    EXPECT_NE(error.find(" NO "), std::string::npos) << error;
    EXPECT_EQ(error.find("wrong-password"), std::string::npos);
}

TEST_F(MailServers, MailWithLargeAttachmentTravelsIntactAndIsDeleted) {
    const std::string token = test::Token();
    test::TTempDir dir;
    const auto file = RandomFile(dir, 5 * 1024 * 1024);
    const auto mail = MakeMail(test::ServerSetting("VOSTREL_TEST_USER1"),
                               test::ServerSetting("VOSTREL_TEST_USER2"), token, file);
    const bool dotLines =
        std::any_of(mail.begin(), mail.end(), [](const auto& l) { return l.rfind('.', 0) == 0; });
    EXPECT_TRUE(dotLines) << "the mail should hold lines that need dot-stuffing";
    ASSERT_TRUE(Send(test::ServerSetting("VOSTREL_TEST_USER1"), test::ServerSetting("VOSTREL_TEST_PASSWORD1"),
                     test::ServerSetting("VOSTREL_TEST_USER2"), mail));

    TImapClient imap;
    std::string error;
    ASSERT_TRUE(test::ConnectTestUser(imap, test::ServerSettings(), 2, &error))
        << error; // its password holds a quote and a backslash
    EXPECT_TRUE(imap.Sock.IsTls());
    EXPECT_FALSE(imap.FindCapability("IMAP4rev1").empty());

    ASSERT_EQ(imap.Command("XLIST \"\" \"*\""), "OK");
    std::string listing;
    for (const auto& l : imap.FullResult)
        listing += l + "\n";
    for (const char* flag : {"\\Trash) \"/\" Trash", "\\Sent) \"/\" Sent", "\\Junk) \"/\" Junk"})
        EXPECT_NE(listing.find(flag), std::string::npos) << listing;

    ASSERT_TRUE(imap.SelectFolder("INBOX"));
    const std::int64_t uid = WaitForMail(imap, token);
    ASSERT_GT(uid, 0) << "the mail was not delivered";
    // Asked only once the delivery is done: while it makes a new account's INBOX, Dovecot may answer
    // STATUS with UIDVALIDITY 0.
    const std::int64_t validity = imap.FolderStatus("INBOX", "UIDVALIDITY");
    EXPECT_GT(validity, 0);
    EXPECT_LE(validity, 0xFFFFFFFFLL);
    ASSERT_TRUE(imap.SelectFolder("INBOX"));
    EXPECT_EQ(imap.SelectedUIDvalidity, validity);
    TLines all;
    ASSERT_TRUE(imap.Search("ALL", all));
    EXPECT_NE(std::find(all.begin(), all.end(), std::to_string(uid)), all.end());

    TLines header, message;
    ASSERT_TRUE(imap.FetchHeader(uid, header));
    EXPECT_NE(std::find(header.begin(), header.end(), "Subject: vostrel-it " + token), header.end());
    EXPECT_EQ(header.back(), "");
    ASSERT_TRUE(imap.FetchMessage(uid, message));
    EXPECT_EQ(imap.FetchSize(uid), static_cast<std::int64_t>(LinesToText(message).size()));
    EXPECT_EQ(Body(message), Body(mail));
    EXPECT_EQ(Attachment(message) == test::ReadFile(file), true) << "the attachment changed on the way";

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
    auto e = test::ServerEndpoints();
    e.smtpPort = std::atoi(test::ServerSetting("VOSTREL_SMTP_BADCERT_PORT").c_str());
    std::string reason, error;
    EXPECT_FALSE(ConnectSmtp(
        smtp, e, test::ServerSetting("VOSTREL_TEST_USER1"), test::ServerSetting("VOSTREL_TEST_PASSWORD1"),
        [&](TBlockSocket&, TSocketEvent r, const std::string& v) {
            if (r == TSocketEvent::Error)
                reason = v;
        },
        nullptr, nullptr, nullptr, error));
    EXPECT_FALSE(smtp.AuthDone);
    EXPECT_FALSE(smtp.Sock.IsTls());
    EXPECT_NE(reason.find("certificate verification failed"), std::string::npos) << reason;
    EXPECT_NE(reason.find("hostname mismatch"), std::string::npos) << reason;
    EXPECT_NE(error.find("hostname mismatch (certificate subject: "), std::string::npos) << error;

    // Dovecot's certificate is sound but, without the test CA, not trusted.
    TImapClient imap;
    e = test::ServerEndpoints();
    e.extraCaFile.clear();
    EXPECT_FALSE(ConnectImap(imap, e, test::ServerSetting("VOSTREL_TEST_USER1"),
                             test::ServerSetting("VOSTREL_TEST_PASSWORD1"), nullptr, nullptr, nullptr,
                             nullptr, error));
    EXPECT_EQ(imap.Sock.LastError(), SockErrTls);
    EXPECT_NE(imap.Sock.ErrorText().find("certificate verification failed"), std::string::npos);
    EXPECT_NE(error.find("certificate verification failed"), std::string::npos) << error;
}

// Both kinds of TLS for both protocols: Dovecot's plain listener with STARTTLS and Postfix's submission
// with implicit TLS log in; a choice that does not fit the port fails with words that name the other.
TEST_F(MailServers, BothKindsOfTlsForBothProtocols) {
    const std::string user = test::ServerSetting("VOSTREL_TEST_USER1");
    const std::string password = test::ServerSetting("VOSTREL_TEST_PASSWORD1");
    auto e = test::ServerEndpoints();
    e.imapPort = std::atoi(test::ServerSetting("VOSTREL_IMAP_STARTTLS_PORT").c_str());
    e.imapSecurity = TMailSecurity::StartTls;
    e.smtpPort = std::atoi(test::ServerSetting("VOSTREL_SMTPS_PORT").c_str());
    e.smtpSecurity = TMailSecurity::Tls;
    ASSERT_GT(e.imapPort, 0);
    ASSERT_GT(e.smtpPort, 0);
    std::string error;
    TImapClient imap;
    ASSERT_TRUE(ConnectImap(imap, e, user, password, nullptr, nullptr, nullptr, nullptr, error)) << error;
    EXPECT_TRUE(imap.Sock.IsTls());
    EXPECT_TRUE(imap.SelectFolder("INBOX")) << imap.ResultString;
    imap.Logout();
    TSmtpClient smtp;
    ASSERT_TRUE(ConnectSmtp(smtp, e, user, password, nullptr, nullptr, nullptr, nullptr, error)) << error;
    EXPECT_TRUE(smtp.Sock.IsTls());
    EXPECT_TRUE(smtp.ESMTPSize);
    smtp.Quit();

    // Implicit TLS against the plain ports.
    e.imapSecurity = TMailSecurity::Tls;
    e.smtpPort = std::atoi(test::ServerSetting("VOSTREL_SMTP_PORT").c_str());
    TImapClient wrongImap;
    EXPECT_FALSE(ConnectImap(wrongImap, e, user, password, nullptr, nullptr, nullptr, nullptr, error));
    EXPECT_NE(error.find("choose STARTTLS"), std::string::npos) << error;
    TSmtpClient wrongSmtp;
    EXPECT_FALSE(ConnectSmtp(wrongSmtp, e, user, password, nullptr, nullptr, nullptr, nullptr, error));
    EXPECT_NE(error.find("choose STARTTLS"), std::string::npos) << error;
    // STARTTLS against the implicit-TLS port: the greeting never comes.
    e.smtpPort = std::atoi(test::ServerSetting("VOSTREL_SMTPS_PORT").c_str());
    e.smtpSecurity = TMailSecurity::StartTls;
    TSmtpClient waiting;
    waiting.Timeout = 1000;
    EXPECT_FALSE(ConnectSmtp(waiting, e, user, password, nullptr, nullptr, nullptr, nullptr, error));
    EXPECT_NE(error.find("choose TLS"), std::string::npos) << error;
    waiting.Sock.CloseSocket();
}

TEST_F(MailServers, CommandsAfterTheServerLeftFailQuietly) {
    TImapClient imap;
    ASSERT_TRUE(test::ConnectTestUser(imap, test::ServerSettings(), 1));
    ASSERT_EQ(imap.Command("LOGOUT"), "OK"); // the server closes its side; our socket stays open
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(imap.Noop()); // writing into the closed TLS connection must not end the program
    EXPECT_NE(imap.Sock.LastError(), 0);
    imap.Sock.CloseSocket();
}

TEST_F(MailServers, StopFlagEndsALargeFetchAtOnce) {
    const std::string token = test::Token();
    test::TTempDir dir;
    const auto mail = MakeMail(test::ServerSetting("VOSTREL_TEST_USER2"),
                               test::ServerSetting("VOSTREL_TEST_USER1"), token, RandomFile(dir, 6 << 20));
    ASSERT_TRUE(Send(test::ServerSetting("VOSTREL_TEST_USER2"), test::ServerSetting("VOSTREL_TEST_PASSWORD2"),
                     test::ServerSetting("VOSTREL_TEST_USER1"), mail));
    TImapClient imap;
    ASSERT_TRUE(test::ConnectTestUser(imap, test::ServerSettings(), 1));
    ASSERT_TRUE(imap.SelectFolder("INBOX"));
    const std::int64_t uid = WaitForMail(imap, token);
    ASSERT_GT(uid, 0);

    // As the fetch queue does: a cancel request, turned into the stop flag by the heartbeat.
    std::atomic<bool> cancel{false};
    std::int64_t requestedAt = 0;
    const std::int64_t before = imap.Sock.BytesReceived();
    // The handler stands for a consumer slower than loopback: its pause after the request outlasts a
    // heartbeat period, so the heartbeat always fires while most of the literal is still on its way.
    imap.Sock.OnStatus = [&](TBlockSocket& s, TSocketEvent r, const std::string&) {
        if (r == TSocketEvent::ReadCount && !cancel && s.BytesReceived() - before > (1 << 20)) {
            cancel = true;
            requestedAt = TickCountMs();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    };
    imap.Sock.OnHeartbeat = [&](TBlockSocket& s) {
        if (cancel)
            s.StopFlag = true;
    };
    imap.Sock.HeartbeatRate = 10;
    TLines message;
    EXPECT_FALSE(imap.FetchMessage(uid, message));
    const std::int64_t returnedAt = TickCountMs();
    EXPECT_EQ(imap.Sock.LastError(), SockErrAborted);
    EXPECT_EQ(imap.ResultString, "");
    EXPECT_LT(imap.Sock.BytesReceived() - before, 6 << 20) << "the fetch ran to its end";
    EXPECT_TRUE(cancel);
    EXPECT_LT(returnedAt - requestedAt, 5000); // far below the transfer of the rest on a slow machine

    // Set from another thread while the socket waits, the flag ends the wait within one heartbeat.
    imap.Sock.StopFlag = false;
    imap.Sock.OnStatus = nullptr;
    imap.Sock.OnHeartbeat = nullptr;
    TImapClient idle;
    ASSERT_TRUE(test::ConnectTestUser(idle, test::ServerSettings(), 1));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        requestedAt = TickCountMs();
        idle.Sock.StopFlag = true;
    });
    EXPECT_EQ(idle.Command("IDLE"), ""); // answered by "+ idling" and then nothing until DONE
    stopper.join();
    EXPECT_LT(TickCountMs() - requestedAt, 5000); // one heartbeat on an idle machine
    EXPECT_EQ(idle.Sock.LastError(), SockErrAborted);
}

} // namespace vr
