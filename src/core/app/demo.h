#pragma once
// The demo: the program runs in a program folder of its own against the project's local mail servers.
// scripts/demo.sh starts the servers and writes their settings file (KEY='value' lines) beside the
// program; the program then stores those endpoints in the demo folder's own store and offers the
// demo accounts in its windows. The accounts' passwords stay in that file and in memory: they never
// reach a store.
#include <filesystem>
#include <map>
#include <string>

#include "mail/mailendpoints.h"

namespace vr {

class TVRAPP;

// The file scripts/mailservers.sh writes, beside the demo program.
inline constexpr const char* DemoSettingsFile = "mailservers.env";

// The two accounts of the demo: one sends, the other receives.
struct TDemoAccount {
    std::string sender;
    std::string senderPassword;
    std::string receiver;
    std::string receiverPassword;
};

// KEY='value' lines as a shell would read them (a value may hold '\'' for a quote); other lines are
// skipped. Empty when the file cannot be read.
std::map<std::string, std::string> ReadShellSettings(const std::filesystem::path& file);

// Reads the demo's settings file in the program folder, stores its endpoints (settings 1010-1015) and
// the demo accounts' user parts as the windows' last ones in the program folder's store, and hands the
// accounts to the application context. False with `error` set when the file or the store fails.
bool StartDemo(TVRAPP& app, std::string& error);

} // namespace vr
