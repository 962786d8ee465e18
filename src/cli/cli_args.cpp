#include "cli_args.h"

#include "base/vr_const.h"

#include <charconv>
#include <cstdio>

#include "cli_commands.h"

namespace vr::cli {

std::string TArgs::Value(const std::string& option) const {
    const auto it = values.find(option);
    return it == values.end() ? std::string() : it->second;
}

bool ParseArgs(const std::vector<std::string>& args, const std::vector<TCommandOption>& options, TArgs& out,
               std::string& problem) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            out.words.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            out.help = true;
            continue;
        }
        const TCommandOption* option = nullptr;
        for (const auto& o : options)
            if (a == o.name)
                option = &o;
        if (!option) {
            problem = "unknown option " + a;
            return false;
        }
        if (out.Has(a)) {
            problem = a + " is given twice";
            return false;
        }
        if (!option->takesValue) {
            out.flags.insert(a);
            continue;
        }
        if (i + 1 >= args.size()) {
            problem = a + " needs a value";
            return false;
        }
        out.values[a] = args[++i];
    }
    return true;
}

int BadUsage(const std::string& command, const std::string& problem) {
    std::fprintf(stderr, "vostrel-cli %s: %s\n", command.c_str(), problem.c_str());
    if (const TCommand* c = FindCommand(command))
        std::fprintf(stderr, "%s", c->usage);
    std::fprintf(stderr, "Try 'vostrel-cli %s --help'.\n", command.c_str());
    return ExitUsage;
}

bool ParseCount(const std::string& text, long long& value) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && text[0] != '-' && ec == std::errc() && p == end;
}

} // namespace vr::cli

namespace vr::cli {

bool ParseConnections(const std::string& text, int& value) {
    long long n = 0;
    if (!ParseCount(text, n) || n < 1 || n > MaxQueueConnections)
        return false;
    value = static_cast<int>(n);
    return true;
}

} // namespace vr::cli
