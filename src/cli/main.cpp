// vostrel-cli: the command-line front end over the same core as the windows.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/vrapp.h"
#include "base/vr_const.h"
#include "cli_commands.h"

namespace {

void ListCommands(std::FILE* out) {
    std::fprintf(out, "usage: vostrel-cli COMMAND [ARGUMENTS]   (vostrel-cli COMMAND --help for one)\n\n"
                      "commands:\n");
    for (const auto& c : vr::cli::Commands())
        std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
}

bool IsHelp(const std::string& word) {
    return word == "--help" || word == "-h" || word == "help";
}

} // namespace

int main(int argc, char** argv) {
    using namespace vr::cli;
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) {
        ListCommands(stderr);
        return ExitUsage;
    }
    // "help COMMAND" is the same as "COMMAND --help".
    if (IsHelp(words[0])) {
        if (words.size() == 1) {
            ListCommands(stdout);
            return 0;
        }
        if (const TCommand* c = words.size() == 2 ? FindCommand(words[1]) : nullptr)
            return ShowHelp(*c);
        std::fprintf(stderr, "vostrel-cli help: name one command\n");
        ListCommands(stderr);
        return ExitUsage;
    }
    const TCommand* command = FindCommand(words[0]);
    if (!command) {
        std::fprintf(stderr, "vostrel-cli: unknown command %s\n", words[0].c_str());
        ListCommands(stderr);
        return ExitUsage;
    }
    TArgs args;
    std::string problem;
    if (!ParseArgs(std::vector<std::string>(words.begin() + 1, words.end()), command->options, args, problem))
        return BadUsage(command->name, problem);
    if (args.help)
        return ShowHelp(*command);

    vr::TVRAPP app;
    app.SetProgramPath(vr::ExecutablePath());
    const int status = command->run(app, args);
    // Output that could not be written (a full disk, say) must not look like a finished listing.
    // errno tells the reason only when this flush failed; an earlier failed write may be long past.
    const bool flushFailed = std::fflush(stdout) != 0;
    if (flushFailed || std::ferror(stdout)) {
        std::fprintf(stderr, "vostrel-cli %s: cannot write the output: %s\n", command->name,
                     flushFailed ? std::strerror(errno) : "a write failed");
        return status == 0 ? ExitFailure : status;
    }
    return status;
}
