#include "batch/maillayout.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/tdatetime.h"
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
    out.Info.MailCount = mail.batch.mailcount - mail.batch.paritycount;
    out.Info.MailSeq = mail.mailseq;
    out.Info.PreLen = mail.prelen;
    out.Info.MailAttachSize = static_cast<std::int32_t>(mail.attachsize);
    out.Info.BatchSrcSize = mail.batch.srcsize;
    out.Info.BatchAttachSize = mail.batch.attachsize;
    for (const auto& a : mail.attachments) {
        TAttachInfo info{a.ziptype, static_cast<std::int32_t>(a.filesize), a.fileage, std::nullopt};
        // The row keeps the true date where the packed stamp had to be held to its range.
        if (a.filetime != 0 && !FitsPackedFileDate(a.filetime))
            info.FileTime = static_cast<std::int64_t>(ToUnixTime(a.filetime));
        std::optional<TFileStamp> modified;
        // The stamp of the packed date is local time to the minute and two seconds; the copy keeps the
        // source's time to the nanosecond.
        if (struct stat st{}; a.ziptype == ZipNone && ::stat(a.filename.c_str(), &st) == 0)
            modified = TFileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
        out.Attachments.push_back({a.filename, a.attachguid, info, modified});
    }
    out.Encrypted = mail.batch.encrypted != 0;
    TextToLines(mail.parityhead, out.ParityHeader);
    return out;
}

namespace {

// An attachment's SHA-256 stands as this many zeros until its bytes have been read: as long as the
// digits and as free of blanks, so the line folds the same.
constexpr std::size_t Sha256Digits = 64;

// The program's layout in `message`. Without `withFiles` the attachment parts get their headers only,
// with zeros for the checksum; a composer then writes their bodies itself.
void LayOut(const TProgramMail& mail, TMimeMessage& message, bool withFiles) {
    message.Clear();
    message.Header.HeaderCharset = CharsetId::UTF8;
    message.Header.Mailer = MailerName;
    TMimePart& root = message.AddMultipart("mixed", nullptr);
    root.SourceCharset = CharsetId::UTF8;
    root.TargetCharset = CharsetId::UTF8;

    const bool parity = !mail.ParityHeader.empty();
    TMimePart& text = AddTextPart(message, &root, mail.BodyLines);
    if (!parity)
        text.Headers.push_back(PrivateLine(HeaderId2, mail.MailGuid));

    int position = 0;
    for (const auto& attachment : mail.Attachments) {
        TMimePart& part = withFiles ? AddFilePart(message, &root, attachment.Path)
                                    : AddFilePartHeaders(message, &root, attachment.Path);
        if (!parity) {
            part.Headers.push_back(PrivateLine(HeaderId3, attachment.AttachGuid));
            part.Headers.push_back(
                PrivateLine(HeaderAttachInfo, BuildAttachmentInfoText(attachment.Info, ++position)));
            if (attachment.Modified)
                if (const std::string stamp = FormatFileStamp(*attachment.Modified); !stamp.empty())
                    part.Headers.push_back(PrivateLine(HeaderFileTime, stamp));
        }
        // Lets the saving side prove that the bytes it writes are the bytes that were sent. It stays the
        // last header line of the part: the composer finds it there.
        part.Headers.push_back(PrivateLine(HeaderAttachSha256, withFiles ? Sha256Hex(part.Content)
                                                                         : std::string(Sha256Digits, '0')));
    }

    message.Header.Sender = mail.Sender;
    message.Header.Recipients = mail.Recipients;
    message.Header.Subject = mail.Subject;
    message.Header.MessageId = MessageIdOfMail(mail.MailGuid);
    if (parity)
        message.Header.ExtraHeaders = mail.ParityHeader;
    else
        message.Header.ExtraHeaders = {PrivateLine(HeaderInfo, BuildInfoText(mail.Info)),
                                       PrivateLine(HeaderId1, mail.BatchGuid),
                                       PrivateLine(HeaderId2, mail.MailGuid)};
    if (mail.Encrypted && !parity)
        message.Header.ExtraHeaders.push_back(PrivateLine(HeaderEncrypted, EncryptedValue));
    message.Compose();
}

void AppendWireLine(std::string_view line, std::string& out) {
    ForEachLineOf(line, [&](std::string_view piece) {
        out.append(piece);
        out.append("\r\n");
    });
}

} // namespace

void BuildProgramMail(const TProgramMail& mail, TMimeMessage& message) {
    LayOut(mail, message, true);
}

std::string ComposeProgramMail(const TProgramMail& mail) {
    TMimeMessage message;
    LayOut(mail, message, false);
    std::size_t size = 0;
    for (const auto& line : message.Lines)
        size += line.size() + 2;
    for (const auto& attachment : mail.Attachments) {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(attachment.Path, error);
        if (!error)
            size += Base64LinesSize(static_cast<std::size_t>(bytes));
    }
    std::string text;
    text.reserve(size);
    // The lines hold every part with an empty body. The text part comes first, so attachment i ends
    // where delimiter i + 2 begins; its body goes there, after the blank line that ends its headers.
    const std::string delimiter = "--" + message.Root.Boundary;
    std::size_t delimiters = 0;
    for (const auto& line : message.Lines) {
        if (line.starts_with(delimiter) && (line.size() == delimiter.size() || line.ends_with("--"))) {
            if (delimiters >= 2 && delimiters - 2 < mail.Attachments.size()) {
                const std::size_t headersEnd = text.size();
                const std::string sha = AppendFileBase64Lines(mail.Attachments[delimiters - 2].Path, text);
                // The headers end in "<checksum>\r\n\r\n".
                const std::size_t at = headersEnd - std::min(headersEnd, Sha256Digits + 4);
                if (text.compare(at, Sha256Digits, std::string(Sha256Digits, '0')) != 0 ||
                    sha.size() != Sha256Digits)
                    throw std::logic_error("the checksum line is not the last header of an attachment");
                text.replace(at, sha.size(), sha);
            }
            ++delimiters;
        }
        AppendWireLine(line, text);
    }
    return text;
}

} // namespace vr
