// mail: look into .eml files, take the program's attachments out of them, and write a mail in the
// program's own layout, for checking mails by hand.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/tdatetime.h"
#include "base/vr_const.h"
#include "batch/maillayout.h"
#include "cli_commands.h"
#include "mail/maildate.h"
#include "mail/mailinfo.h"
#include "mail/mailparts.h"
#include "mail/mimecoding.h"
#include "store/newguid.h"

namespace vr::cli {

namespace {

namespace fs = std::filesystem;

const char* KindName(PartKind kind) {
    switch (kind) {
    case PartKind::Text:
        return "text";
    case PartKind::Multipart:
        return "multipart";
    case PartKind::Message:
        return "message";
    case PartKind::Binary:
        return "binary";
    }
    return "";
}

void PrintTree(const TMimePart& part, int indent) {
    std::printf("%*s%s/%s (%s, %s, %zu body lines)", indent, "", part.PrimaryType.c_str(),
                part.SubType.c_str(), KindName(part.Kind), part.EncodingName.c_str(), part.Body.size());
    if (!part.FileName.empty())
        std::printf(" name \"%s\"", part.FileName.c_str());
    std::printf("\n");
    for (const auto& child : part.SubParts)
        PrintTree(*child, indent + 2);
}

bool Load(const std::string& path, TMimeMessage& message) {
    try {
        LoadLinesFromFile(path, message.Lines);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
    message.Parse();
    return true;
}

int Show(const std::string& path) {
    TMimeMessage m;
    if (!Load(path, m))
        return 1;
    const TMailHeader& h = m.Header;
    std::printf("From: %s\n", h.Sender.c_str());
    for (const auto& r : h.Recipients)
        std::printf("To: %s\n", r.c_str());
    std::printf("Subject: %s\n", h.Subject.c_str());
    std::printf("Date: %s\n",
                h.SentAt == 0 ? "(none)" : FormatStamp("yyyy-mm-dd hh:nn:ss", h.SentAt).c_str());
    std::printf("X-mailer: %s\n", h.Mailer.c_str());
    std::string batch = h.FindExtra("VOSTRELID1");
    std::string mail = h.FindExtra("VOSTRELID2");
    if (!batch.empty() || !mail.empty())
        std::printf("batch %s, mail %s\n", batch.c_str(), mail.c_str());
    std::string infoText = h.FindExtra("DIVADOVOVUZ");
    if (!infoText.empty()) {
        TMailInfo info;
        if (ParseInfoText(infoText, info))
            std::printf(
                "batch id %d, pack %d, zip %d, mail %d of %d, prefix %d, mail size %d, batch source %lld, "
                "batch attachments %lld\n",
                info.BatchId, info.PackType, info.ZipType, info.MailSeq, info.MailCount, info.PreLen,
                info.MailAttachSize, static_cast<long long>(info.BatchSrcSize),
                static_cast<long long>(info.BatchAttachSize));
        else
            std::printf("information text not readable\n");
    }
    PrintTree(m.Root, 0);
    return 0;
}

int Extract(const std::string& path, const std::string& folder) {
    std::string text;
    try {
        text = LoadTextFromFile(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    TMailHeader header;
    std::vector<TPartSpan> parts;
    if (!ScanMailParts(text, header, parts)) {
        // Its first files only would come out, and the rest be lost without a word.
        std::fprintf(stderr,
                     "%s holds more than %d attachments, the most a mail of the program carries: "
                     "nothing saved\n",
                     path.c_str(), MaxFilesPerMail);
        return 1;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    int saved = 0;
    for (auto& part : parts) {
        std::string bytes, name;
        if (!ExtractFilePart(part, bytes, name))
            continue;
        fs::path target = fs::path(folder) / name;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", target.c_str());
            return 1;
        }
        std::printf("saved %s (%zu bytes)\n", target.c_str(), bytes.size());
        ++saved;
    }
    if (saved == 0)
        std::fprintf(stderr, "no attachment of the program in %s\n", path.c_str());
    return 0;
}

int Make(const std::vector<std::string>& args) {
    TProgramMail mail;
    mail.Sender = args[2];
    mail.Recipients = {args[3]};
    std::string prefix = MakeSubjectPrefix(1, 1);
    mail.Subject = prefix + args[4];
    mail.BodyLines = {args[4]};
    mail.BatchGuid = NewGuid();
    mail.MailGuid = NewGuid();
    std::int64_t total = 0;
    for (std::size_t i = 5; i < args.size(); ++i) {
        std::error_code ec;
        auto size = static_cast<std::int64_t>(fs::file_size(args[i], ec));
        if (ec) {
            std::fprintf(stderr, "cannot read %s\n", args[i].c_str());
            return 1;
        }
        total += size;
        mail.Attachments.push_back(
            {args[i], NewGuid(), TAttachInfo{ZipNone, static_cast<std::int32_t>(size), 0}});
    }
    mail.Info = {0,
                 PackAllFilesOneMail,
                 ZipNone,
                 1,
                 1,
                 static_cast<std::int32_t>(prefix.size()),
                 static_cast<std::int32_t>(total),
                 total,
                 total};
    TMimeMessage m;
    try {
        BuildProgramMail(mail, m);
        SaveLinesToFile(args[1], m.Lines);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "wrote %s (%zu lines)\n", args[1].c_str(), m.Lines.size());
    return 0;
}

} // namespace

int RunMail(TVRAPP&, const TArgs& args) {
    const auto& w = args.words;
    if (w.empty())
        return BadUsage("mail", "what to do is missing");
    if (w[0] == "show")
        return w.size() == 2 ? Show(w[1]) : BadUsage("mail", "show takes FILE.eml");
    if (w[0] == "extract")
        return w.size() == 3 ? Extract(w[1], w[2]) : BadUsage("mail", "extract takes FILE.eml FOLDER");
    if (w[0] == "make")
        return w.size() >= 5 ? Make(w) : BadUsage("mail", "make takes FILE.eml FROM TO SUBJECT FILE...");
    return BadUsage("mail", "unknown action " + w[0]);
}

} // namespace vr::cli
