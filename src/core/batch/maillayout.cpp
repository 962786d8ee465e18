#include "batch/maillayout.h"

#include "base/vr_const.h"
#include "mail/mailparts.h"
#include "store/mailcore.h"

namespace vr {

namespace {

std::string PrivateLine(const char* name, const std::string& value) {
    return std::string(name) + ": " + value;
}

} // namespace

TProgramMail ProgramMailFromRows(const TMailMess& mail) {
    TProgramMail out;
    out.Sender = mail.sendfrom;
    out.Recipients = mail.tolist;
    out.Subject = mail.subject;
    TextToLines(mail.body, out.BodyLines);
    out.BatchGuid = mail.batchguid;
    out.MailGuid = mail.mailguid;
    out.Info.BatchId = static_cast<std::int32_t>(mail.batchid);
    out.Info.PackType = mail.batch.packtype;
    out.Info.ZipType = mail.batch.ziptype;
    out.Info.MailCount = mail.batch.mailcount;
    out.Info.MailSeq = mail.mailseq;
    out.Info.PreLen = mail.prelen;
    out.Info.MailAttachSize = static_cast<std::int32_t>(mail.attachsize);
    out.Info.BatchSrcSize = mail.batch.srcsize;
    out.Info.BatchAttachSize = mail.batch.attachsize;
    for (const auto& a : mail.attachments)
        out.Attachments.push_back({a.filename, a.attachguid,
                                   TAttachInfo{a.ziptype, static_cast<std::int32_t>(a.filesize), a.fileage}});
    out.Encrypted = mail.batch.encrypted != 0;
    return out;
}

void BuildProgramMail(const TProgramMail& mail, TMimeMessage& message) {
    message.Clear();
    message.Header.HeaderCharset = CharsetId::UTF8;
    message.Header.Mailer = MailerName;
    TMimePart& root = message.AddMultipart("mixed", nullptr);
    root.SourceCharset = CharsetId::UTF8;
    root.TargetCharset = CharsetId::UTF8;

    TMimePart& text = AddTextPart(message, &root, mail.BodyLines);
    text.Headers.push_back(PrivateLine(HeaderId2, mail.MailGuid));

    int position = 0;
    for (const auto& attachment : mail.Attachments) {
        TMimePart& part = AddFilePart(message, &root, attachment.Path);
        part.Headers.push_back(PrivateLine(HeaderId3, attachment.AttachGuid));
        part.Headers.push_back(
            PrivateLine(HeaderAttachInfo, BuildAttachmentInfoText(attachment.Info, ++position)));
        // Lets the saving side prove that the bytes it writes are the bytes that were sent.
        part.Headers.push_back(PrivateLine(HeaderAttachSha256, Sha256Hex(part.Content)));
    }

    message.Header.Sender = mail.Sender;
    message.Header.Recipients = mail.Recipients;
    message.Header.Subject = mail.Subject;
    message.Header.ExtraHeaders = {PrivateLine(HeaderInfo, BuildInfoText(mail.Info)),
                                   PrivateLine(HeaderId1, mail.BatchGuid),
                                   PrivateLine(HeaderId2, mail.MailGuid)};
    if (mail.Encrypted)
        message.Header.ExtraHeaders.push_back(PrivateLine(HeaderEncrypted, EncryptedValue));
    message.Compose();
}

} // namespace vr
