// The whole road of a batch against the archiver and curl alone, on the local Postfix and Dovecot
// (bench/roundtrip.sh starts them): 100 MiB of mixed files (half text, half random) in volumes of 5M.
// - send: `vostrel-cli new` and `send` against 7za packing the same files plus curl sending the same
//   composed mails on one connection;
// - receive: `vostrel-cli fetch` and `save` against curl fetching the same mails on one connection, a
//   base64 decode of their attachments (OpenSSL) and 7za extracting.
// Prints "roundtrip-send ratio=<peer's time / ours>" and "roundtrip-receive ratio=..." (medians of
// BENCH_ROUNDS rounds, 3 unless set) and the absolute times.
#include <openssl/evp.h>

#include <cctype>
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
#include "batch/maillayout.h"
#include "batch/zunprocesstalk.h"
#include "benchcost.h"
#include "benchfiles.h"
#include "benchprogram.h"
#include "benchservers.h"
#include "filetree.h"
#include "store/dbaccess.h"
#include "testsupport.h"

namespace {

using namespace vr;
using namespace vr::bench;
namespace fs = std::filesystem;

constexpr std::int64_t VolumeSize = 5242880;

// The steps of one side, run one after another; their times add up. Each step's wall time is added
// to the text `parts` for the round's line.
template <class... Steps> TCost InTurn(std::string& parts, Steps&&... steps) {
    TCost total;
    auto add = [&](const TCost& c) {
        total.wall += c.wall;
        total.cpu += c.cpu;
        char text[32];
        std::snprintf(text, sizeof text, "%s%.2f", parts.empty() ? "" : " + ", c.wall);
        parts += text;
    };
    (add(steps()), ...);
    return total;
}

// The attachment parts of the mail files, base64-decoded into attach.7z.001, .002, ... in `folder`.
bool DecodeAttachments(const std::vector<fs::path>& mails, const fs::path& folder) {
    fs::create_directories(folder);
    int volume = 0;
    for (const auto& mail : mails) {
        std::ifstream in(mail, std::ios::binary);
        std::string line, headers;
        bool inHeaders = false, inBody = false;
        std::ofstream out;
        EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
        std::string decoded;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("--", 0) == 0) {
                if (inBody) {
                    int n = 0;
                    decoded.resize(64);
                    EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(decoded.data()), &n);
                    out.write(decoded.data(), n);
                    out.close();
                }
                inHeaders = true;
                inBody = false;
                headers.clear();
            } else if (inHeaders && line.empty()) {
                inHeaders = false;
                if (headers.find("attachment") != std::string::npos &&
                    headers.find("base64") != std::string::npos) {
                    char name[32];
                    std::snprintf(name, sizeof name, "attach.7z.%03d", ++volume);
                    out.open(folder / name, std::ios::binary);
                    EVP_DecodeInit(ctx);
                    inBody = true;
                }
            } else if (inHeaders) {
                for (char ch : line)
                    headers += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            } else if (inBody) {
                int n = 0;
                decoded.resize(line.size());
                if (EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(decoded.data()), &n,
                                     reinterpret_cast<const unsigned char*>(line.data()),
                                     static_cast<int>(line.size())) < 0)
                    return false;
                out.write(decoded.data(), n);
            }
        }
        EVP_ENCODE_CTX_free(ctx);
    }
    return volume > 0;
}

} // namespace

int main(int argc, char** argv) {
    test::TMailServersEnv settings = TakeServerSettings(argc, argv);
    if (settings.empty())
        return 2;
    const std::string user1 = settings["VOSTREL_TEST_USER1"], user2 = settings["VOSTREL_TEST_USER2"];
    const std::string ca = settings["VOSTREL_CA_FILE"];
    const char* roundsText = std::getenv("BENCH_ROUNDS");
    const int rounds = roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 3;

    test::TTempDir dir;
    const fs::path files = dir / "src" / "files";
    fs::create_directories(files);
    std::mt19937_64 rng(5);
    for (int i = 0; i < 5; ++i) {
        WriteText(files / ("text" + std::to_string(i) + ".txt"), 10u << 20);
        WriteRandom(files / ("random" + std::to_string(i) + ".bin"), 10u << 20, rng);
    }
    const double mb = 100.0 * 1048576 / 1e6;
    std::printf("100 MiB in 10 files (half text, half random), volumes of 5M, %d rounds\n", rounds);
    std::fflush(stdout);

    std::vector<TCost> oursSend, peerSend, oursReceive, peerReceive;
    for (int round = 0; round < rounds; ++round) {
        const fs::path work = dir / ("round" + std::to_string(round));
        const std::string subject = "vostrel-bench-roundtrip " + std::to_string(std::random_device{}());
        const fs::path log = work / "log.txt";
        std::string sendParts[2], receiveParts[2]; // ours, the peer's
        const fs::path sender = ProgramFolder(work / "sender");
        const fs::path receiver = ProgramFolder(work / "receiver");

        // Send: ours.
        oursSend.push_back(InTurn(
            sendParts[0],
            [&] {
                return Spawn(Args(sender, {"new", "--from", user1, "--to", user2, "--subject", subject,
                                           "--mode", "7z", "--volume", "5M", "--password-env",
                                           "VOSTREL_TEST_PASSWORD1", files.string()}),
                             log.string());
            },
            [&] { return Spawn(Args(sender, {"send"}), log.string()); }));

        // Send: the peer packs the same files alike and sends the same mails, to the sender's own box
        // so that the receiver's INBOX holds the batch once.
        const auto emls = ComposeMails(work / "sender", work, FolderSent);
        const auto pack = BuildPackCommand("7za", VolumeSize, (work / "peer7z").string(), ArchiveBaseName,
                                           {files.string()}, {});
        fs::create_directories(work / "peer7z");
        const std::string smtp =
            "smtp://" + settings["VOSTREL_SMTP_HOST"] + ":" + settings["VOSTREL_SMTP_PORT"];
        const auto curlSend = CurlSendArgs(ca, user1, settings["VOSTREL_TEST_PASSWORD1"], smtp, emls);
        peerSend.push_back(InTurn(
            sendParts[1], [&] { return Spawn(pack.args, log.string()); }, [&] { return Curl(curlSend); }));

        // The receiver lists the mailbox and queues the batch (the server mailbox's work, not timed).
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

        // Receive: ours.
        const fs::path out = work / "out";
        oursReceive.push_back(InTurn(
            receiveParts[0], [&] { return Spawn(Args(receiver, {"fetch"}), log.string()); },
            [&] {
                return Spawn(Args(receiver, {"save", batch, out.string()}), log.string());
            }));
        if (!test::CompareTrees(dir / "src", out, false).empty()) {
            std::fprintf(stderr, "the saved files differ from the sent ones\n");
            return 1;
        }

        // Receive: the peer fetches the same mails by UID, decodes the volumes and extracts them.
        std::vector<std::string> curlFetch = {
            "curl", "-sS", "--cacert", ca, "-u", user2 + ":" + settings["VOSTREL_TEST_PASSWORD2"]};
        const std::string imap =
            "imaps://" + settings["VOSTREL_IMAP_HOST"] + ":" + settings["VOSTREL_IMAP_PORT"];
        std::vector<fs::path> fetched;
        {
            TDbConnection db((work / "receiver" / "db" / "vostrel.db").string());
            auto uids = db.Select("select uid from mailmess where batchid = " + batch + " order by mailseq");
            for (std::size_t i = 0; uids && i < uids->Size(); ++i) {
                fetched.push_back(work / ("fetched" + std::to_string(i + 1) + ".eml"));
                curlFetch.insert(curlFetch.end(), {imap + "/INBOX/;UID=" + uids->AsText(i, "uid"), "-o",
                                                   fetched.back().string()});
            }
        }
        const fs::path detach = work / "peerdetach", peerOut = work / "peerout";
        const auto extract = BuildExtractCommand("7za", peerOut.string(), detach.string(), "attach.7z.001");
        peerReceive.push_back(InTurn(
            receiveParts[1], [&] { return Curl(curlFetch); },
            [&] { return Ours([&] { return DecodeAttachments(fetched, detach); }); },
            [&] { return Spawn(extract.args, log.string()); }));
        if (!test::CompareTrees(dir / "src", peerOut, false).empty()) {
            std::fprintf(stderr, "the peer's files differ from the sent ones\n");
            return 1;
        }
        std::printf(
            "  round %d: send ours %.2f s (new + send: %s), peer %.2f s (7za + curl: %s)\n"
            "           receive ours %.2f s (fetch + save: %s), peer %.2f s (curl + decode + 7za: %s)\n",
            round + 1, oursSend.back().wall, sendParts[0].c_str(), peerSend.back().wall, sendParts[1].c_str(),
            oursReceive.back().wall, receiveParts[0].c_str(), peerReceive.back().wall,
            receiveParts[1].c_str());
        std::fflush(stdout);
        fs::remove_all(work);
    }
    ReportWall("roundtrip-send", oursSend, peerSend, mb);
    ReportWall("roundtrip-receive", oursReceive, peerReceive, mb);
    return 0;
}
