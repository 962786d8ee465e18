#include "cli_commands.h"

namespace vr::cli {

const std::vector<TCommand>& Commands() {
    static const std::vector<TCommand> commands = {
        {"status", "batches and mails in each local folder", RunStatus},
        {"pack", "pack folders and files into archiver volumes (attach.7z.001, ...)", RunPack},
        {"extract", "extract archiver volumes, given the first one, into a folder", RunExtract},
        {"text", "encode or decode header text, folder names, dates and charsets", RunText},
        {"batches", "list the outbox, sent, inbox, downloaded or trash batches; trash, restore, purge",
         RunBatches},
        {"mail", "show an .eml file, save the program's attachments from it, or write one", RunMail},
    };
    return commands;
}

} // namespace vr::cli
