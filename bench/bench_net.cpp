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
#include "benchservers.h"
#include "mail/imapclient.h"
#include "mail/smtpclient.h"
#include "store/newguid.h"

namespace {

using namespace vr;
using namespace vr::bench;
namespace fs = std::filesystem;

// Builds one mail, sends it by our SMTP client and by curl, then looks it up in the recipient's
// INBOX and fetches it by our IMAP client and by curl. The sends come first because the fetches
// read the mail they leave behind. Both directions are timed with a login for each mail and with
// five mails after one login. Our side is a lambda run through Ours, curl's is an argument list
// run through Curl, and Report gets the two cost vectors. `settings` is shared by the helpers and
// must be filled at the start of main before Get or Endpoints is called.
test::TMailServersEnv settings;

const std::string& Get(const char* key) {
    return settings[key];
}

TMailEndpoints Endpoints() {
    return test::MailServersEndpoints(settings);
}

// Polls until the server has delivered the mail: up to 300 searches with 100 ms after each miss,
// so about 30 s plus the searches themselves. A failed search counts as a miss and is tried again.
// Several copies may match, and the first UID is enough because they carry the same message.
// Returns -1 when nothing turned up, which main tests as uid < 0.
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
    settings = ReadServerSettings(argc, argv);
    if (settings.empty())
        return 2;
    const int runs = 11;
    // The process id keeps the files of two benchmarks running at once apart.
    const fs::path dir = fs::temp_directory_path() / ("vostrel-bench-net-" + std::to_string(getpid()));
    fs::create_directories(dir);

    // The mail: the program's layout with one attachment of 5.2 MB, about 7 MB as sent.
    const fs::path attachment = dir / "attach.7z.001";
    // The fixed seed gives the same attachment bytes in every run, so times from different runs
    // are for the same load.
    std::mt19937_64 rng(42);
    WriteRandom(attachment, 5200 * 1024, rng);
    const std::string from = Get("VOSTREL_TEST_USER1"), to = Get("VOSTREL_TEST_USER2");
    // The new GUID lets FindUid tell this run's mail from those that earlier runs left in the
    // mailbox.
    const std::string subject = "vostrel-bench " + NewGuid();
    TProgramMail mail;
    mail.Sender = from;
    mail.Recipients = {to};
    mail.Subject = subject;
    mail.BodyLines = {"benchmark"};
    mail.BatchGuid = NewGuid();
    mail.MailGuid = NewGuid();
    // The size 5200 * 1024 = 5324800 must equal what WriteRandom wrote above, here and in
    // mail.Info below; change them together. Base64 turns 3 bytes into 4, so this attachment alone
    // takes about 7.1 million characters before line breaks.
    mail.Attachments.push_back({attachment.string(), NewGuid(), TAttachInfo{ZipNone, 5200 * 1024, 0}});
    mail.Info = {0, PackAllFilesOneMail, ZipNone, 1, 1, 0, 5200 * 1024, 5200 * 1024, 5200 * 1024};
    TMimeMessage message;
    BuildProgramMail(mail, message);
    const TLines lines = message.Lines;
    // The same message in two forms: our client sends `lines`, while curl uploads `text` from the
    // file. The size of `text` is also what our client passes to SendMailFrom.
    const std::string text = LinesToText(lines);
    const fs::path eml = dir / "mail.eml";
    std::ofstream(eml, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("mail of %.2f MB, %zu lines\n", mb, lines.size());

    const std::string ca = Get("VOSTREL_CA_FILE");
    const std::string smtpUrl = "smtp://" + Get("VOSTREL_SMTP_HOST") + ":" + Get("VOSTREL_SMTP_PORT");
    // --ssl-reqd makes curl fail rather than go on without TLS. The upload triple "-T", file, URL
    // must stay last, because the session variant below cuts off the last three entries and
    // repeats them.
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
    // One whole session, from connecting to Quit, because a curl process also connects and logs in
    // anew on each run. The && chain stops at the first refused step, and Quit is called after a
    // failure too.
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
    // Requiring exactly four arguments is what makes reading argv[3] valid further down.
    const bool repeat = argc == 4 && std::string(argv[2]) == "--repeat";
    // With --repeat the timed sends are skipped, so this one send puts the mail in the mailbox for
    // the fetches.
    if (repeat && !ourSend())
        return 1;
    std::vector<TCost> ours, curl;
    for (int i = 0; !repeat && i < runs; ++i) {
        ours.push_back(Ours(ourSend));
        curl.push_back(Curl(curlSend));
    }
    if (!repeat)
        Report("smtp-send", ours, curl, mb);

    // Within one session: several mails after one login (curl reuses its connection across URLs).
    const int perSession = 5;
    // Keeps the options and login, then appends the upload triple five times, which adds 15
    // arguments. One curl process then sends five mails.
    std::vector<std::string> curlSendMany(curlSend.begin(), curlSend.end() - 3);
    for (int k = 0; k < perSession; ++k)
        curlSendMany.insert(curlSendMany.end(), {"-T", eml.string(), smtpUrl});
    const auto ourSendMany = [&] {
        TSmtpClient smtp;
        std::string error;
        bool ok = ConnectSmtp(smtp, Endpoints(), from, Get("VOSTREL_TEST_PASSWORD1"), nullptr, nullptr,
                              nullptr, nullptr, error);
        // The login stands before the loop, so its cost is spread over five mails; the first
        // failure ends the loop and becomes the result.
        for (int k = 0; ok && k < perSession; ++k)
            ok = smtp.SendMailFrom(from, static_cast<std::int64_t>(text.size())) && smtp.SendRcptTo(to) &&
                 smtp.SendData(lines);
        smtp.Quit();
        return ok;
    };
    // The vectors are reused from the single sends and must be emptied, or the old costs would be
    // mixed into this figure.
    ours.clear();
    curl.clear();
    for (int i = 0; !repeat && i < 5; ++i) {
        ours.push_back(Ours(ourSendMany));
        curl.push_back(Curl(curlSendMany));
    }
    if (!repeat)
        Report("smtp-send-session", ours, curl, mb * perSession);

    // A separate session finds the UID and logs out before any fetch is timed. Unlike a sequence
    // number, a UID still names the same mail in later sessions, so our client and curl can both
    // use it.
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
    // For profiling our fetch alone: bench_net ENVFILE --repeat <lines|text> fetches the mail 20 times in
    // one session, as lines (the split the benchmark times) or as the text the fetch queue stores.
    if (repeat) {
        TImapClient imap;
        bool ok = ConnectImap(imap, Endpoints(), to, Get("VOSTREL_TEST_PASSWORD2"), nullptr, nullptr, nullptr,
                              nullptr, error) &&
                  imap.SelectFolder("INBOX");
        // Connecting, login and folder selection are done before the clock starts, so the cost
        // covers the fetches alone. If they failed, `ok` is already false, the loop does nothing
        // and the program returns 1.
        const TCost cost = Ours([&] {
            for (int k = 0; ok && k < 20; ++k) {
                TLines gotLines;
                std::string gotText;
                // Any third argument other than "text" selects the line form.
                ok = std::string(argv[3]) == "text" ? imap.FetchMessage(uid, gotText)
                                                    : imap.FetchMessage(uid, gotLines);
            }
            return ok;
        });
        std::printf("20 fetches: %.1f ms, cpu %.1f ms\n", cost.wall * 1e3, cost.cpu * 1e3);
        imap.Logout();
        fs::remove_all(dir);
        return ok ? 0 : 1;
    }
    const std::string imapUrl = "imaps://" + Get("VOSTREL_IMAP_HOST") + ":" + Get("VOSTREL_IMAP_PORT") +
                                "/INBOX;UID=" + std::to_string(uid);
    // The output goes to /dev/null, so curl's time holds no disk writing. As with the uploads, the
    // last three entries are the part repeated for the session variant.
    const std::vector<std::string> curlFetch = {"curl", "-sS",       "--cacert",
                                                ca,     "-u",        to + ":" + Get("VOSTREL_TEST_PASSWORD2"),
                                                "-o",   "/dev/null", imapUrl};
    // The fetch queue takes a mail as the text the server sent and writes it to disk as it is: that is
    // what "imap-fetch" times. "imap-fetch-lines" times the same fetch cut into lines, as a caller of the
    // line form gets it.
    std::size_t fetchedBytes = 0;
    // Fetches the mail in one of the two forms and leaves its size in fetchedBytes. That variable
    // is overwritten, not added to, so after a loop it holds the size of one mail.
    const auto fetchOne = [&](TImapClient& imap, bool asLines) {
        std::string got;
        TLines gotLines;
        const bool ok = asLines ? imap.FetchMessage(uid, gotLines) : imap.FetchMessage(uid, got);
        fetchedBytes = got.size();
        // The split lines lack their CRLF, so 2 is added for each: the lines "ab" and "" count as
        // 4 + 2 = 6 bytes. In the text form gotLines is empty and the size of `got` stands.
        for (const auto& l : gotLines)
            fetchedBytes += l.size() + 2;
        // An empty mail counts as a failure, even if the client reported success.
        return ok && fetchedBytes > 0;
    };
    for (const bool asLines : {false, true}) {
        // Login and folder selection are timed along with the fetch, to match curl, which starts a
        // new connection in each run.
        const auto ourFetch = [&] {
            TImapClient imap;
            std::string e;
            bool ok = ConnectImap(imap, Endpoints(), to, Get("VOSTREL_TEST_PASSWORD2"), nullptr, nullptr,
                                  nullptr, nullptr, e) &&
                      imap.SelectFolder("INBOX") && fetchOne(imap, asLines);
            imap.Logout();
            return ok;
        };
        ours.clear();
        curl.clear();
        for (int i = 0; i < runs; ++i) {
            ours.push_back(Ours(ourFetch));
            curl.push_back(Curl(curlFetch));
        }
        Report(asLines ? "imap-fetch-lines" : "imap-fetch", ours, curl,
               static_cast<double>(fetchedBytes) / 1e6);
    }

    // Drops the single output and URL, then adds them five times; curl pairs each -o with one URL,
    // so every URL needs its own.
    std::vector<std::string> curlFetchMany(curlFetch.begin(), curlFetch.end() - 3);
    for (int k = 0; k < perSession; ++k)
        curlFetchMany.insert(curlFetchMany.end(), {"-o", "/dev/null", imapUrl});
    const auto ourFetchMany = [&] {
        TImapClient imap;
        std::string e;
        bool ok = ConnectImap(imap, Endpoints(), to, Get("VOSTREL_TEST_PASSWORD2"), nullptr, nullptr, nullptr,
                              nullptr, e) &&
                  imap.SelectFolder("INBOX");
        for (int k = 0; ok && k < perSession; ++k)
            ok = fetchOne(imap, false);
        imap.Logout();
        return ok;
    };
    ours.clear();
    curl.clear();
    for (int i = 0; i < 5; ++i) {
        ours.push_back(Ours(ourFetchMany));
        curl.push_back(Curl(curlFetchMany));
    }
    // fetchedBytes is the size of the last mail fetched, so it is multiplied by the five mails of
    // a session.
    Report("imap-fetch-session", ours, curl, static_cast<double>(fetchedBytes) * perSession / 1e6);
    fs::remove_all(dir);
    return 0;
}
