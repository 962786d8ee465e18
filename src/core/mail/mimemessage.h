#pragma once
// One whole mail: its top-level header, the root of its MIME tree and its rendered lines. Composing
// ends in Lines (bare lines; the SMTP client and the .eml writer add CR LF), parsing starts from them.
#include <string>
#include <string_view>

#include "mail/mailheader.h"
#include "mail/mimepart.h"

namespace vr {

class TMimeMessage {
public:
    TMimePart Root;
    TLines Lines;
    TMailHeader Header;

    void Clear();
    // With no parent: clears and returns Root; otherwise a new, cleared child of `parent`.
    TMimePart& AddPart(TMimePart* parent);
    TMimePart& AddMultipart(std::string_view subType, TMimePart* parent);
    // Renders the whole mail into Lines. The parts' Body lines are handed over to Lines, so a part's
    // Body is empty afterwards; compose a message once.
    void Compose();
    // Reads the header and splits Lines into the tree. Lines is handed over to the tree and is empty
    // afterwards: write the mail file before parsing.
    void Parse();
};

} // namespace vr
