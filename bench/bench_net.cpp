// SMTP upload and IMAP fetch of one mail of about 7 MB by our clients and by curl, against the local
// Postfix and Dovecot (bench/net.sh starts them). Prints "<name> ratio=<curl's time / ours>" lines, wall
// time and CPU time, then the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/vr_const.h"
#include "batch/maillayout.h"
#include "benchcost.h"
#include "benchfiles.h"
#include "mail/imapclient.h"
#include "mail/smtpclient.h"
#include "mailserversenv.h"
#include "store/newguid.h"

namespace {

using namespace vr;
using namespace vr::bench;
namespace fs = std::filesystem;

test::TMailServersEnv settings;

const std::string& Get(const char* key) {
    return settings[key];
}

TMailEndpoints Endpoints() {
    return test::MailServersEndpoints(settings);
}

std::int64_t FindUid(TImapClient& imap, const std::string& subject) {
    for (int i = 0; i < 300; ++i) {
        TLines uids;
        if (imap.Search("HEADER Subject \"" + subject + "\"", uids) && !uids.empty())
            return std::atoll(uids.front().c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    const char* envFile = argc > 1 ? argv[1] : "build/mailservers.env";
    settings = test::ReadMailServersEnv(envFile);
    if (Get("VOSTREL_SMTP_PORT").empty()) {
        std::fprintf(stderr, "no server settings in %s (scripts/mailservers.sh start)\n", envFile);
        return 2;
    }
    const int runs = 11;
    const fs::path dir = fs::temp_directory_path() / ("vostrel-bench-net-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // The mail: the program's layout with one attachment of 5.2 MB, about 7 MB as sent.
    const fs::path attachment = dir / "attach.7z.001";
    std::mt19937_64 rng(42);
    WriteRandom(attachment, 5200 * 1024, rng);
    const std::string from = Get("VOSTREL_TEST_USER1"), to = Get("VOSTREL_TEST_USER2");
    const std::string subject = "vostrel-bench " + NewGuid();
    TProgramMail mail;
    mail.Sender = from;
    mail.Recipients = {to};
    mail.Subject = subject;
    mail.BodyLines = {"benchmark"};
    mail.BatchGuid = NewGuid();
    mail.MailGuid = NewGuid();
    mail.Attachments.push_back({attachment.string(), NewGuid(), TAttachInfo{ZipNone, 5200 * 1024, 0}});
    mail.Info = {0, PackAllFilesOneMail, ZipNone, 1, 1, 0, 5200 * 1024, 5200 * 1024, 5200 * 1024};
    TMimeMessage message;
    BuildProgramMail(mail, message);
    const TLines lines = message.Lines;
    const std::string text = LinesToText(lines);
    const fs::path eml = dir / "mail.eml";
    std::ofstream(eml, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("mail of %.2f MB, %zu lines\n", mb, lines.size());

    const std::string ca = Get("VOSTREL_CA_FILE");
    const std::string smtpUrl = "smtp://" + Get("VOSTREL_SMTP_HOST") + ":" + Get("VOSTREL_SMTP_PORT");
    const std::vector<std::string> curlSend = {"curl",
                                               "-sS",
                                               "--ssl-reqd",
                                               "--cacert",
                                               ca,
                                               "-u",
                                               from + ":" + Get("VOSTREL_TEST_PASSWORD1"),
                                               "--mail-from",
                                               from,
                                               "--mail-rcpt",
                                               to,
                                               "-T",
                                               eml.string(),
                                               smtpUrl};
    const auto ourSend = [&] {
        TSmtpClient smtp;
        std::string error;
        bool ok = ConnectSmtp(smtp, Endpoints(), from, Get("VOSTREL_TEST_PASSWORD1"), nullptr, nullptr,
                              nullptr, nullptr, error) &&
                  smtp.SendMailFrom(from, static_cast<std::int64_t>(text.size())) && smtp.SendRcptTo(to) &&
                  smtp.SendData(lines);
        smtp.Quit();
        return ok;
    };
    std::vector<TCost> ours, curl;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(Ours(ourSend));
        curl.push_back(Curl(curlSend));
    }
    Report("smtp-send", ours, curl, mb);

    // Within one session: several mails after one login (curl reuses its connection across URLs).
    const int perSession = 5;
    std::vector<std::string> curlSendMany(curlSend.begin(), curlSend.end() - 3);
    for (int k = 0; k < perSession; ++k)
        curlSendMany.insert(curlSendMany.end(), {"-T", eml.string(), smtpUrl});
    const auto ourSendMany = [&] {
        TSmtpClient smtp;
        std::string error;
        bool ok = ConnectSmtp(smtp, Endpoints(), from, Get("VOSTREL_TEST_PASSWORD1"), nullptr, nullptr,
                              nullptr, nullptr, error);
        for (int k = 0; ok && k < perSession; ++k)
            ok = smtp.SendMailFrom(from, static_cast<std::int64_t>(text.size())) && smtp.SendRcptTo(to) &&
                 smtp.SendData(lines);
        smtp.Quit();
        return ok;
    };
    ours.clear();
    curl.clear();
    for (int i = 0; i < 5; ++i) {
        ours.push_back(Ours(ourSendMany));
        curl.push_back(Curl(curlSendMany));
    }
    Report("smtp-send-session", ours, curl, mb * perSession);

    TImapClient finder;
    std::string error;
    if (!ConnectImap(finder, Endpoints(), to, Get("VOSTREL_TEST_PASSWORD2"), nullptr, nullptr, nullptr,
                     nullptr, error) ||
        !finder.SelectFolder("INBOX")) {
        std::fprintf(stderr, "IMAP login failed: %s\n", error.c_str());
        return 1;
    }
    const std::int64_t uid = FindUid(finder, subject);
    finder.Logout();
    if (uid < 0) {
        std::fprintf(stderr, "the mail did not arrive\n");
        return 1;
    }
    const std::string imapUrl = "imaps://" + Get("VOSTREL_IMAP_HOST") + ":" + Get("VOSTREL_IMAP_PORT") +
                                "/INBOX;UID=" + std::to_string(uid);
    const std::vector<std::string> curlFetch = {"curl", "-sS",       "--cacert",
                                                ca,     "-u",        to + ":" + Get("VOSTREL_TEST_PASSWORD2"),
                                                "-o",   "/dev/null", imapUrl};
    std::size_t fetchedBytes = 0;
    const auto ourFetch = [&] {
        TImapClient imap;
        std::string e;
        TLines got;
        bool ok = ConnectImap(imap, Endpoints(), to, Get("VOSTREL_TEST_PASSWORD2"), nullptr, nullptr, nullptr,
                              nullptr, e) &&
                  imap.SelectFolder("INBOX") && imap.FetchMessage(uid, got);
        imap.Logout();
        fetchedBytes = 0;
        for (const auto& l : got)
            fetchedBytes += l.size() + 2;
        return ok && !got.empty();
    };
    ours.clear();
    curl.clear();
    for (int i = 0; i < runs; ++i) {
        ours.push_back(Ours(ourFetch));
        curl.push_back(Curl(curlFetch));
    }
    Report("imap-fetch", ours, curl, static_cast<double>(fetchedBytes) / 1e6);

    std::vector<std::string> curlFetchMany(curlFetch.begin(), curlFetch.end() - 3);
    for (int k = 0; k < perSession; ++k)
        curlFetchMany.insert(curlFetchMany.end(), {"-o", "/dev/null", imapUrl});
    const auto ourFetchMany = [&] {
        TImapClient imap;
        std::string e;
        bool ok = ConnectImap(imap, Endpoints(), to, Get("VOSTREL_TEST_PASSWORD2"), nullptr, nullptr, nullptr,
                              nullptr, e) &&
                  imap.SelectFolder("INBOX");
        for (int k = 0; ok && k < perSession; ++k) {
            TLines got;
            ok = imap.FetchMessage(uid, got) && !got.empty();
        }
        imap.Logout();
        return ok;
    };
    ours.clear();
    curl.clear();
    for (int i = 0; i < 5; ++i) {
        ours.push_back(Ours(ourFetchMany));
        curl.push_back(Curl(curlFetchMany));
    }
    Report("imap-fetch-session", ours, curl, static_cast<double>(fetchedBytes) * perSession / 1e6);
    fs::remove_all(dir);
    return 0;
}
