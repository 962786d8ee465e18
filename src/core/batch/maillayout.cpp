#include "batch/maillayout.h"

#include "app/vr_const.h"
#include "mail/mailparts.h"

namespace vr {

namespace {

std::string PrivateLine(const char* name, const std::string& value) {
    return std::string(name) + ": " + value;
}

} // namespace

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
    }

    message.Header.Sender = mail.Sender;
    message.Header.Recipients = mail.Recipients;
    message.Header.Subject = mail.Subject;
    message.Header.ExtraHeaders = {PrivateLine(HeaderInfo, BuildInfoText(mail.Info)),
                                   PrivateLine(HeaderId1, mail.BatchGuid),
                                   PrivateLine(HeaderId2, mail.MailGuid)};
    message.Compose();
}

} // namespace vr
