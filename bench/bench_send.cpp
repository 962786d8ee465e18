// The send queue against curl: a batch of four volumes of 5 MiB, already prepared in a store, sent by
// the send queue on one session, against curl sending the same four composed mails (written to files
// first) on one connection, on the local Postfix (bench/send.sh starts it). Prints "send-queue
// ratio=<curl's time / ours>", the CPU ratio and the figures.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/vrapp.h"
#include "base/worker.h"
#include "batch/maillayout.h"
#include "benchcost.h"
#include "benchfiles.h"
#include "benchservers.h"
#include "mail/mailparts.h"
#include "mail/mimemessage.h"
#include "send/mailsendthread.h"
#include "sendrows.h"
#include "store/dbaccess.h"
#include "store/mailcore.h"
#include "testsupport.h"

namespace {

using namespace vr;
using namespace vr::bench;
namespace fs = std::filesystem;

constexpr int Volumes = 4;
constexpr std::size_t VolumeBytes = 5 << 20;

} // namespace

int main(int argc, char** argv) {
    test::TMailServersEnv settings = TakeServerSettings(argc, argv);
    if (settings.empty())
        return 2;
    const std::string from = settings["VOSTREL_TEST_USER1"], to = settings["VOSTREL_TEST_USER2"];

    test::TTempDir dir;
    std::vector<fs::path> volumes;
    std::mt19937_64 rng(1);
    for (int i = 1; i <= Volumes; ++i) {
        volumes.push_back(dir / ("attach.7z.00" + std::to_string(i)));
        WriteRandom(volumes.back(), VolumeBytes, rng);
    }
    const test::TSendBatchRows rows{.account = from,
                                    .password = settings["VOSTREL_TEST_PASSWORD1"],
                                    .recipients = to,
                                    .subject = "vostrel-bench-send",
                                    .body = "benchmark",
                                    .files = volumes};

    // The same four mails as curl sends them, composed from the rows of a first store.
    std::vector<fs::path> emls;
    double mb = 0;
    {
        TVRAPP app;
        app.SetProgramPath((dir / "compose" / "vostrel").string());
        app.SetConnection(test::MakeStore(dir / "compose"));
        const auto ids = test::AddSendBatch(app, rows);
        for (auto id : ids.mailIds) {
            TMailMess mail;
            if (!mail.Load(app, id))
                return 1;
            const std::string text = ComposeProgramMail(ProgramMailFromRows(mail));
            mb += static_cast<double>(text.size()) / 1e6;
            emls.push_back(dir / ("mail" + std::to_string(emls.size()) + ".eml"));
            std::ofstream(emls.back(), std::ios::binary)
                .write(text.data(), static_cast<std::streamsize>(text.size()));
        }
    }
    std::printf("a batch of %d mails, %.2f MB as sent\n", Volumes, mb);

    std::vector<std::string> curlSend = {"curl",
                                         "-sS",
                                         "--ssl-reqd",
                                         "--cacert",
                                         settings["VOSTREL_CA_FILE"],
                                         "-u",
                                         from + ":" + settings["VOSTREL_TEST_PASSWORD1"],
                                         "--mail-from",
                                         from,
                                         "--mail-rcpt",
                                         to};
    const std::string url = "smtp://" + settings["VOSTREL_SMTP_HOST"] + ":" + settings["VOSTREL_SMTP_PORT"];
    for (const auto& eml : emls)
        curlSend.insert(curlSend.end(), {"-T", eml.string(), url});

    std::vector<TCost> ours, curl;
    for (int run = 0; run < 5; ++run) {
        // A fresh store with the batch queued, prepared before the clock starts.
        const fs::path home = dir / ("run" + std::to_string(run));
        TVRAPP app;
        app.SetProgramPath((home / "vostrel").string());
        app.SetConnection(test::MakeStore(home));
        test::AddSendBatch(app, rows);
        ours.push_back(Ours([&] {
            TLoopDispatcher ui;
            TMailSendThread sender(app, ui);
            sender.Handlers.onProgress = [](const TTransferProgress&) {};
            // The done report ends the loop at once: its own wait for the end is not the queue's work.
            bool done = false;
            sender.Handlers.onDone = [&](bool) { done = true; };
            if (!sender.Start())
                return false;
            ui.RunUntil([&] { return done || !sender.Running(); });
            sender.Wait();
            ui.RunPending();
            std::int32_t sent = 0;
            GetValueInt(*app.Connection(), "select count(*) from mailmess where folderid = 11", sent);
            return sender.Result() && sent == Volumes;
        }));
        curl.push_back(Curl(curlSend));
    }
    Report("send-queue", ours, curl, mb);
    return 0;
}
