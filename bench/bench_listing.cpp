// Listing a folder of 5,000 small mails into an empty cache with the message listing job, against
// Python's imaplib fetching the same sizes and headers with one UID FETCH 1:* on the same Dovecot
// (bench/listing.sh starts it). Prints "listing ratio=<imaplib's time / ours>", the same for the CPU time
// of the two clients, the commands we sent per message, and the FETCH commands of a second listing right
// after (there must be none). With BENCH_LINK set both go through the link emulator's long link (40 ms
// round trip, 16 Mbit/s per connection, 100 Mbit/s in all) and the lines are named "longlink-listing".
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "base/worker.h"
#include "linkemu.h"
#include "mail/imapclient.h"
#include "mailserversenv.h"
#include "server/imapjobs.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace {

using namespace vr;

constexpr int MailCount = 5000;
constexpr int Runs = 12;      // even: each side goes first as often
constexpr int LinkedRuns = 4; // over the long link a run takes seconds

test::TMailServersEnv settings;

const std::string& Get(const char* key) {
    return settings[key];
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "listing: %s\n", what.c_str());
    std::exit(1);
}

// What our client wrote: commands, and how many of them were FETCHes.
struct TSent {
    int commands = 0;
    int fetches = 0;
};

bool Login(TImapClient& imap, TSent* sent) {
    std::string error;
    TTrafficHandler monitor;
    if (sent)
        monitor = [sent](TBlockSocket&, bool writing, const char* buffer, std::size_t length) {
            if (!writing)
                return;
            const std::string_view text(buffer, length);
            ++sent->commands;
            if (text.find(" UID FETCH ") != std::string_view::npos)
                ++sent->fetches;
        };
    return ConnectImap(imap, test::MailServersEndpoints(settings), Get("VOSTREL_TEST_USER1"),
                       Get("VOSTREL_TEST_PASSWORD1"), nullptr, nullptr, monitor, nullptr, error);
}

// Makes the folder with its mails; a kept folder that exists already is used as it is.
void Fill(const std::string& folder, bool kept) {
    TImapClient imap;
    if (!Login(imap, nullptr))
        Fail("login");
    if (imap.Command("CREATE " + QuoteImapString(folder)) != "OK") {
        if (kept)
            return;
        Fail("cannot make the folder: " + imap.ResultString);
    }
    const std::string append = " APPEND " + QuoteImapString(folder);
    std::string out;
    for (int i = 0; i < MailCount; ++i) {
        const std::string n = std::to_string(i);
        std::string mail = "From: a@vostrel.test\r\nTo: b@vostrel.test\r\nSubject: mail ";
        mail += n;
        mail += "\r\nDate: Tue, 15 Dec 2026 05:00:00 +0000\r\nMessage-ID: <";
        mail += n;
        mail += "@vostrel.test>\r\n\r\nbody\r\n";
        out += 'A';
        out += n;
        out += append;
        out += " {" + std::to_string(mail.size()) + "+}\r\n";
        out += mail;
        out += "\r\n";
    }
    if (!imap.Sock.WriteText(out))
        Fail("append");
    for (int done = 0; done < MailCount;) {
        const std::string line = imap.Sock.ReadLine(60000);
        if (imap.Sock.LastError() != 0)
            Fail("append: " + imap.Sock.ErrorText());
        if (line.rfind("A", 0) == 0)
            ++done;
    }
}

// The CPU seconds this process has spent, all threads together.
double CpuSeconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// One listing of the folder into `app`'s store; the wall time in seconds, and the CPU time in `cpu`.
double Ours(TVRAPP& app, const TMailFolderCacheData& folder, TSent& sent, int& listed, double& cpu) {
    // As in the program: the job runs on a thread of its own, its store writes on this one.
    TLoopDispatcher ui;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    TImapClient imap;
    if (!Login(imap, &sent))
        Fail("our login");
    TFolderList job(ui, app, nullptr, folder);
    job.SetImap(imap);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        job.Execute();
        done = true;
        ui.Post([] {});
    });
    ui.RunUntil([&] { return done.load(); });
    worker.join();
    const auto t1 = std::chrono::steady_clock::now();
    cpu = CpuSeconds() - cpu0;
    if (!job.Listed)
        Fail("our listing");
    listed = job.NewCount;
    imap.Logout();
    return std::chrono::duration<double>(t1 - t0).count();
}

double Imaplib(const std::string& script, const std::string& folder, int& count, double& cpu) {
    setenv("IMAP_PASSWORD", Get("VOSTREL_TEST_PASSWORD1").c_str(), 1);
    const auto r = test::RunCommand("python3 " + script + " " + Get("VOSTREL_IMAP_HOST") + " " +
                                    Get("VOSTREL_IMAP_PORT") + " " + Get("VOSTREL_CA_FILE") + " " +
                                    Get("VOSTREL_TEST_USER1") + " " + folder);
    double seconds = 0;
    if (r.status != 0 || std::sscanf(r.output.c_str(), "%lf %d %lf", &seconds, &count, &cpu) != 3)
        Fail("imaplib: " + r.output);
    return seconds;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        Fail("usage: bench_listing <mailservers.env> <imaplib_listing.py>");
    settings = test::ReadMailServersEnv(argv[1]);
    if (Get("VOSTREL_IMAP_PORT").empty())
        Fail(std::string("no server settings in ") + argv[1]);
    // VOSTREL_BENCH_FOLDER keeps the folder between runs (filling it takes about half a minute).
    const char* keep = std::getenv("VOSTREL_BENCH_FOLDER");
    const std::string folder = keep ? keep : "bench-" + std::to_string(std::random_device{}());
    Fill(folder, keep != nullptr);
    // Both clients take the port from the settings: from here on they reach the server over the link.
    std::unique_ptr<bench::TLinkEmulator> link;
    const bool linked = std::getenv("BENCH_LINK") != nullptr;
    const std::string serverPort = Get("VOSTREL_IMAP_PORT");
    if (linked) {
        link = std::make_unique<bench::TLinkEmulator>(Get("VOSTREL_IMAP_HOST"), std::stoi(serverPort),
                                                      bench::LongLink);
        settings["VOSTREL_IMAP_PORT"] = std::to_string(link->Port());
    }
    const int runs = linked ? LinkedRuns : Runs;
    const std::string name = linked ? "longlink-listing" : "listing";

    std::vector<double> ours, peer, oursCpu, peerCpu;
    TSent sent, second;
    int listed = 0, peerCount = 0;
    // Round -1 is not counted: it brings the server's own index and caches of the folder to the state
    // every later round finds, whichever side goes first.
    for (int run = -1; run < runs; ++run) {
        const bool counted = run >= 0;
        test::TTempDir dir;
        TVRAPP app;
        app.SetProgramPath((dir.Path() / "vostrel").string());
        app.SetConnection(test::MakeStore(dir.Path()));
        TMailFolderCacheData record;
        record.maccount = Get("VOSTREL_TEST_USER1");
        record.servertype = ServerTypeGmail;
        record.foldernameimap = record.foldernameutf8 = folder;
        record.foldertype = FolderTypeNormal;
        record.uidvalidity = 1;
        record.Save(*app.Connection());
        const auto runPeer = [&] {
            double cpu = 0;
            const double wall = Imaplib(argv[2], folder, peerCount, cpu);
            if (counted) {
                peer.push_back(wall);
                peerCpu.push_back(cpu);
            }
        };
        // Either side may find the server's caches warmer: they take turns going first.
        if (run % 2)
            runPeer();
        sent = {};
        double cpu = 0;
        const double wall = Ours(app, record, sent, listed, cpu);
        if (counted) {
            ours.push_back(wall);
            oursCpu.push_back(cpu);
        }
        if (run % 2 == 0)
            runPeer();
        second = {};
        int again = 0;
        Ours(app, record, second, again, cpu);
    }
    if (listed != MailCount || peerCount != MailCount)
        Fail("listed " + std::to_string(listed) + ", imaplib read " + std::to_string(peerCount));
    const double a = Median(ours), b = Median(peer);
    const double ac = Median(oursCpu), bc = Median(peerCpu);
    std::printf("%s ratio=%.2f\n", name.c_str(), b / a);
    std::printf("%s-cpu ratio=%.2f\n", name.c_str(), bc / ac);
    std::printf("  ours %.3f s (cpu %.3f s), imaplib %.3f s (cpu %.3f s) for %d mails; we sent %d commands "
                "(%.4f per message); a second listing sent %d FETCH\n",
                a, ac, b, bc, MailCount, sent.commands, static_cast<double>(sent.commands) / MailCount,
                second.fetches);
    settings["VOSTREL_IMAP_PORT"] = serverPort;
    TImapClient imap;
    if (!keep && Login(imap, nullptr))
        imap.Command("DELETE " + QuoteImapString(folder));
    return 0;
}
