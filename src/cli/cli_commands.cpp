#include "cli_commands.h"

namespace vr::cli {

const std::vector<TCommand>& Commands() {
    static const std::vector<TCommand> commands = {
        {"status", "batches and mails in each local folder", true, RunStatus},
        {"pack", "pack folders and files into archiver volumes (attach.7z.001, ...)", false, RunPack},
        {"extract", "extract archiver volumes, given the first one, into a folder", false, RunExtract},
        {"text", "encode or decode header text, folder names, dates and charsets", false, RunText},
        {"batches", "list the outbox, sent, inbox, downloaded or trash batches; trash, restore, purge", true,
         RunBatches},
        {"new", "make a batch of files or folders: packed or copied into queued mails in the outbox", true,
         RunNew},
        {"send", "send the outbox queue, each mail with the account stored on its batch", true, RunSend},
        {"mail", "show an .eml file, save the program's attachments from it, or write one", false, RunMail},
        {"server", "the server mailbox: folders, message lists, the program's batches; queue or delete one",
         true, RunServer},
        {"fetch", "download the inbox queue into working/inbox, watching unfinished batches", true, RunFetch},
        {"save", "save the files of a downloaded batch into a folder", true, RunSave},
    };
    return commands;
}

} // namespace vr::cli
