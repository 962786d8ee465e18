#pragma once
// Header text as mail carries it: RFC 2047 encoded words written and read, addresses with encoded
// display names, and IMAP folder names made readable.
#include <string>
#include <string_view>

#include "mail/charsets.h"

namespace vr {

// True when the text holds a control or 8-bit byte or one of = ( ) [ ] < > : ; , / ? \ @ ".
bool NeedsEncodedWord(std::string_view text);

// Unchanged when nothing needs encoding, else a run of Q encoded words (joined by single spaces) in the
// first header charset candidate that holds the text.
std::string EncodeHeaderText(std::string_view text, CharsetId source = CharsetId::UTF8);

// `"encoded name" <address>` for an entry with a display name, else the bare address.
std::string EncodeAddress(std::string_view entry, CharsetId source = CharsetId::UTF8);

// "=?utf-8?B?" + Base64 of the bytes + "?=", always, whatever the text holds.
std::string EncodeUtf8Word(std::string_view text);

// Decodes B and Q encoded words into the target set. Never fails: malformed words and unknown
// encodings are copied unchanged, white space between encoded words is dropped.
std::string DecodeHeaderText(std::string_view text, CharsetId target = CharsetId::UTF8);

// A folder name as the IMAP server sends it (modified UTF-7) as UTF-8 text.
std::string DecodeFolderName(std::string_view name);

} // namespace vr
