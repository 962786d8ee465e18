#include "mail/mimepart.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "base/tdatetime.h"
#include "base/textutil.h"
#include "mail/headertext.h"
#include "mail/mailheader.h"

namespace vr {

namespace {

struct TTypeEntry {
    std::string_view ext;
    std::string_view type;
};

constexpr TTypeEntry kTypes[] = {
    {"AU", "audio/basic"},
    {"AVI", "video/x-msvideo"},
    {"BMP", "image/BMP"},
    {"DOC", "application/MSWord"},
    {"EPS", "application/Postscript"},
    {"GIF", "image/GIF"},
    {"JPEG", "image/JPEG"},
    {"JPG", "image/JPEG"},
    {"MID", "audio/midi"},
    {"MOV", "video/quicktime"},
    {"MPEG", "video/MPEG"},
    {"TIFF", "image/TIFF"},
    {"WPD", "application/Wordperfect5.1"},
    {"MPG", "video/MPEG"},
    {"MP2", "audio/mpeg"},
    {"MP3", "audio/mpeg"},
    {"PDF", "application/PDF"},
    {"PNG", "image/PNG"},
    {"PS", "application/Postscript"},
    {"QT", "video/quicktime"},
    {"RA", "audio/x-realaudio"},
    {"RTF", "application/RTF"},
    {"SND", "audio/basic"},
    {"TIF", "image/TIFF"},
    {"WAV", "audio/x-wav"},
    {"ZIP", "application/ZIP"},
};

// The last component of a path written with either separator.
std::string_view LastComponent(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string Quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        out.push_back(c);
        if (c == '"')
            out.push_back('"');
    }
    out.push_back('"');
    return out;
}

// Reads one parameter value starting at `i` (just after "="): a quoted string, or a token up to the next
// ";", with any double quote removed. Backslashes stay: names from some senders are Windows paths.
std::string ReadParamValue(std::string_view s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    std::string out;
    if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"')
            out.push_back(s[i++]);
        if (i < s.size())
            ++i;
        // Anything after the closing quote up to the ";" belongs to the value as well.
        while (i < s.size() && s[i] != ';') {
            if (s[i] != '"')
                out.push_back(s[i]);
            ++i;
        }
        out.resize(TrimRightBlanks(out).size());
        return out;
    }
    while (i < s.size() && s[i] != ';') {
        if (s[i] != '"')
            out.push_back(s[i]);
        ++i;
    }
    out.resize(TrimRightBlanks(out).size());
    return out;
}

std::string PercentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi = s[i] == '%' && i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
        int lo = hi >= 0 ? HexDigitValue(s[i + 2]) : -1;
        if (lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// RFC 2231 sections are numbered; a mail with absurd numbers is not worth following.
constexpr int kMaxParamSections = 1000;

} // namespace

std::string HeaderParameter(std::string_view line, std::string_view name, CharsetId target) {
    std::size_t colon = line.find(':');
    std::string_view s = colon == std::string_view::npos ? line : line.substr(colon + 1);
    std::string plain;
    bool havePlain = false;
    std::map<int, std::pair<std::string, bool>> sections; // number -> value, extended
    // Skip the type itself: parameters start after the first ";" outside quotes.
    std::size_t i = 0;
    bool quoted = false;
    while (i < s.size() && (quoted || s[i] != ';')) {
        if (s[i] == '"')
            quoted = !quoted;
        ++i;
    }
    while (i < s.size()) {
        ++i; // the ";"
        std::size_t keyStart = i;
        while (i < s.size() && s[i] != '=' && s[i] != ';')
            ++i;
        std::string_view key = TrimBlanks(s.substr(keyStart, i - keyStart));
        if (i >= s.size() || s[i] == ';')
            continue;
        ++i; // the "="
        std::string value = ReadParamValue(s, i);
        if (!StartsWithNoCase(key, name))
            continue;
        std::string_view rest = key.substr(name.size());
        if (rest.empty()) {
            if (!havePlain) {
                plain = std::move(value);
                havePlain = true;
            }
            continue;
        }
        if (rest[0] != '*')
            continue;
        rest.remove_prefix(1);
        bool extended = false;
        if (!rest.empty() && rest.back() == '*') {
            extended = true;
            rest.remove_suffix(1);
        }
        int number = 0;
        if (rest.empty()) {
            extended = true; // name*=charset'lang'value
        } else {
            for (char c : rest) {
                if (c < '0' || c > '9' || number > kMaxParamSections) {
                    number = -1;
                    break;
                }
                number = number * 10 + (c - '0');
            }
            if (number < 0 || number > kMaxParamSections)
                continue;
        }
        sections.emplace(number, std::make_pair(std::move(value), extended));
    }
    if (sections.empty())
        return plain;
    std::string joined;
    std::string charset;
    bool first = true;
    for (auto& [number, section] : sections) {
        auto& [value, extended] = section;
        if (!extended) {
            joined += value;
        } else {
            std::string_view v = value;
            if (first) {
                // charset'language'text
                std::size_t q1 = v.find('\'');
                std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
                if (q2 != std::string_view::npos) {
                    charset = std::string(v.substr(0, q1));
                    v = v.substr(q2 + 1);
                }
            }
            joined += PercentDecode(v);
        }
        first = false;
    }
    if (!charset.empty())
        joined = ConvertCharset(joined, CharsetFromName(charset), target);
    return joined;
}

void FoldHeaderLine(std::string_view line, std::size_t maxLen, TLines& out) {
    if (maxLen < 2)
        maxLen = 78;
    std::string_view rest = line;
    while (rest.size() >= maxLen) {
        std::string_view window = rest.substr(0, maxLen);
        std::size_t semi = window.rfind("; ");
        std::size_t comma = window.rfind(", ");
        std::size_t space = window.rfind(' ');
        constexpr auto npos = std::string_view::npos;
        std::size_t cut;
        if (semi != npos && semi > 0) {
            cut = semi + 1;
        } else if (comma != npos && comma > 0) {
            cut = comma + 1;
        } else if (space != npos && space > 0) {
            cut = space;
        } else {
            cut = rest.find(' ', 1);
            if (cut == npos)
                break;
        }
        out.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
    }
    out.emplace_back(rest);
}

std::string NewBoundary() {
    std::int64_t first = TickCountMs();
    std::int64_t tick = first;
    while (tick == first) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tick = TickCountMs();
    }
    auto seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                static_cast<std::uint64_t>(tick);
    std::mt19937 gen(static_cast<std::uint32_t>(seed ^ (seed >> 32)));
    std::uniform_int_distribution<std::uint32_t> draw(0, 2147483646u);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08X_%08X_Vostrel_boundary", static_cast<unsigned>(tick & 0xFFFFFFFF),
                  static_cast<unsigned>(draw(gen)));
    return buf;
}

TMimePart::TMimePart() {
    Clear();
}

void TMimePart::Clear() {
    PrimaryType.clear();
    Kind = PartKind::Text;
    SubType.clear();
    EncodingName.clear();
    Encoding = TransferEncoding::SevenBit;
    CharsetName.clear();
    SourceCharset = CharsetId::ISO_8859_1;
    TargetCharset = SystemCharset();
    Disposition.clear();
    ContentId.clear();
    Description.clear();
    Boundary.clear();
    FileName.clear();
    rawFileName_.clear();
    Headers.clear();
    Body.clear();
    Content.clear();
    Lines.clear();
    Preamble.clear();
    Epilogue.clear();
    SubParts.clear();
    HasUuBlock = false;
    ConvertText = true;
    ForceHtmlConvert = false;
}

TMimePart& TMimePart::AddSubPart() {
    auto child = std::make_unique<TMimePart>();
    child->DefaultCharset = DefaultCharset;
    child->MaxDepth = MaxDepth;
    child->Depth = Depth + 1;
    child->MaxLineLength = MaxLineLength;
    SubParts.push_back(std::move(child));
    return *SubParts.back();
}

bool TMimePart::CanNest() const {
    return (MaxDepth == -1 || Depth < MaxDepth) && Depth < MimeNestingLimit;
}

void TMimePart::SetPrimaryType(std::string_view name) {
    PrimaryType = std::string(name);
    if (StartsWithNoCase(name, "TEXT"))
        Kind = PartKind::Text;
    else if (StartsWithNoCase(name, "MULTIPART"))
        Kind = PartKind::Multipart;
    else if (StartsWithNoCase(name, "MESSAGE"))
        Kind = PartKind::Message;
    else
        Kind = PartKind::Binary;
}

void TMimePart::SetEncodingName(std::string_view name) {
    EncodingName = std::string(name);
    if (StartsWithNoCase(name, "8BIT"))
        Encoding = TransferEncoding::EightBit;
    else if (StartsWithNoCase(name, "QUOTED-PRINTABLE"))
        Encoding = TransferEncoding::QuotedPrintable;
    else if (StartsWithNoCase(name, "BASE64"))
        Encoding = TransferEncoding::Base64;
    else if (StartsWithNoCase(name, "X-UU"))
        Encoding = TransferEncoding::Uu;
    else if (StartsWithNoCase(name, "X-XX"))
        Encoding = TransferEncoding::Xx;
    else
        Encoding = TransferEncoding::SevenBit;
}

void TMimePart::SetCharsetName(std::string_view name) {
    if (name.empty())
        return;
    CharsetName = std::string(name);
    SourceCharset = CharsetFromName(name);
}

void TMimePart::SetTypeFromFileName(std::string_view name) {
    PrimaryType.clear();
    SubType.clear();
    std::string upper = UpperAscii(name);
    std::size_t dot = upper.rfind('.');
    std::string ext = dot == std::string::npos ? upper : upper.substr(dot);
    std::size_t firstDot = ext.find('.');
    if (firstDot != std::string::npos)
        ext.erase(0, firstDot + 1);
    std::string_view type = "application/octet-stream";
    for (const auto& entry : kTypes) {
        if (entry.ext == ext) {
            type = entry.type;
            break;
        }
    }
    std::size_t slash = type.find('/');
    SetPrimaryType(type.substr(0, slash));
    SubType = std::string(type.substr(slash + 1));
}

void TMimePart::BuildHeaders() {
    Headers.clear();
    if (SubType.empty()) {
        switch (Kind) {
        case PartKind::Text:
            SubType = "plain";
            break;
        case PartKind::Multipart:
            SubType = "mixed";
            break;
        case PartKind::Message:
            SubType = "rfc822";
            break;
        case PartKind::Binary:
            SubType = "octet-stream";
            break;
        }
    }
    std::string quotedName;
    if (!FileName.empty())
        quotedName = Quoted(EncodeHeaderText(FileName, TargetCharset));
    std::string type = "Content-type: " + PrimaryType + "/" + SubType;
    if (Kind == PartKind::Text)
        type += "; charset=" + vr::CharsetName(SourceCharset);
    else if (Kind == PartKind::Multipart)
        type += "; boundary=\"" + Boundary + "\"";
    if (!FileName.empty())
        type += "; name=" + quotedName;
    Headers.push_back(std::move(type));
    if (Kind == PartKind::Text || Kind == PartKind::Binary) {
        const char* name = "7bit";
        switch (Encoding) {
        case TransferEncoding::SevenBit:
            break;
        case TransferEncoding::EightBit:
            name = "8bit";
            break;
        case TransferEncoding::QuotedPrintable:
            name = "Quoted-printable";
            break;
        case TransferEncoding::Base64:
        case TransferEncoding::Uu:
        case TransferEncoding::Xx:
            name = "Base64";
            break;
        }
        Headers.push_back(std::string("Content-Transfer-Encoding: ") + name);
    }
    if (!ContentId.empty())
        Headers.push_back("Content-ID: " + ContentId);
    if (!Disposition.empty()) {
        std::string line = "Content-Disposition: ";
        for (char c : Disposition)
            line.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        if (!FileName.empty())
            line += "; FileName=" + quotedName;
        Headers.push_back(std::move(line));
    }
    if (!Description.empty())
        Headers.push_back("Content-Description: " + Description);
}

void TMimePart::EncodeBody() {
    if (Encoding == TransferEncoding::Uu || Encoding == TransferEncoding::Xx)
        SetEncodingName("base64");
    Body.clear();
    if (Kind == PartKind::Multipart || Kind == PartKind::Message) {
        TextToLines(Content, Body);
        return;
    }
    std::string converted;
    std::string_view bytes = Content;
    if (Kind == PartKind::Text && ConvertText && Encoding != TransferEncoding::SevenBit) {
        converted = ByteOrderMark(SourceCharset);
        converted += ConvertCharset(Content, TargetCharset, SourceCharset);
        bytes = converted;
    }
    if (Encoding == TransferEncoding::Base64) {
        EncodeBase64Lines(bytes, 54, Body);
        return;
    }
    if (Kind == PartKind::Binary) {
        if (Encoding == TransferEncoding::QuotedPrintable)
            CutQuotedPrintable(EscapeQuotedPrintable(bytes), MaxLineLength, true, Body);
        else
            Body.emplace_back(bytes);
        return;
    }
    if (Encoding != TransferEncoding::QuotedPrintable) {
        TextToLines(bytes, Body);
        return;
    }
    TLines plain;
    TextToLines(bytes, plain);
    for (const auto& line : plain)
        CutQuotedPrintable(EscapeQuotedPrintable(line), MaxLineLength, false, Body);
}

void TMimePart::RenderLines() {
    Lines.clear();
    Lines.reserve(RenderedSize());
    RenderInto(Lines, false);
}

void TMimePart::RenderLinesHandingOver(TLines& out) {
    out.clear();
    out.reserve(RenderedSize());
    RenderInto(out, true);
}

std::size_t TMimePart::RenderedSize() const {
    // Header lines may fold into a few more; the reserve only needs to be close.
    std::size_t n = Headers.size() * 2 + 1;
    if (Kind == PartKind::Multipart) {
        n += Preamble.size() + Epilogue.size() + 1;
        for (const auto& child : SubParts)
            n += child->RenderedSize() + 1;
    } else if (Kind == PartKind::Message && !SubParts.empty()) {
        n += SubParts.front()->RenderedSize();
    }
    if (Kind != PartKind::Message)
        n += Body.size();
    return n;
}

void TMimePart::RenderInto(TLines& out, bool handOver) {
    for (const auto& h : Headers)
        FoldHeaderLine(h, MaxLineLength, out);
    out.emplace_back();
    if (Kind == PartKind::Multipart) {
        out.insert(out.end(), Preamble.begin(), Preamble.end());
        for (auto& child : SubParts) {
            out.push_back("--" + Boundary);
            child->RenderInto(out, handOver);
        }
        out.push_back("--" + Boundary + "--");
        out.insert(out.end(), Epilogue.begin(), Epilogue.end());
    }
    if (Kind != PartKind::Message) {
        if (handOver) {
            out.insert(out.end(), std::make_move_iterator(Body.begin()), std::make_move_iterator(Body.end()));
            Body.clear();
        } else {
            out.insert(out.end(), Body.begin(), Body.end());
        }
    } else if (!SubParts.empty()) {
        SubParts.front()->RenderInto(out, handOver);
    }
}

namespace {

// A uuencode header: "begin " (any case) with something after the blank.
bool OpensUuBlock(const std::string& line) {
    return line.size() > 6 && (line[0] == 'b' || line[0] == 'B') && StartsWithNoCase(line, "BEGIN ");
}

} // namespace

void TMimePart::TakeLine(TLines& into, std::string&& line, bool mayOpenUu) {
    if (!HasUuBlock && mayOpenUu && OpensUuBlock(line))
        HasUuBlock = true;
    into.push_back(std::move(line));
}

void TMimePart::SplitLines() {
    TLines src = std::move(Lines);
    Lines.clear();
    std::size_t partsLeft = MimePartLimit;
    SplitRange(src, 0, src.size(), partsLeft, 0);
}

void TMimePart::SplitRange(TLines& src, std::size_t i, std::size_t end, std::size_t& partsLeft,
                           std::size_t uuFrom) {
    Clear();
    while (i < end) {
        std::string header = UnfoldHeaderLine(src, i, end);
        if (header.empty())
            break;
        Headers.push_back(std::move(header));
    }
    ReadHeaders();
    if (Kind == PartKind::Multipart) {
        const std::string delimiter = "--" + Boundary;
        const std::string closing = delimiter + "--";
        bool opened = false;
        while (i < end) {
            if (TrimRightBlanks(src[i]) == delimiter) {
                opened = true;
                ++i;
                break;
            }
            TakeLine(Preamble, std::move(src[i]), i >= uuFrom);
            ++i;
        }
        bool closed = false;
        while (opened && !closed && i < end) {
            if (CanNest() && partsLeft > 0) {
                --partsLeft;
                // One look at each line of the child finds both where it ends and where a uuencoded
                // block may start: a body of megabytes is not read twice before it is decoded.
                std::size_t j = i;
                std::size_t uu = std::max(i, uuFrom);
                while (j < end && !src[j].starts_with(delimiter)) {
                    if (uu == j && !OpensUuBlock(src[j]))
                        ++uu;
                    ++j;
                }
                AddSubPart().SplitRange(src, i, j, partsLeft, uu);
                if (j < end)
                    closed = TrimRightBlanks(src[j]) == closing;
                i = j < end ? j + 1 : end;
            } else {
                closed = TrimRightBlanks(src[i]) == closing;
                TakeLine(Body, std::move(src[i]), i >= uuFrom);
                ++i;
            }
        }
    }
    if (Kind == PartKind::Message && CanNest() && partsLeft > 0) {
        --partsLeft;
        while (i < end && TrimBlanks(src[i]).empty())
            ++i;
        for (std::size_t k = i; k < end; ++k)
            src[k].resize(TrimRightBlanks(src[k]).size());
        AddSubPart().SplitRange(src, i, end, partsLeft, uuFrom);
        return;
    }
    Body.reserve(Body.size() + (end - i));
    for (; i < end; ++i)
        TakeLine(Body, std::move(src[i]), i >= uuFrom);
}

void TMimePart::ReadHeaders() {
    SetPrimaryType("text");
    SubType = "plain";
    Description.clear();
    SetCharsetName(DefaultCharset);
    FileName.clear();
    rawFileName_.clear();
    SetEncodingName("7BIT");
    Disposition.clear();
    ContentId.clear();
    std::string dispositionName;
    for (const auto& line : Headers) {
        if (line.empty())
            continue;
        if (StartsWithNoCase(line, "CONTENT-TYPE:")) {
            std::string_view value = HeaderValue(line);
            std::string type = UpperAscii(TrimBlanks(value.substr(0, value.find(';'))));
            std::size_t slash = type.find('/');
            if (slash == std::string::npos) {
                SetPrimaryType(type);
                SubType.clear();
            } else {
                SetPrimaryType(TrimBlanks(std::string_view(type).substr(0, slash)));
                SubType = std::string(TrimBlanks(std::string_view(type).substr(slash + 1)));
            }
            if (Kind == PartKind::Text) {
                SetCharsetName(UpperAscii(HeaderParameter(line, "charset", TargetCharset)));
                FileName = HeaderParameter(line, "name", TargetCharset);
            } else if (Kind == PartKind::Binary) {
                FileName = HeaderParameter(line, "name", TargetCharset);
            } else if (Kind == PartKind::Multipart) {
                Boundary = HeaderParameter(line, "boundary", TargetCharset);
            }
        } else if (StartsWithNoCase(line, "CONTENT-TRANSFER-ENCODING:")) {
            SetEncodingName(UpperAscii(HeaderValue(line)));
        } else if (StartsWithNoCase(line, "CONTENT-DESCRIPTION:")) {
            Description = std::string(HeaderValue(line));
        } else if (StartsWithNoCase(line, "CONTENT-DISPOSITION:")) {
            std::string_view value = HeaderValue(line);
            Disposition = UpperAscii(TrimBlanks(value.substr(0, value.find(';'))));
            dispositionName = HeaderParameter(line, "filename", TargetCharset);
        } else if (StartsWithNoCase(line, "CONTENT-ID:")) {
            ContentId = std::string(HeaderValue(line));
        }
    }
    if (FileName.empty())
        FileName = dispositionName;
    rawFileName_ = FileName;
    FileName = std::string(LastComponent(DecodeHeaderText(FileName, TargetCharset)));
}

namespace {

// True when an HTML text names its own charset in a meta element, in which case it is left as it is.
bool HtmlDeclaresCharset(std::string_view text) {
    std::string upper = UpperAscii(text);
    std::string_view scope = upper;
    std::size_t head = upper.find("<HEAD>");
    std::size_t headEnd = head == std::string::npos ? head : upper.find("</HEAD>", head);
    if (head != std::string::npos && headEnd != std::string::npos)
        scope = scope.substr(head + 6, headEnd - head - 6);
    else
        scope = scope.substr(0, 2048);
    std::string squeezed;
    squeezed.reserve(scope.size());
    for (char c : scope)
        if (c != '"' && c != ' ')
            squeezed.push_back(c);
    return squeezed.find("HTTP-EQUIV=CONTENT-TYPE") != std::string::npos;
}

} // namespace

void TMimePart::DecodeBody() {
    Content.clear();
    switch (Encoding) {
    case TransferEncoding::QuotedPrintable:
        DecodeQuotedPrintable(Body, Content);
        break;
    case TransferEncoding::Base64: {
        std::size_t total = 0;
        for (const auto& line : Body)
            total += line.size();
        Content.reserve(total / 4 * 3 + 3);
        // Decoded through a small buffer that stays in the cache: sizing Content up front would zero
        // megabytes only for the decoder to overwrite them.
        char buf[1 << 14];
        char* w = buf;
        TBase64Decoder decoder;
        for (const auto& line : Body) {
            // At most this much comes out of one line, with what the last one left and the end's padding.
            const std::size_t most = line.size() / 4 * 3 + 6;
            if (static_cast<std::size_t>(buf + sizeof buf - w) < most) {
                Content.append(buf, static_cast<std::size_t>(w - buf));
                w = buf;
            }
            if (most > sizeof buf) {
                decoder.Feed(line, Content);
                continue;
            }
            w = decoder.Feed(line, w);
        }
        w = decoder.Finish(w);
        Content.append(buf, static_cast<std::size_t>(w - buf));
        break;
    }
    case TransferEncoding::Uu:
        for (const auto& line : Body)
            DecodeUuLine(line, Content);
        break;
    case TransferEncoding::Xx:
        for (const auto& line : Body)
            DecodeXxLine(line, Content);
        break;
    default:
        AppendLinesText(Body, Content);
        break;
    }
    // Inside a multipart the line break before the next delimiter belongs to the delimiter, not to the
    // text: other programs end a part with a line break there, and it must not become an extra empty
    // line of the text. Only the break the decoder put after the last line is taken off: after a
    // quoted-printable soft break it put none, and a CR LF there is the data's own.
    const bool byLines = Encoding != TransferEncoding::Base64 && Encoding != TransferEncoding::Uu &&
                         Encoding != TransferEncoding::Xx;
    const bool softEnd =
        Encoding == TransferEncoding::QuotedPrintable && !Body.empty() && EndsWithSoftBreak(Body.back());
    if (byLines && !softEnd && Depth > 0 && Content.ends_with("\r\n"))
        Content.resize(Content.size() - 2);
    if (Kind == PartKind::Text && ConvertText) {
        bool declared = EqualsNoCase(SubType, "HTML") && !ForceHtmlConvert && HtmlDeclaresCharset(Content);
        if (!declared)
            Content = ConvertCharset(Content, SourceCharset, TargetCharset);
    }
}

} // namespace vr
