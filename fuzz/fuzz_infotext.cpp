// The information texts of the private header fields come from any mail in the mailbox: reading them
// must hold up against any bytes, and whatever reads must build back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/mailinfo.h"
#include "mail/mimecoding.h"

namespace {

bool SameMail(const vr::TMailInfo& a, const vr::TMailInfo& b) {
    return a.BatchId == b.BatchId && a.PackType == b.PackType && a.ZipType == b.ZipType &&
           a.MailCount == b.MailCount && a.MailSeq == b.MailSeq && a.PreLen == b.PreLen &&
           a.MailAttachSize == b.MailAttachSize && a.BatchSrcSize == b.BatchSrcSize &&
           a.BatchAttachSize == b.BatchAttachSize;
}

void Check(const std::string& text) {
    vr::TMailInfo mail;
    if (vr::ParseInfoText(text, mail)) {
        vr::TMailInfo again;
        if (!vr::ParseInfoText(vr::BuildInfoText(mail), again) || !SameMail(mail, again))
            __builtin_trap();
    }
    vr::TAttachInfo attachment;
    int position = 0;
    if (vr::ParseAttachmentInfoText(text, attachment, position)) {
        vr::TAttachInfo again;
        int positionAgain = 0;
        if (!vr::ParseAttachmentInfoText(vr::BuildAttachmentInfoText(attachment, position), again,
                                         positionAgain) ||
            again.ZipType != attachment.ZipType || again.FileSize != attachment.FileSize ||
            again.FileAge != attachment.FileAge || positionAgain != position)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // As it came in the header, and as the decoded lines the fuzzer shapes more easily.
    Check(bytes);
    Check(vr::EncodeBase64(bytes));
    return 0;
}
