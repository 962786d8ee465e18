#include "mail/mailparts.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/textutil.h"
#include "base/vr_const.h"
#include "mail/headertext.h"

namespace vr {

namespace {

// Walks the lines of a text without copying them.
class TLineCursor {
public:
    explicit TLineCursor(std::string_view text) : text_(text) {}
    bool AtEnd() const { return pos_ >= text_.size(); }
    std::size_t Position() const { return pos_; }
    void MoveTo(std::size_t pos) { pos_ = pos; }
    // The line at the cursor without its line break (LF, or CR LF); the cursor moves past the break.
    std::string_view Next() {
        const std::size_t lf = text_.find('\n', pos_);
        const std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
        std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = lf == std::string_view::npos ? text_.size() : lf + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        return line;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The lines of the header block at the cursor, which moves past the blank line that ends it; a
// delimiter line (when `delimiter` is given) ends the block too and stays for the caller. The block
// ends with an empty line, as it does inside a whole mail, so that its last field unfolds alike.
TLines ReadHeaderBlock(TLineCursor& cursor, std::string_view delimiter) {
    TLines lines;
    while (!cursor.AtEnd()) {
        const std::size_t at = cursor.Position();
        const std::string_view line = cursor.Next();
        if (!delimiter.empty() && line.starts_with(delimiter)) {
            cursor.MoveTo(at);
            break;
        }
        if (TrimRightBlanks(line).empty())
            break;
        lines.emplace_back(line);
    }
    lines.emplace_back();
    return lines;
}

// Unfolds a header block into the part's Headers and reads its fields.
void ReadPartHeaders(const TLines& block, TMimePart& part) {
    part.Headers.clear();
    for (std::size_t i = 0; i < block.size();) {
        std::string line = UnfoldHeaderLine(block, i);
        if (line.empty())
            break;
        part.Headers.push_back(std::move(line));
    }
    part.ReadHeaders();
}

// The decoded text of a text part in UTF-8 as lines (a leading byte order mark is not part of it).
void DecodeTextLines(TMimePart& part, TLines& lines) {
    part.TargetCharset = CharsetId::UTF8;
    part.DecodeBody();
    std::string_view text = part.Content;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    lines.clear();
    TextToLines(text, lines);
}

// The safe UTF-8 file name of a part that carries the private attachment header; empty otherwise.
std::string AttachmentName(const TMimePart& part) {
    TMailHeader scratch;
    scratch.ReadFrom(part.Headers);
    if (scratch.FindExtra(HeaderId3).empty())
        return {};
    return SafeFileName(DecodeHeaderText(part.RawFileName(), CharsetId::UTF8));
}

} // namespace

namespace {

std::string LowerHex(const unsigned char* digest, unsigned int length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

struct TDigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct TReadFile {
    explicit TReadFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    ~TReadFile() { ::close(fd); }
    TReadFile(const TReadFile&) = delete;
    TReadFile& operator=(const TReadFile&) = delete;
    int fd;
};

// Fills `buf` from `fd` as far as the file goes; the count read.
std::size_t ReadFull(int fd, char* buf, std::size_t size, const std::string& path) {
    std::size_t have = 0;
    while (have < size) {
        const ssize_t got = ::read(fd, buf + have, size - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    return have;
}

} // namespace

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return LowerHex(digest, length);
}

std::string AppendFileBase64Lines(const std::string& path, std::string& out) {
    const TReadFile file(path);
    const std::unique_ptr<EVP_MD_CTX, TDigestFree> sha(EVP_MD_CTX_new());
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    constexpr std::size_t Piece = FilePieceBytes;
    const auto buf = std::make_unique_for_overwrite<char[]>(Piece);
    for (;;) {
        const std::size_t got = ReadFull(file.fd, buf.get(), Piece, path);
        if (EVP_DigestUpdate(sha.get(), buf.get(), got) != 1)
            throw std::runtime_error("SHA-256 failed");
        AppendBase64Lines(std::string_view(buf.get(), got), out);
        if (got < Piece)
            break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(sha.get(), digest, &length) != 1)
        throw std::runtime_error("SHA-256 failed");
    return LowerHex(digest, length);
}

namespace {

// The length of the control character at `at`: a C0 control or DEL (1), a C1 control in UTF-8 (2); 0
// for anything else.
std::size_t ControlAt(std::string_view s, std::size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x20 || c == 0x7F)
        return 1;
    const auto next = at + 1 < s.size() ? static_cast<unsigned char>(s[at + 1]) : 0u;
    return c == 0xC2 && next >= 0x80 && next <= 0x9F ? 2 : 0;
}

// `name` (valid UTF-8) cut to MaxFileNameBytes at a character's edge; a short extension stays.
std::string FitFileName(std::string name) {
    if (name.size() <= MaxFileNameBytes)
        return name;
    constexpr std::size_t MaxKeptExtension = 32;
    const std::size_t dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && dot > 0 && name.size() - dot <= MaxKeptExtension ? name.substr(dot) : "";
    std::size_t keep = MaxFileNameBytes - extension.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return name.substr(0, keep) + extension;
}

} // namespace

TFileNameFault FileNameFault(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return TFileNameFault::NoName;
    if (name.find_first_of("/\\") != std::string_view::npos)
        return TFileNameFault::Separator;
    for (std::size_t i = 0; i < name.size();) {
        if (ControlAt(name, i) > 0)
            return TFileNameFault::Control;
        const std::size_t n = Utf8SequenceAt(name, i);
        if (n == 0)
            return TFileNameFault::NotUtf8;
        i += n;
    }
    return name.size() > MaxFileNameBytes ? TFileNameFault::TooLong : TFileNameFault::None;
}

std::string SafeFileName(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return {};
    std::string safe;
    safe.reserve(last.size());
    for (std::size_t i = 0; i < last.size();) {
        std::size_t n = ControlAt(last, i);
        if (n == 0 && (n = Utf8SequenceAt(last, i)) > 0) {
            safe.append(last.substr(i, n));
        } else {
            safe += '_';
            n = std::max<std::size_t>(n, 1);
        }
        i += n;
    }
    return FitFileName(std::move(safe));
}

TMimePart& AddTextPart(TMimeMessage& message, TMimePart* parent, const TLines& lines) {
    TMimePart& part = message.AddPart(parent);
    part.Content = LinesToText(lines);
    part.SetPrimaryType("text");
    part.SubType = "plain";
    part.Description = "Message text";
    part.Disposition = "inline";
    part.SourceCharset = CharsetId::UTF8;
    part.TargetCharset = CharsetId::UTF8;
    part.Encoding = TransferEncoding::QuotedPrintable;
    part.EncodeBody();
    part.BuildHeaders();
    return part;
}

TMimePart& AddFilePart(TMimeMessage& message, TMimePart* parent, const std::string& path) {
    std::string bytes = LoadTextFromFile(path);
    TMimePart& part = AddFilePartHeaders(message, parent, path);
    part.Content = std::move(bytes);
    part.EncodeBody();
    return part;
}

TMimePart& AddFilePartHeaders(TMimeMessage& message, TMimePart* parent, const std::string& path) {
    TMimePart& part = message.AddPart(parent);
    std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    part.SetTypeFromFileName(name);
    part.Description = "Attached file: " + EncodeUtf8Word(name);
    part.Disposition = "attachment";
    part.FileName = name;
    part.Encoding = TransferEncoding::Base64;
    part.SourceCharset = CharsetId::UTF8;
    part.TargetCharset = CharsetId::UTF8;
    part.BuildHeaders();
    return part;
}

bool ReadTextPart(TMimeMessage& message, std::string_view id, TLines& lines) {
    for (auto& child : message.Root.SubParts) {
        TMailHeader scratch;
        scratch.ReadFrom(child->Headers);
        if (scratch.FindExtra(HeaderId2) != id)
            continue;
        DecodeTextLines(*child, lines);
        return true;
    }
    return false;
}

bool ExtractFilePart(TMimePart& part, std::string& bytes, std::string& fileName) {
    std::string name = AttachmentName(part);
    if (name.empty())
        return false;
    part.DecodeBody();
    bytes = std::move(part.Content);
    part.Content.clear();
    fileName = std::move(name);
    return true;
}

bool ScanMailParts(std::string_view text, TMailHeader& header, std::vector<TPartSpan>& parts) {
    parts.clear();
    TLineCursor cursor(text);
    const TLines head = ReadHeaderBlock(cursor, {});
    header.ReadFrom(head);
    TMimePart root;
    ReadPartHeaders(head, root);
    if (root.Kind != PartKind::Multipart || root.Boundary.empty())
        return true;
    const std::string delimiter = "--" + root.Boundary;
    const std::string closing = delimiter + "--";
    bool opened = false;
    while (!opened && !cursor.AtEnd())
        opened = TrimRightBlanks(cursor.Next()) == delimiter;
    bool closed = false;
    while (opened && !closed && !cursor.AtEnd()) {
        if (parts.size() == MimePartLimit)
            return false; // one more part follows
        TPartSpan& span = parts.emplace_back();
        span.Part.Depth = 1;
        ReadPartHeaders(ReadHeaderBlock(cursor, delimiter), span.Part);
        // The body ends at the next line that begins with the delimiter. Looking for the delimiter
        // itself skips over a Base64 body at once: its alphabet holds no '-'.
        const std::size_t begin = cursor.Position();
        std::size_t at = begin;
        while ((at = text.find(delimiter, at)) != std::string_view::npos && at > 0 && text[at - 1] != '\n')
            ++at;
        if (at == std::string_view::npos) {
            span.Body = text.substr(begin);
            break;
        }
        span.Body = text.substr(begin, at - begin);
        cursor.MoveTo(at);
        closed = TrimRightBlanks(cursor.Next()) == closing;
    }
    return true;
}

bool ReadTextPart(std::vector<TPartSpan>& parts, std::string_view id, TLines& lines) {
    for (auto& span : parts) {
        TMailHeader scratch;
        scratch.ReadFrom(span.Part.Headers);
        if (scratch.FindExtra(HeaderId2) != id)
            continue;
        span.Part.Body.clear();
        TextToLines(span.Body, span.Part.Body);
        DecodeTextLines(span.Part, lines);
        return true;
    }
    return false;
}

bool ExtractFilePart(TPartSpan& span, std::string& bytes, std::string& fileName) {
    std::string name = AttachmentName(span.Part);
    if (name.empty())
        return false;
    if (span.Part.Encoding == TransferEncoding::Base64) {
        // Line breaks are no Base64 characters: the decoder steps over them.
        bytes.resize(span.Body.size() / 4 * 3 + 3);
        TBase64Decoder decoder;
        char* end = decoder.Finish(decoder.Feed(span.Body, bytes.data()));
        bytes.resize(static_cast<std::size_t>(end - bytes.data()));
    } else {
        span.Part.Body.clear();
        TextToLines(span.Body, span.Part.Body);
        span.Part.DecodeBody();
        bytes = std::move(span.Part.Content);
        span.Part.Content.clear();
    }
    fileName = std::move(name);
    return true;
}

} // namespace vr
