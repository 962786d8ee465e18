#include "mail/mailparts.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>

#include "base/vr_const.h"
#include "mail/headertext.h"

namespace vr {

namespace {

std::string ReadWholeFile(const std::string& path) {
    struct TCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, TCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::string bytes;
    if (std::fseek(f.get(), 0, SEEK_END) == 0) {
        long size = std::ftell(f.get());
        if (size > 0)
            bytes.reserve(static_cast<std::size_t>(size));
        std::fseek(f.get(), 0, SEEK_SET);
    }
    char buf[1 << 16];
    for (;;) {
        std::size_t got = std::fread(buf, 1, sizeof buf, f.get());
        bytes.append(buf, got);
        if (got < sizeof buf)
            break;
    }
    if (std::ferror(f.get()))
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    return bytes;
}

} // namespace

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string SafeFileName(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return {};
    for (char c : last)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return {};
    return std::string(last);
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
    std::string bytes = ReadWholeFile(path);
    TMimePart& part = message.AddPart(parent);
    part.Content = std::move(bytes);
    std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    part.SetTypeFromFileName(name);
    part.Description = "Attached file: " + EncodeUtf8Word(name);
    part.Disposition = "attachment";
    part.FileName = name;
    part.Encoding = TransferEncoding::Base64;
    part.SourceCharset = CharsetId::UTF8;
    part.TargetCharset = CharsetId::UTF8;
    part.EncodeBody();
    part.BuildHeaders();
    return part;
}

bool ReadTextPart(TMimeMessage& message, std::string_view id, TLines& lines) {
    for (auto& child : message.Root.SubParts) {
        TMailHeader scratch;
        scratch.ReadFrom(child->Headers);
        if (scratch.FindExtra(HeaderId2) != id)
            continue;
        child->TargetCharset = CharsetId::UTF8;
        child->DecodeBody();
        std::string_view text = child->Content;
        if (text.starts_with("\xEF\xBB\xBF"))
            text.remove_prefix(3);
        lines.clear();
        TextToLines(text, lines);
        return true;
    }
    return false;
}

bool ExtractFilePart(TMimePart& part, std::string& bytes, std::string& fileName) {
    TMailHeader scratch;
    scratch.ReadFrom(part.Headers);
    if (scratch.FindExtra(HeaderId3).empty())
        return false;
    std::string name = SafeFileName(DecodeHeaderText(part.RawFileName(), CharsetId::UTF8));
    if (name.empty())
        return false;
    part.DecodeBody();
    bytes = std::move(part.Content);
    part.Content.clear();
    fileName = std::move(name);
    return true;
}

} // namespace vr
