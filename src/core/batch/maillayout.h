#pragma once
// The program's whole mail, built from plain values: the send queue loads the rows of one mail and
// hands them here; the composed lines are what the SMTP client sends.
#include <optional>
#include <string>
#include <vector>

#include "mail/mailinfo.h"
#include "mail/mimemessage.h"

namespace vr {

class TMailMess;

struct TProgramAttachment {
    std::string Path;       // the attachment file (mailattach.filename)
    std::string AttachGuid; // mailattach.attachguid
    TAttachInfo Info;
    // A file sent as it is: its modification time, carried exactly beside the packed date of Info.
    std::optional<TFileStamp> Modified;

    bool operator==(const TProgramAttachment&) const = default;
};

struct TProgramMail {
    std::string Sender;  // mailmess.sendfrom
    TLines Recipients;   // the entries of mailmess.tolist, in order
    std::string Subject; // with its prefix
    TLines BodyLines;    // mailmess.body
    std::string BatchGuid;
    std::string MailGuid;
    TMailInfo Info;
    std::vector<TProgramAttachment> Attachments; // in the order the rows were inserted
    bool Encrypted = false; // the volumes need an archive password: one more private line
    // A parity mail: its private header lines take the place of the batch fields, and neither its text
    // part nor its attachment carries the fields by which a data mail's parts are found.
    TLines ParityHeader;

    bool operator==(const TProgramMail&) const = default;
};

// The values of a mail as loaded from the store with its batch and attachment rows (body lines from
// the stored body, recipients from the stored list, attachments in the order they were loaded). A file
// sent as it is also gets its exact modification time, from the batch's copy of it, which keeps the
// source's time.
TProgramMail ProgramMailFromRows(const TMailMess& mail);

// Builds and composes the mail into `message` (which is cleared first). Throws std::system_error when
// an attachment file cannot be read.
void BuildProgramMail(const TProgramMail& mail, TMimeMessage& message);

// The same mail as the text the SMTP data carries: every line of BuildProgramMail's Lines followed by
// CR LF (a line break inside a header value makes a line of its own), byte for byte apart from the
// boundary and the date, which are new for every mail. Each attachment file is read once, feeding its
// Base64 lines and its checksum line together; no line is held on its own. Throws std::system_error
// when an attachment file cannot be read.
std::string ComposeProgramMail(const TProgramMail& mail);

} // namespace vr
