#include "mail/mimemessage.h"

#include "base/textutil.h"

namespace vr {

void TMimeMessage::Clear() {
    Root.Clear();
    Lines.clear();
    Header.Clear();
}

TMimePart& TMimeMessage::AddPart(TMimePart* parent) {
    if (!parent) {
        Root.Clear();
        return Root;
    }
    TMimePart& part = parent->AddSubPart();
    part.Clear();
    return part;
}

TMimePart& TMimeMessage::AddMultipart(std::string_view subType, TMimePart* parent) {
    TMimePart& part = AddPart(parent);
    part.SetPrimaryType("Multipart");
    part.SubType = std::string(subType);
    part.Description = "Multipart message";
    part.Boundary = NewBoundary();
    part.BuildHeaders();
    return part;
}

void TMimeMessage::Compose() {
    TLines head;
    Header.WriteTo(head);
    // Only the root's MIME lines go to the top; anything else a caller put there belongs in ExtraHeaders.
    for (std::string_view name : {"Content-type", "Content-Description", "Content-Disposition", "Content-ID",
                                  "Content-Transfer-Encoding"}) {
        for (const auto& line : Root.Headers) {
            if (StartsWithNoCase(line, name)) {
                head.push_back(line);
                break;
            }
        }
    }
    Root.Headers = std::move(head);
    Root.RenderLinesHandingOver(Lines);
}

void TMimeMessage::Parse() {
    Header.ReadFrom(Lines);
    Root.Lines = std::move(Lines);
    Lines.clear();
    Root.SplitLines();
}

} // namespace vr
