#pragma once
// The local servers' settings for the benchmarks that send and fetch: the file that
// scripts/mailservers.sh writes, named first on the command line.
#include <cstdio>
#include <cstdlib>

#include "mailserversenv.h"

namespace vr::bench {

// The settings in the file named by the first argument (build/mailservers.env without one); empty,
// after saying so, when the file names no servers.
inline test::TMailServersEnv ReadServerSettings(int argc, char** argv) {
    const char* envFile = argc > 1 ? argv[1] : "build/mailservers.env";
    test::TMailServersEnv settings = test::ReadMailServersEnv(envFile);
    if (settings["VOSTREL_SMTP_PORT"].empty()) {
        std::fprintf(stderr, "no server settings in %s (scripts/mailservers.sh start)\n", envFile);
        return {};
    }
    return settings;
}

// The same, with every setting also put into the environment, where the program takes its endpoints
// and the test accounts' passwords from.
inline test::TMailServersEnv TakeServerSettings(int argc, char** argv) {
    test::TMailServersEnv settings = ReadServerSettings(argc, argv);
    for (const auto& [key, value] : settings)
        setenv(key.c_str(), value.c_str(), 1);
    return settings;
}

} // namespace vr::bench
