/*
 * Writes the parity fields as header lines and reads them back into a TParityInfo.
 * ParseParityHeader takes the block field by field and hands each known one to its reader. Sound
 * then judges the whole, because the fields may come in any order and their rules depend on one
 * another. BuildParityHeader checks nothing itself, and ParityMailGuid relies on a successful
 * parse for its index.
 */
#include "mail/parityinfo.h"

#include <charconv>
#include <set>
#include <sstream>

#include "base/textutil.h"
#include "mail/mailheader.h"
#include "mail/mailparts.h"

namespace vr {

namespace {

constexpr int ShardLimit = 255;
// Shard lengths travel as the 32-bit sizes of the data mails they stand beside.
constexpr std::int64_t LengthLimit = 0x7FFFFFFF;

// Between the braces the dashes at 9, 14, 19 and 24 leave groups of 8, 4, 4, 4 and 12 hex digits.
bool IsGuidForm(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : HexDigitValue(text[i]) < 0)
            return false;
    }
    return true;
}

bool IsDigest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (HexDigitValue(c) < 0)
            return false;
    return true;
}

// Takes the whole text or fails: from_chars skips no blanks and accepts no plus sign, and "12x"
// leaves a character over. A number too large for T is an error, not a wrapped value. The largest
// 64-bit value has 19 digits. A minus sign is accepted, so the ranges of indexes and sizes have to
// be checked afterwards.
template <typename T> bool ReadNumber(std::string_view text, T& value) {
    if (text.empty() || text.size() > 19)
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The words are views into `text` and must not outlive it.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsBlank(text[at]))
            ++at;
        std::size_t end = at;
        while (end < text.size() && !IsBlank(text[end]))
            ++end;
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// The field's name when `line` is "Name: value", else empty.
std::string_view FieldName(std::string_view line) {
    const std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view{} : TrimBlanks(line.substr(0, colon));
}

// "key=value; key=value" into the values asked for; false when one is missing or not a number.
bool ReadCode(std::string_view text, TParityInfo& info) {
    struct TKey {
        const char* name;
        std::int64_t value;
        bool found;
    } keys[] = {{"stripe", 0, false}, {"stripes", 0, false}, {"k", 0, false},    {"m", 0, false},
                {"shard", 0, false},  {"length", 0, false},  {"first", 0, false}};
    std::size_t at = 0;
    // Without a further ';' `end` is the size of the text, so `at` goes one past it and the loop
    // stops. Empty pieces and unknown keys are passed over.
    while (at <= text.size()) {
        std::size_t end = text.find(';', at);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view pair = TrimBlanks(text.substr(at, end - at));
        if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
            const std::string_view name = TrimBlanks(pair.substr(0, eq));
            // The first readable value of a key counts. An unreadable one leaves `found` false, so
            // a later repeat of the key can still supply it.
            for (auto& key : keys)
                if (name == key.name && !key.found)
                    key.found = ReadNumber(TrimBlanks(pair.substr(eq + 1)), key.value);
        }
        at = end + 1;
    }
    for (const auto& key : keys)
        if (!key.found || key.value < 0 || key.value > LengthLimit)
            return false;
    // Every value is now between 0 and LengthLimit, so the casts to int lose nothing. The indexes
    // follow the order of the table above, which must not change without them.
    info.stripe = static_cast<int>(keys[0].value);
    info.stripes = static_cast<int>(keys[1].value);
    info.dataShards = static_cast<int>(keys[2].value);
    info.parityShards = static_cast<int>(keys[3].value);
    info.shard = static_cast<int>(keys[4].value);
    info.length = keys[5].value;
    info.firstSequence = static_cast<int>(keys[6].value);
    return true;
}

bool ReadShard(std::string_view text, TParityShard& shard) {
    const auto words = Words(text);
    // The strings are copied in the comma expression, which runs only when all the checks before
    // it hold and ends in true. Index and size may already be set when a later check fails.
    return words.size() == 4 && ReadNumber(words[0], shard.index) && ReadNumber(words[1], shard.size) &&
           IsDigest(words[2]) && IsGuidForm(words[3]) &&
           (shard.sha256 = std::string(words[2]), shard.mailGuid = std::string(words[3]), true);
}

bool ReadFile(std::string_view text, TParityFile& file) {
    const auto words = Words(text);
    if (words.size() != 5 || !ReadNumber(words[0], file.shard) || !IsGuidForm(words[1]) ||
        !ReadNumber(words[2], file.size) || !ReadNumber(words[3], file.fileAge))
        return false;
    file.attachGuid = std::string(words[1]);
    // Base64 keeps a name with blanks in one word. The check is made on the decoded name, the form
    // in which it would be used.
    file.name = DecodeBase64(words[4]);
    return FileNameFault(file.name) == TFileNameFault::None;
}

// Checks the rules that tie the fields together, once all have been read. With k = 4 and m = 2
// there must be six shards, and this mail's shard must be 5 or 6. The number of shards is compared
// before the loops use k and m to index them.
bool Sound(const TParityInfo& info) {
    const int k = info.dataShards, m = info.parityShards;
    if (!IsGuidForm(info.batchGuid) || k < 1 || m < 1 || k + m > ShardLimit || info.shard <= k ||
        info.shard > k + m || info.stripe < 1 || info.stripe > info.stripes || info.firstSequence < 1 ||
        info.shards.size() != static_cast<std::size_t>(k + m))
        return false;
    for (std::size_t i = 0; i < info.shards.size(); ++i) {
        const TParityShard& s = info.shards[i];
        // Number and position must agree, which rules out gaps, repeats and a wrong order in one
        // test.
        if (s.index != static_cast<int>(i) + 1 || s.size < 0 || s.size > info.length)
            return false;
        // Parity shards are always whole.
        if (s.index > k && s.size != info.length)
            return false;
    }
    // One sum for each data shard; slot 0 stays unused because shards count from 1. Files of 100
    // and 50 bytes in shard 2 require its size to be 150. As soon as one file is named, a data
    // shard without files must have size 0.
    std::vector<std::int64_t> fileBytes(static_cast<std::size_t>(k) + 1, 0);
    for (const TParityFile& f : info.files) {
        if (f.shard < 1 || f.shard > k || f.size < 0)
            return false;
        fileBytes[static_cast<std::size_t>(f.shard)] += f.size;
    }
    // Where files are named, they make up their shard exactly.
    for (int s = 1; s <= k; ++s)
        if (fileBytes[static_cast<std::size_t>(s)] != info.shards[static_cast<std::size_t>(s) - 1].size &&
            !info.files.empty())
            return false;
    return true;
}

} // namespace

// ReadShard and ReadFile tell the values apart by their position alone, so the order written here
// and the order read there must change together. Sound also expects the shards in ascending order.
TLines BuildParityHeader(const TParityInfo& info) {
    TLines lines;
    lines.push_back(std::string(HeaderParity) + ": " + info.batchGuid);
    std::ostringstream code;
    code << HeaderParityCode << ": stripe=" << info.stripe << "; stripes=" << info.stripes
         << "; k=" << info.dataShards << "; m=" << info.parityShards << "; shard=" << info.shard
         << "; length=" << info.length << "; first=" << info.firstSequence;
    lines.push_back(code.str());
    for (const TParityShard& s : info.shards)
        lines.push_back(std::string(HeaderParityShard) + ": " + std::to_string(s.index) + " " +
                        std::to_string(s.size) + " " + s.sha256 + " " + s.mailGuid);
    for (const TParityFile& f : info.files)
        lines.push_back(std::string(HeaderParityFile) + ": " + std::to_string(f.shard) + " " + f.attachGuid +
                        " " + std::to_string(f.size) + " " + std::to_string(f.fileAge) + " " +
                        EncodeBase64(f.name));
    return lines;
}

std::string ParityMailGuid(const TLines& headerLines) {
    TParityInfo info;
    if (!ParseParityHeader(headerLines, info))
        return {};
    // Sound has made sure that there are k + m shards and that `shard` is one of k+1 to k+m, so
    // the index exists: shard 5 is shards[4].
    return info.shards[static_cast<std::size_t>(info.shard) - 1].mailGuid;
}

bool IsParityHeaderLine(std::string_view line) {
    return EqualsNoCase(FieldName(line), HeaderParity);
}

bool ParseParityHeader(const TLines& block, TParityInfo& info) {
    // Nothing of an earlier parse remains. After a false result `info` may hold some of the fields
    // and must not be used.
    info = TParityInfo{};
    // The unfolding joins no continuation onto the list's last line: an empty line ends it.
    TLines headerLines = block;
    headerLines.emplace_back();
    bool haveGuid = false, haveCode = false;
    for (std::size_t i = 0; i < headerLines.size();) {
        if (headerLines[i].empty())
            break; // the end of the header block
        // The loop has no step of its own: the unfolding moves `i` past the field and its
        // continuation lines.
        const std::string line = UnfoldHeaderLine(headerLines, i);
        const std::string_view name = FieldName(line);
        const std::string_view value = HeaderValue(line);
        // Of the batch and code fields the first one counts and repeats are passed over, while
        // shard and file fields add up. A code, shard or file field that cannot be read fails the
        // whole parse.
        if (EqualsNoCase(name, HeaderParity) && !haveGuid) {
            info.batchGuid = std::string(value);
            haveGuid = true;
        } else if (EqualsNoCase(name, HeaderParityCode) && !haveCode) {
            if (!ReadCode(value, info))
                return false;
            haveCode = true;
        } else if (EqualsNoCase(name, HeaderParityShard)) {
            TParityShard shard;
            if (!ReadShard(value, shard))
                return false;
            info.shards.push_back(std::move(shard));
        } else if (EqualsNoCase(name, HeaderParityFile)) {
            TParityFile file;
            if (!ReadFile(value, file))
                return false;
            info.files.push_back(std::move(file));
        }
    }
    return haveGuid && haveCode && Sound(info);
}

} // namespace vr
