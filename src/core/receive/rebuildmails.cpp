/*
 * Recovers the attachments of lost data mails in one pass over the batch, stripe by stripe. Parity
 * mails are read first, because their headers supply the layout, digests and file list that the
 * later steps work from. Data mails are then compared with those digests, and whatever is absent
 * or fails becomes a wanted shard of its stripe. Only when every stripe with wanted shards has
 * enough of them are the lost shards computed, cut to size, checked and split into files. The
 * outcome struct collects the results along the way, so a return before the end leaves its ok flag
 * false.
 */
#include "receive/rebuildmails.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/tdatetime.h"
#include "base/textutil.h"
#include "base/vr_const.h"
#include "batch/erasurecode.h"
#include "mail/mailheader.h"
#include "mail/mailparts.h"
#include "mail/mimecoding.h"
#include "mail/parityinfo.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

std::string Line(const char* text, const std::string& value) {
    return std::string(text) + LogSep + value;
}

// A part's decoded body, whatever it carries (a parity mail's attachment has no attachment GUID, which
// ExtractFilePart asks for).
std::string PartBytes(TPartSpan& span) {
    if (span.Part.Encoding == TransferEncoding::Base64) {
        // Four base64 characters give three bytes, and the extra 3 cover an incomplete last group:
        // 10 characters get room for 9 bytes and decode to at most 7. The string is then cut to
        // what was decoded.
        std::string bytes(span.Body.size() / 4 * 3 + 3, '\0');
        TBase64Decoder decoder;
        char* end = decoder.Finish(decoder.Feed(span.Body, bytes.data()));
        bytes.resize(static_cast<std::size_t>(end - bytes.data()));
        return bytes;
    }
    span.Part.Body.clear();
    TextToLines(span.Body, span.Part.Body);
    span.Part.DecodeBody();
    // The content is moved out of the part, so a part can be asked for its bytes only once.
    return std::move(span.Part.Content);
}

// The bytes a mail file carries as its shard: its attachments of ours one after the other (a data
// mail: parts with VOSTRELID3; a parity mail: its one attachment). Empty when it cannot be read.
std::optional<std::string> ShardOf(const std::string& path, bool parity, TMailHeader& header) {
    std::string text;
    try {
        text = LoadTextFromFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<TPartSpan> parts;
    if (!ScanMailParts(text, header, parts))
        return std::nullopt;
    std::string shard;
    for (auto& part : parts) {
        TMailHeader partHeader;
        partHeader.ReadFrom(part.Part.Headers);
        // A parity attachment is known only by having a file name, while a data mail's parts must
        // carry the id header, so that other parts stay out of the shard.
        const bool ours = parity ? part.Part.RawFileName() != "" : !partHeader.FindExtra(HeaderId3).empty();
        if (!ours)
            continue;
        if (parity) {
            shard += PartBytes(part);
            continue;
        }
        std::string bytes, name;
        // One undecodable part drops the whole mail: a shard with a gap would shift the bytes
        // behind it.
        if (!ExtractFilePart(part, bytes, name))
            return std::nullopt;
        shard += bytes;
    }
    // A mail without a matching part gives an empty string, not nullopt; the caller's size and
    // digest comparison decides about it.
    return shard;
}

// Shards are counted from 1, the data shards first and the parity shards after them: with 4 data
// shards the first parity shard is number 5.
struct TStripeWork {
    TParityInfo info;                  // from the first good parity mail of the stripe
    std::map<int, std::string> shards; // shard number (1..k+m) -> checked bytes
    std::vector<int> wanted;           // data shard numbers to rebuild
};

void SetStamp(const fs::path& path, std::int32_t fileAge) {
    // 0 means that no date was recorded. A date that cannot be set is ignored, since the file's
    // content is complete without it.
    if (fileAge == 0)
        return;
    const std::time_t t = ToUnixTime(PackedFileDateToDateTime(fileAge));
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)),
                        ec);
}

} // namespace

TRebuildOutcome RebuildMissingMails(const std::vector<TDownloadedMail>& mails, int dataCount,
                                    const std::set<int>& damaged, const std::string& folder, bool keepTime,
                                    const std::function<void(const std::string&)>& log) {
    TRebuildOutcome outcome;
    // The set starts with the caller's findings and grows below; the caller skips these sequences
    // when it detaches the data mails.
    outcome.damaged = damaged;
    // The parity mails first: they name the digest of every shard.
    std::map<int, TStripeWork> stripes;
    std::string batchGuid;
    for (const TDownloadedMail& mail : mails) {
        if (mail.sequence != 0)
            continue;
        TMailHeader header;
        const auto bytes = ShardOf(mail.path, true, header);
        TParityInfo info;
        // The first parity header that parses fixes the batch GUID, and parity mails naming
        // another one are logged and passed over.
        if (!bytes || !ParseParityHeader(header.ExtraHeaders, info) ||
            (!batchGuid.empty() && info.batchGuid != batchGuid)) {
            log(Line(rs_rebuild_bad_parity, mail.path));
            continue;
        }
        batchGuid = info.batchGuid;
        TStripeWork& work = stripes[info.stripe];
        // A count of 0 marks a stripe entry just created by the lookup. Its first header becomes
        // the layout that later parity mails of the stripe must agree with.
        if (work.info.dataShards == 0)
            work.info = info;
        const TParityShard& own = info.shards[static_cast<std::size_t>(info.shard) - 1];
        if (info.dataShards != work.info.dataShards || info.length != work.info.length ||
            info.firstSequence != work.info.firstSequence ||
            static_cast<std::int64_t>(bytes->size()) != own.size || Sha256Hex(*bytes) != own.sha256) {
            log(Line(rs_rebuild_bad_parity, mail.path));
            continue;
        }
        work.shards[info.shard] = std::move(*bytes);
    }
    // The data mails: each checked against its stripe's digest where one is known.
    std::set<int> good;
    std::map<int, std::string> dataPaths;
    for (const TDownloadedMail& mail : mails)
        if (mail.sequence > 0)
            dataPaths[mail.sequence] = mail.path;
    for (auto& [number, work] : stripes) {
        const int first = work.info.firstSequence;
        for (int j = 1; j <= work.info.dataShards; ++j) {
            // Shard j of a stripe is the mail with sequence first + j - 1: in a stripe starting at
            // 11, shard 3 is mail 13.
            const auto path = dataPaths.find(first + j - 1);
            if (path == dataPaths.end() || outcome.damaged.count(first + j - 1))
                continue;
            TMailHeader header;
            const auto bytes = ShardOf(path->second, false, header);
            const TParityShard& expected = work.info.shards[static_cast<std::size_t>(j) - 1];
            // An unreadable mail file is treated like a wrong digest, so it is rebuilt too.
            if (!bytes || static_cast<std::int64_t>(bytes->size()) != expected.size ||
                Sha256Hex(*bytes) != expected.sha256) {
                outcome.damaged.insert(first + j - 1);
                log(Line(rs_rebuild_damaged, "[" + std::to_string(first + j - 1) + "/" +
                                                 std::to_string(dataCount) + "] " + path->second));
                continue;
            }
            work.shards[j] = std::move(*bytes);
        }
    }
    // A listed mail counts as good unless it was marked damaged; where no parity mail describes
    // its stripe, there was no digest to compare it with.
    for (const auto& [sequence, path] : dataPaths)
        if (!outcome.damaged.count(sequence))
            good.insert(sequence);
    // What is missing must lie in a stripe whose parity came, with k shards of it at hand.
    int lacking = 0;
    // Counting up to dataCount also finds mails that were never downloaded and so have no entry in
    // dataPaths.
    for (int s = 1; s <= dataCount; ++s) {
        if (good.count(s))
            continue;
        bool placed = false;
        for (auto& [number, work] : stripes)
            if (s >= work.info.firstSequence && s < work.info.firstSequence + work.info.dataShards) {
                work.wanted.push_back(s - work.info.firstSequence + 1);
                placed = true;
            }
        if (!placed)
            ++lacking;
    }
    // Any k shards of a stripe suffice, data or parity. With k = 4 and 3 shards at hand, 1 is
    // lacking; stripes with nothing wanted are not counted.
    for (const auto& [number, work] : stripes)
        if (!work.wanted.empty() && static_cast<int>(work.shards.size()) < work.info.dataShards)
            lacking += work.info.dataShards - static_cast<int>(work.shards.size());
    // This return comes before any file is written. The save thread uses a positive count together
    // with the damaged set to queue more parity mails.
    if (lacking > 0) {
        outcome.lacking = lacking;
        log(Line(rs_rebuild_short, "缺 " + std::to_string(lacking) + " 个分片"));
        return outcome;
    }
    for (auto& [number, work] : stripes) {
        if (work.wanted.empty())
            continue;
        const TErasureCode code(work.info.dataShards, work.info.parityShards);
        const auto length = static_cast<std::size_t>(work.info.length);
        std::vector<int> present;
        std::vector<std::string> padded;
        for (auto& [shard, bytes] : work.shards) {
            // Exactly k shards go in. The map is sorted by number, so data shards are taken before
            // parity shards.
            if (static_cast<int>(present.size()) == work.info.dataShards)
                break;
            present.push_back(shard - 1);
            // The code works on blocks of equal length, so a shorter shard is filled with zeros:
            // 700 bytes in a stripe of length 1000 get 300 more. Its digest was compared before
            // this.
            bytes.resize(length, '\0');
            padded.push_back(std::move(bytes));
        }
        std::vector<int> wanted;
        for (int j : work.wanted)
            wanted.push_back(j - 1);
        // Pointers are taken only after `padded` is full, because a growing vector may move its
        // strings.
        std::vector<const std::uint8_t*> in;
        for (const auto& p : padded)
            in.push_back(reinterpret_cast<const std::uint8_t*>(p.data()));
        std::vector<std::string> out(wanted.size(), std::string(length, '\0'));
        std::vector<std::uint8_t*> outp;
        for (auto& o : out)
            outp.push_back(reinterpret_cast<std::uint8_t*>(o.data()));
        // Order links the arrays: in[i] holds shard present[i], and out[w] receives shard
        // wanted[w].
        TShardRebuild(code, present, wanted).Rebuild(length, in.data(), outp.data());
        for (std::size_t w = 0; w < wanted.size(); ++w) {
            const int j = wanted[w] + 1;
            const TParityShard& expected = work.info.shards[static_cast<std::size_t>(j) - 1];
            // The padding has to go before hashing, since the digest covers only the shard's own
            // bytes.
            out[w].resize(static_cast<std::size_t>(expected.size));
            if (Sha256Hex(out[w]) != expected.sha256) {
                log(Line(rs_rebuild_short,
                         "SHA-256 [" + std::to_string(work.info.firstSequence + j - 1) + "]"));
                return outcome;
            }
            const int sequence = work.info.firstSequence + j - 1;
            // The shard is its files laid end to end in the order of info.files: after a first
            // file of 300 bytes the second starts at offset 300.
            std::size_t at = 0;
            for (const TParityFile& file : work.info.files) {
                if (file.shard != j)
                    continue;
                const std::string name = SafeFileName(file.name);
                const fs::path path = fs::path(folder) / name;
                std::ofstream stream(path, std::ios::binary | std::ios::trunc);
                stream.write(out[w].data() + at, static_cast<std::streamsize>(file.size));
                // Closing flushes the buffer, so the stream test below also catches a write that
                // fails only then, such as on a full disk.
                stream.close();
                if (name.empty() || !stream) {
                    log(Line(rs_rebuild_short, path.string()));
                    return outcome;
                }
                at += static_cast<std::size_t>(file.size);
                // The date is set after the close, as writing would change it again.
                if (keepTime)
                    SetStamp(path, file.fileAge);
                // Order matters here: the save thread takes the first file of mail 1 as the
                // archive's first volume.
                outcome.files[sequence].push_back(name);
                // The key is folder / name, the same form the save thread uses, so its checks for
                // repeated names and lost files cover rebuilt files too.
                outcome.written[path.string()] = file.size;
                log(Line(rs_rebuild_file,
                         "[" + std::to_string(sequence) + "/" + std::to_string(dataCount) + "] " + name));
            }
        }
    }
    // Also reached when no shard was wanted, so an intact batch counts as success.
    outcome.ok = true;
    return outcome;
}

} // namespace vr
