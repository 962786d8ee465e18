/*
 * Builds JSON text by appending to strings, with no tree in between. Keys and text values pass
 * through JsonString, which checks the bytes as UTF-8 and escapes them, while numbers and
 * ready-made JSON are appended as they are. A caller chains the field methods, ends with Close,
 * and may nest the result through Json or JsonArray before PrintJson writes it out.
 */
#include "jsonwriter.h"

#include <cmath>
#include <cstdio>

#include "mail/charsets.h"

namespace vr::cli {

namespace {

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none (stray continuation byte,
// overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8Length(std::string_view s, std::size_t at) {
    // The cast matters where char is signed: 0xC3 would otherwise compare as a negative number.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        // The second byte's bounds shut out the bad ranges: E0 A0 80 is U+0800, the first
        // character needing three bytes, and ED 9F BF is U+D7FF, the last before the surrogates.
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        // Likewise F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the
        // four-byte range.
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of the text is refused before
    // any byte past it is read.
    if (at + length > s.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t length = Utf8Length(text, i);
        if (length == 0) {
            AppendUtf8(out, U'\uFFFD');
            // Skips one byte only, so what follows is examined afresh: in C3 22 the quote is still
            // seen and escaped.
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

TJsonObject& TJsonObject::Field(std::string_view key, std::string_view json) {
    // The body starts as "{", so a size above 1 means a field is already there and a comma is due.
    if (body_.size() > 1)
        body_ += ", ";
    body_ += JsonString(key);
    body_ += ": ";
    body_ += json;
    return *this;
}

TJsonObject& TJsonObject::Text(std::string_view key, std::string_view value) {
    return Field(key, JsonString(value));
}

TJsonObject& TJsonObject::Number(std::string_view key, std::int64_t value) {
    return Field(key, std::to_string(value));
}

TJsonObject& TJsonObject::Real(std::string_view key, double value) {
    if (!std::isfinite(value))
        return Null(key);
    char text[32];
    // 17 significant digits let a double be read back exactly, at the price of 0.1 appearing as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return Field(key, text);
}

TJsonObject& TJsonObject::Flag(std::string_view key, bool value) {
    return Field(key, value ? "true" : "false");
}

TJsonObject& TJsonObject::Null(std::string_view key) {
    return Field(key, "null");
}

TJsonObject& TJsonObject::Json(std::string_view key, std::string_view json) {
    return Field(key, json);
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + items[i];
    return out + "]";
}

bool PrintJson(const std::string& json) {
    return std::fwrite(json.data(), 1, json.size(), stdout) == json.size() &&
           std::fputc('\n', stdout) != EOF;
}

} // namespace vr::cli
