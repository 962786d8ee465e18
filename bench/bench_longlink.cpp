// The whole send and receive over a long, throttled link: the link emulator (bench/linkemu) stands
// between the programs and the local Postfix and Dovecot (bench/longlink.sh starts them) with a round
// trip of 40 ms, 16 Mbit/s per connection and 100 Mbit/s in all. 24 MiB of random data packed as 12
// volumes of 2M:
// - "longlink-send ratio=": curl sending the same 12 composed mails on one session, divided by
//   `vostrel-cli send` of the batch;
// - "longlink-fetch ratio=": curl fetching the same 12 mails one after another on one connection,
//   divided by `vostrel-cli fetch` of the queued batch;
// - "longlink-fetch-limit ratio=": the time the link's total rate needs for the bytes our fetch moved,
//   divided by our time (1.0 is the physical limit).
// Medians of BENCH_ROUNDS rounds (1 unless set). The fetched batch is saved and compared with the sent
// files, untimed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/vr_const.h"
#include "benchcost.h"
#include "benchfiles.h"
#include "benchprogram.h"
#include "benchservers.h"
#include "filetree.h"
#include "linkemu.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace {

using namespace vr;
using namespace vr::bench;
namespace fs = std::filesystem;

// A little under 24 MiB, so that the archive with its own header fills exactly 12 volumes of 2 MiB.
constexpr std::size_t DataBytes = (24u << 20) - (64u << 10);

// Runs `f` with the program's endpoints pointing at the links instead of the servers.
template <class F> TCost OverLinks(const TLinkEmulator& smtp, const TLinkEmulator& imap, F&& f) {
    const std::string smtpPort = std::getenv("VOSTREL_SMTP_PORT"),
                      imapPort = std::getenv("VOSTREL_IMAP_PORT");
    setenv("VOSTREL_SMTP_PORT", std::to_string(smtp.Port()).c_str(), 1);
    setenv("VOSTREL_IMAP_PORT", std::to_string(imap.Port()).c_str(), 1);
    const TCost cost = f();
    setenv("VOSTREL_SMTP_PORT", smtpPort.c_str(), 1);
    setenv("VOSTREL_IMAP_PORT", imapPort.c_str(), 1);
    return cost;
}

} // namespace

int main(int argc, char** argv) {
    test::TMailServersEnv settings = TakeServerSettings(argc, argv);
    if (settings.empty())
        return 2;
    const std::string user1 = settings["VOSTREL_TEST_USER1"], user2 = settings["VOSTREL_TEST_USER2"];
    const std::string ca = settings["VOSTREL_CA_FILE"];
    const char* roundsText = std::getenv("BENCH_ROUNDS");
    const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 1;

    TLinkEmulator smtpLink(settings["VOSTREL_SMTP_HOST"], std::stoi(settings["VOSTREL_SMTP_PORT"]), LongLink);
    TLinkEmulator imapLink(settings["VOSTREL_IMAP_HOST"], std::stoi(settings["VOSTREL_IMAP_PORT"]), LongLink);

    test::TTempDir dir;
    const fs::path files = dir / "src" / "files";
    fs::create_directories(files);
    std::mt19937_64 rng(28);
    for (int i = 0; i < 3; ++i)
        WriteRandom(files / ("random" + std::to_string(i) + ".bin"), DataBytes / 3, rng);
    std::printf("24 MiB of random data in volumes of 2M, link: %d ms round trip, %.0f Mbit/s per connection, "
                "%.0f Mbit/s in all; %d round(s)\n",
                2 * LongLink.delayMs, LongLink.connectionBytesPerSecond * 8 / 1e6,
                LongLink.totalBytesPerSecond * 8 / 1e6, rounds);
    std::fflush(stdout);

    std::vector<TCost> oursSend, peerSend, oursFetch, peerFetch, limit;
    double sentMb = 0, fetchedMb = 0;
    for (int round = 0; round < rounds; ++round) {
        const fs::path work = dir / ("round" + std::to_string(round));
        const std::string subject = "vostrel-bench-longlink " + std::to_string(std::random_device{}());
        const fs::path log = work / "log.txt";
        const fs::path sender = ProgramFolder(work / "sender");
        const fs::path receiver = ProgramFolder(work / "receiver");
        Spawn(Args(sender, {"new", "--from", user1, "--to", user2, "--subject", subject, "--mode", "7z",
                            "--volume", "2M", "--password-env", "VOSTREL_TEST_PASSWORD1", files.string()}),
              log.string());
        const auto emls = ComposeMails(work / "sender", work, FolderOutboxQueue);
        if (emls.size() != 12) {
            std::fprintf(stderr, "the batch has %zu volumes, not 12\n", emls.size());
            return 1;
        }
        sentMb = 0;
        for (const auto& eml : emls)
            sentMb += static_cast<double>(fs::file_size(eml)) / 1e6;

        oursSend.push_back(
            OverLinks(smtpLink, imapLink, [&] { return Spawn(Args(sender, {"send"}), log.string()); }));
        // The peer sends the same mails to the sender's own box, so that the receiver's INBOX holds the
        // batch once.
        const std::string smtp =
            "smtp://" + settings["VOSTREL_SMTP_HOST"] + ":" + std::to_string(smtpLink.Port());
        const auto curlSend = CurlSendArgs(ca, user1, settings["VOSTREL_TEST_PASSWORD1"], smtp, emls);
        peerSend.push_back(Curl(curlSend));

        // Listing and queueing straight at the server: the server mailbox's work, not timed here.
        const auto server =
            Args(receiver, {"server", "--user", user2, "--password-env", "VOSTREL_TEST_PASSWORD2"});
        const std::string guid = WaitForBatch(server, log, subject);
        auto queue = server;
        queue.insert(queue.end(), {"queue", "INBOX", guid});
        Spawn(queue, log.string());
        std::string batch;
        {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("batch ", 0) == 0)
                    batch = line.substr(6);
        }

        const std::int64_t before = imapLink.BytesDown();
        oursFetch.push_back(
            OverLinks(smtpLink, imapLink, [&] { return Spawn(Args(receiver, {"fetch"}), log.string()); }));
        const double moved = static_cast<double>(imapLink.BytesDown() - before);
        fetchedMb = moved / 1e6;
        limit.push_back({moved / static_cast<double>(LongLink.totalBytesPerSecond), 0});
        const fs::path out = work / "out";
        Spawn(Args(receiver, {"save", batch, out.string()}), log.string());
        if (!test::CompareTrees(dir / "src", out, false).empty()) {
            std::fprintf(stderr, "the saved files differ from the sent ones\n");
            return 1;
        }

        std::vector<std::string> curlFetch = {
            "curl", "-sS", "--cacert", ca, "-u", user2 + ":" + settings["VOSTREL_TEST_PASSWORD2"]};
        const std::string imap =
            "imaps://" + settings["VOSTREL_IMAP_HOST"] + ":" + std::to_string(imapLink.Port());
        {
            TDbConnection db((work / "receiver" / "db" / "vostrel.db").string());
            auto uids = db.Select("select uid from mailmess where batchid = " + batch + " order by mailseq");
            for (std::size_t i = 0; uids && i < uids->Size(); ++i)
                curlFetch.insert(curlFetch.end(),
                                 {imap + "/INBOX/;UID=" + uids->AsText(i, "uid"), "-o",
                                  (work / ("fetched" + std::to_string(i + 1) + ".eml")).string()});
        }
        peerFetch.push_back(Curl(curlFetch));
        std::printf("  round %d: send ours %.2f s, curl %.2f s; fetch ours %.2f s (%.1f MB over the link), "
                    "curl %.2f s\n",
                    round + 1, oursSend.back().wall, peerSend.back().wall, oursFetch.back().wall, fetchedMb,
                    peerFetch.back().wall);
        std::fflush(stdout);
        fs::remove_all(work);
    }
    ReportWall("longlink-send", oursSend, peerSend, sentMb);
    ReportWall("longlink-fetch", oursFetch, peerFetch, fetchedMb);
    ReportWall("longlink-fetch-limit", oursFetch, limit, fetchedMb);
    return 0;
}
