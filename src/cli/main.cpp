// vostrel-cli: the command-line front end over the same core as the windows.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/vr_const.h"
#include "app/vrapp.h"
#include "cli_commands.h"

namespace {
void Usage() {
    std::fprintf(stderr, "usage: vostrel-cli <command> [arguments]\n\ncommands:\n");
    for (const auto& c : vr::cli::Commands())
        std::fprintf(stderr, "  %-10s %s\n", c.name, c.summary);
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
        Usage();
        return argc < 2 ? 2 : 0;
    }
    const std::string name = argv[1];
    for (const auto& c : vr::cli::Commands()) {
        if (name != c.name)
            continue;
        vr::TVRAPP app;
        app.SetProgramPath(vr::ExecutablePath());
        std::string error;
        if (c.needsStore && !app.OpenDatabase(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return c.run(app, std::vector<std::string>(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "unknown command: %s\n", name.c_str());
    Usage();
    return 2;
}
