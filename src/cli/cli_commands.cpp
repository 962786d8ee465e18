#include "cli_commands.h"

namespace vr::cli {

const std::vector<TCommand>& Commands() {
    static const std::vector<TCommand> commands = {
        {"status", "batches and mails in each local folder", RunStatus},
    };
    return commands;
}

} // namespace vr::cli
