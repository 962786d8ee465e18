#pragma once
// The words of one command line: options anywhere among them, "--" ending the options, --help and -h.
// Bad usage is reported the same way by every command: a short message and the command's usage lines
// on standard error, exit status 2.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vr::cli {

inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;
// `send` or `fetch` found another queue of its kind running on the program folder and did nothing.
inline constexpr int ExitOtherQueue = 3;

struct TCommandOption {
    const char* name; // "--json"
    bool takesValue;
};

struct TArgs {
    std::map<std::string, std::string> values; // option with a value -> its value
    std::set<std::string> flags;               // options without a value that were given
    std::vector<std::string> words;            // everything else, in order
    bool help = false;

    bool Has(const std::string& option) const { return values.contains(option) || flags.contains(option); }
    // The option's value; empty when it was not given.
    std::string Value(const std::string& option) const;
};

// False with `problem` set on an unknown option, an option without its value or one given twice.
// A word starting with '-' is an option unless it is "-" alone or comes after "--".
bool ParseArgs(const std::vector<std::string>& args, const std::vector<TCommandOption>& options, TArgs& out,
               std::string& problem);

// "vostrel-cli COMMAND: problem", the command's usage lines and where its help is, on standard error;
// returns ExitUsage.
int BadUsage(const std::string& command, const std::string& problem);

// A whole decimal number (no sign, no blanks) that fits; false otherwise.
bool ParseCount(const std::string& text, long long& value);
// The value of --connections: 1 to MaxQueueConnections.
bool ParseConnections(const std::string& text, int& value);

} // namespace vr::cli
