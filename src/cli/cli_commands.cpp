#include "cli_commands.h"

#include <cstdio>

#include "app/vrapp.h"

namespace vr::cli {

namespace {

constexpr TCommandOption Json{"--json", false};

} // namespace

const std::vector<TCommand>& Commands() {
    static const std::vector<TCommand> commands = {
        {"status",
         "batches and mails in each local folder",
         "usage: vostrel-cli status [--json]\n",
         "Prints one line per local folder: its id, how many batches and mails it holds, its name.\n"
         "--json prints one object instead: {\"folders\": [{\"folder\": 10, \"batches\": 2, \"mails\": 3,\n"
         "\"name\": \"发送中\"}, ...]}.\n",
         {Json},
         RunStatus},
        {"pack",
         "pack folders and files into archiver volumes (attach.7z.001, ...)",
         "usage: vostrel-cli pack BATCHFOLDER VOLUMEBYTES PATH...\n",
         "Packs the folders and files into volumes attach.7z.001, ... of VOLUMEBYTES bytes in BATCHFOLDER\n"
         "(made when missing). The archiver's command line, its lines and \"7zip Exit code: N\" go to\n"
         "standard error. Ctrl-C stops the archiver.\n",
         {},
         RunPack},
        {"extract",
         "extract archiver volumes, given the first one, into a folder",
         "usage: vostrel-cli extract FIRSTVOLUME FOLDER\n",
         "Rebuilds the files of the volumes into FOLDER; the archiver's lines go to standard error.\n",
         {},
         RunExtract},
        {"text",
         "encode or decode header text, folder names, dates and charsets",
         "usage: vostrel-cli text WHAT TEXT...   (TEXT \"-\" reads standard input)\n",
         "  encode-header TEXT         header-safe form (Q encoded words when needed)\n"
         "  encode-address ENTRY       \"encoded name\" <address>\n"
         "  encode-word TEXT           one =?utf-8?B?...?= word\n"
         "  decode-header TEXT [SET]   decoded text, UTF-8 or the named charset\n"
         "  decode-folder NAME         IMAP folder name as UTF-8\n"
         "  parse-date TEXT            local time and the Date header form of it\n"
         "  convert FROM TO TEXT       text converted between two charsets\n"
         "A TEXT that starts with '-' follows \"--\".\n",
         {},
         RunText},
        {"batches",
         "list the outbox, sent, inbox, downloaded or trash batches; trash, restore, purge",
         "usage: vostrel-cli batches list outbox|sent|inbox|downloaded|trash [--json]\n"
         "       vostrel-cli batches trash|restore|purge BATCHID\n",
         "list prints the view's columns, tab-separated, under a line of their captions. --json prints\n"
         "an array with one object per batch instead, keyed by the columns' field names (subject, sendto,\n"
         "sendfrom, progress, batchtime, donetime, basizem, createtime, batchid): numbers as numbers,\n"
         "times as \"yyyy-mm-dd hh:nn:ss\", progress as the text the view shows.\n"
         "trash moves a batch to the trash, restore brings it back where it was, purge deletes it for\n"
         "good.\n",
         {Json},
         RunBatches},
        {"new",
         "make a batch of files or folders: packed or copied into queued mails in the outbox",
         "usage: vostrel-cli new --from ADDRESS --to RECIPIENTS --subject TEXT\n"
         "           [--body TEXT | --body-file FILE] [--mode 7z|per-file|one-mail]\n"
         "           [--volume 450K|1M|1.5M|2M|3M|5M|10M|20M|自动] [--verify]\n"
         "           [--compression auto|store|fast|normal|max] [--parity none|N|P%]\n"
         "           [--password-env NAME | --password-file FILE]\n"
         "           [--encrypt [--archive-password-env NAME | --archive-password-file FILE]]\n"
         "           PATH...\n",
         "Checks the input like the new-batch window, logs in to test the sender when --verify or the\n"
         "volume size \"自动\" asks for it, and prepares the mails. The log goes to standard error; the\n"
         "last line on standard output is \"batch ID\". The account password is read from the variable,\n"
         "the file, or else standard input (without echo on a terminal).\n"
         "--compression (mode 7z): store, fast, normal (7-Zip's level 5, the old default) or max; auto\n"
         "(the default unless the configuration holds another) measures samples of the files and the\n"
         "link's recent rate and takes the level that packs and sends soonest.\n"
         "--parity (冗余): parity mails sent after the data mails, from which any that many lost or\n"
         "damaged mails of the batch are rebuilt: a count, or a share of the data mails rounded up (the\n"
         "default 10% unless the configuration holds another); none sends the batch without them.\n"
         "--encrypt protects the volumes (mode 7z) with an archive password: AES-256 with encrypted file\n"
         "names. Without a source for it, it is read from standard input (after the account password\n"
         "when that comes from there too). Ctrl-C stops and keeps nothing (exit status 130).\n",
         {{"--from", true},
          {"--to", true},
          {"--subject", true},
          {"--body", true},
          {"--body-file", true},
          {"--mode", true},
          {"--volume", true},
          {"--compression", true},
          {"--parity", true},
          {"--password-env", true},
          {"--password-file", true},
          {"--archive-password-env", true},
          {"--archive-password-file", true},
          {"--verify", false},
          {"--encrypt", false}},
         RunNew},
        {"send",
         "send the outbox queue, each mail with the account stored on its batch",
         "usage: vostrel-cli send [--wait] [--keep-trying] [--connections N]\n",
         "Sends the outbox queue with the batches' accounts. The log goes to standard error, with a\n"
         "progress line redrawn in place when standard error is a terminal. When the server refuses for\n"
         "quota or a sender reaches its daily number, the queue pauses: without --wait the command then\n"
         "ends with status 75, with --wait it waits and goes on by itself. A server without TLS, a\n"
         "failed TLS handshake or certificate, or a login, connection or name lookup refused three times\n"
         "in a row ends it with status 1, the server's words and a hint; with --keep-trying it tries\n"
         "again for ever with growing pauses (1.4 s doubling up to a minute), as the desktop program\n"
         "does. Another send queue on the program folder (the desktop program's or another command's):\n"
         "status 3, nothing sent. Ctrl-C stops (status 130). --connections N sends over N SMTP sessions\n"
         "at once (1 to 15; default: the setting, else 3); 1 sends one mail after another. The daily\n"
         "number and the quota pause count every session.\n",
         {{"--wait", false}, {"--keep-trying", false}, {"--connections", true}},
         RunSend},
        {"mail",
         "show an .eml file, save the program's attachments from it, or write one",
         "usage: vostrel-cli mail show FILE.eml\n"
         "       vostrel-cli mail extract FILE.eml FOLDER\n"
         "       vostrel-cli mail make FILE.eml FROM TO SUBJECT FILE...\n",
         "  show      header, private fields and the part tree\n"
         "  extract   save the program's attachments into FOLDER; one \"saved PATH (N bytes)\" line each\n"
         "  make      a mail in the program's layout\n",
         {},
         RunMail},
        {"server",
         "the server mailbox: folders, message lists, the program's batches; queue or delete one",
         "usage: vostrel-cli server --user ADDRESS [--password-env NAME | --password-file FILE] COMMAND\n",
         "commands:\n"
         "  folders                   list and cache the folders: type code, UIDVALIDITY, name\n"
         "  list FOLDER               bring the folder's message list up to date and print it\n"
         "  batches FOLDER [--json]   the program's batches in the folder, their completeness and state\n"
         "  queue FOLDER BATCHGUID    queue the batch for download (standard output: batch LOCALID)\n"
         "  delete FOLDER BATCHGUID   delete the batch's mails on the server (to its Trash)\n"
         "The password is read from the variable, the file, or standard input. The log goes to\n"
         "standard error. batches prints one line per batch: GUID present/mailcount complete|incomplete\n"
         "STATE subject, where STATE is 完整 (all data mails there), 可修复 (some missing, enough parity\n"
         "mails to rebuild them), 不完整 (too few) or 多余 (copies of some mails). batches --json prints\n"
         "an array with one object per batch: batchguid, present and mailcount (numbers), complete (true\n"
         "or false), state, statetext (the state with what it rests on), missing, parityused,\n"
         "paritytotal, spare (mails it may still lose), copies (numbers), subject.\n",
         {{"--user", true}, {"--password-env", true}, {"--password-file", true}, Json},
         RunServer},
        {"fetch",
         "download the inbox queue into working/inbox, watching unfinished batches",
         "usage: vostrel-cli fetch [--keep-trying] [--connections N]\n",
         "Downloads the inbox queue with the batches' accounts; a batch still missing mails is watched\n"
         "until they arrive. The log goes to standard error, with a progress line redrawn in place when\n"
         "standard error is a terminal. A server whose TLS handshake or certificate failed, or a login,\n"
         "connection or name lookup refused three times in a row ends it with status 1, the server's\n"
         "words and a hint; with --keep-trying it tries again for ever with growing pauses. Another\n"
         "fetch queue on the program folder: status 3, nothing fetched. Ctrl-C stops with the mails in\n"
         "transfer still queued (status 1). --connections N downloads over N IMAP connections at once\n"
         "(1 to 15; default: the setting, else 4); 1 fetches one mail after another.\n",
         {{"--keep-trying", false}, {"--connections", true}},
         RunFetch},
        {"save",
         "save the files of a downloaded batch into a folder",
         "usage: vostrel-cli save [--archive-password-env NAME | --archive-password-file FILE]\n"
         "                        BATCHID FOLDER\n",
         "Saves the files of a downloaded batch (BATCHID as `server queue` printed it) into FOLDER,\n"
         "which is made when missing. The log goes to standard error. An encrypted batch needs its\n"
         "archive password: from the variable, the file, or else standard input.\n",
         {{"--archive-password-env", true}, {"--archive-password-file", true}},
         RunSave},
        {"account",
         "sign mail accounts in with OAuth 2.0, sign out, list; where batch passwords are kept",
         "usage: vostrel-cli account login ADDRESS [--provider google|microsoft|custom] [--browser]\n"
         "           [--client-id ID] [--client-secret-env NAME]\n"
         "           [--authorize-url URL] [--device-url URL] [--token-url URL] [--scope TEXT]\n"
         "       vostrel-cli account logout ADDRESS\n"
         "       vostrel-cli account list\n"
         "       vostrel-cli account passwords [keyring|store]\n",
         "login signs the account in where the provider refuses passwords for IMAP and SMTP:\n"
         "  1. The provider comes from --provider, else from the address (gmail.com: google; outlook.com,\n"
         "     hotmail.com, live.com: microsoft), else custom.\n"
         "  2. The client ID (and, for Google, the client secret) come from your own app registration at\n"
         "     the provider (see README: \"Signing in with OAuth 2.0\"); give them once with --client-id\n"
         "     and --client-secret-env (the name of a variable holding the secret); they are kept in the\n"
         "     settings. A custom provider also needs its endpoints and --scope.\n"
         "  3. The command prints an address and a code: open the address in any browser, enter the code\n"
         "     and allow mail access. With --browser (always for Google, whose device sign-in does not\n"
         "     grant mail access, and for a provider without one) it prints an address to open in a\n"
         "     browser on this computer instead, and takes the answer on 127.0.0.1.\n"
         "  4. Once confirmed, the refresh token goes to the desktop keyring (Secret Service); the store\n"
         "     keeps only which provider the account uses. Without a keyring the sign-in lasts for this run\n"
         "     only, and the command says so.\n"
         "From then on new, send, server and fetch sign the address in with a fresh access token and\n"
         "ask for no password. logout removes the sign-in and its refresh token. list prints each\n"
         "signed-in address, its provider and where its refresh token is kept.\n"
         "passwords keyring keeps the account passwords of batches queued from then on (new, server\n"
         "queue) in the desktop keyring, the store holding only a reference; passwords store keeps them\n"
         "in the store under the program's cipher (the default). Without a keyring a password stays in\n"
         "the store and the command that queued it says so. Either way a batch's password is removed\n"
         "once its last mail is sent or fetched. Without a word it prints the current choice.\n",
         {{"--provider", true},
          {"--client-id", true},
          {"--client-secret-env", true},
          {"--authorize-url", true},
          {"--device-url", true},
          {"--token-url", true},
          {"--scope", true},
          {"--browser", false}},
         RunAccount},
    };
    return commands;
}

const TCommand* FindCommand(const std::string& name) {
    for (const auto& c : Commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

int ShowHelp(const TCommand& command) {
    std::printf("%s\n%s.\n\n%s", command.usage, command.summary, command.details);
    return 0;
}

bool OpenStore(TVRAPP& app) {
    std::string error;
    if (app.OpenDatabase(&error))
        return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

} // namespace vr::cli
