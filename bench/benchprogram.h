#pragma once
// What the benchmarks that run our command end to end share: a program folder of its own, the
// command's argument lists, a batch's mails composed again as files for curl, and the wait until a
// batch has arrived whole in the mailbox.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/vrapp.h"
#include "batch/maillayout.h"
#include "benchcost.h"
#include "store/dbaccess.h"
#include "store/mailcore.h"
#include "testsupport.h"

namespace vr::bench {

// The command beside a fresh store in `path`; the command's path.
inline std::filesystem::path ProgramFolder(const std::filesystem::path& path) {
    test::MakeStore(path);
    std::filesystem::copy_file(test::ProgramHome() / "vostrel-cli", path / "vostrel-cli");
    return path / "vostrel-cli";
}

inline std::vector<std::string> Args(const std::filesystem::path& cli, std::vector<std::string> args) {
    args.insert(args.begin(), cli.string());
    return args;
}

// The mails of folder `folderId` in the store of `home`, in their order, composed as the send queue
// composes them, one file each in `folder`.
inline std::vector<std::filesystem::path> ComposeMails(const std::filesystem::path& home,
                                                       const std::filesystem::path& folder, int folderId) {
    TVRAPP app;
    app.SetProgramPath((home / "vostrel-cli").string());
    app.SetConnection(std::make_unique<TDbConnection>((home / "db" / "vostrel.db").string()));
    auto rows = app.Connection()->Select("select id from mailmess where folderid = ? order by mailseq",
                                         {std::int64_t{folderId}});
    std::vector<std::filesystem::path> emls;
    for (std::size_t i = 0; rows && i < rows->Size(); ++i) {
        TMailMess mail;
        if (!mail.Load(app, rows->AsInt64(i, "id")))
            break;
        const std::string text = ComposeProgramMail(ProgramMailFromRows(mail));
        emls.push_back(folder / ("mail" + std::to_string(i + 1) + ".eml"));
        std::ofstream(emls.back(), std::ios::binary)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    return emls;
}

// curl's arguments to send the mail files `emls` through the server at `url` (smtp://host:port) from
// `user`'s account to `user`'s own box.
inline std::vector<std::string> CurlSendArgs(const std::string& ca, const std::string& user,
                                             const std::string& password, const std::string& url,
                                             const std::vector<std::filesystem::path>& emls) {
    std::vector<std::string> args = {
        "curl",        "-sS", "--ssl-reqd",  "--cacert", ca, "-u", user + ":" + password,
        "--mail-from", user,  "--mail-rcpt", user};
    for (const auto& eml : emls)
        args.insert(args.end(), {"-T", eml.string(), url});
    return args;
}

// Lists the INBOX with the `server` command until it holds every mail of the batch with `subject`;
// the batch's guid. The listing's output goes to `output`.
inline std::string WaitForBatch(const std::vector<std::string>& server, const std::filesystem::path& output,
                                const std::string& subject) {
    for (int i = 0; i < 600; ++i) {
        auto args = server;
        args.insert(args.end(), {"batches", "INBOX"});
        Spawn(args, output.string());
        std::ifstream in(output);
        for (std::string line; std::getline(in, line);)
            if (line.find(" complete " + subject) != std::string::npos)
                return line.substr(0, line.find(' '));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::fprintf(stderr, "the batch never arrived whole\n");
    std::exit(1);
}

} // namespace vr::bench
