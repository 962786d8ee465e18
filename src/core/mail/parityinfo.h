#pragma once
// The private header fields of a parity mail. A parity mail carries one shard of a Reed-Solomon code
// over the attachments of a batch's data mails; it has none of the batch fields of a data mail, so a
// reader that knows only those never counts, lists or saves it. Its own fields name the batch, the
// code, the stripe, its shard, and every shard of the stripe with its length and SHA-256, so a
// receiver can check any shard before using it and knows what each data mail held.
#include <cstdint>
#include <string>
#include <vector>

#include "mail/mimecoding.h"

namespace vr {

inline constexpr const char* HeaderParity = "VOSTRELPARITY";      // the batch GUID
inline constexpr const char* HeaderParityCode = "VOSTRELPCODE";   // code, stripe and this shard
inline constexpr const char* HeaderParityShard = "VOSTRELPSHARD"; // one per shard of the stripe
inline constexpr const char* HeaderParityFile = "VOSTRELPFILE";   // one per attachment of a data shard

// One shard of a stripe. Shards are numbered from 1: 1 .. k are the data mails of the stripe in
// sequence order, k+1 .. k+m its parity mails.
struct TParityShard {
    int index = 0;
    std::int64_t size = 0; // the shard's own bytes; shorter ones are padded with zeros to the length
    std::string sha256;    // of those bytes, 64 lower-case hex digits
    std::string mailGuid;  // the mail that carries the shard

    bool operator==(const TParityShard&) const = default;
};

// One attachment file of a data shard: a data mail's shard is its attachments' bytes one after the
// other, in attachment order.
struct TParityFile {
    int shard = 0;
    std::string attachGuid;
    std::int64_t size = 0;
    std::int32_t fileAge = 0; // the packed file date stamp of the attachment information text
    std::string name;         // the attachment's file name

    bool operator==(const TParityFile&) const = default;
};

struct TParityInfo {
    std::string batchGuid;
    int stripe = 1; // from 1
    int stripes = 1;
    int dataShards = 0;               // k of this stripe
    int parityShards = 0;             // m of this stripe
    int shard = 0;                    // this mail's shard, k+1 .. k+m
    std::int64_t length = 0;          // every shard padded to this many bytes
    int firstSequence = 1;            // the mail sequence number of the stripe's first data mail
    std::vector<TParityShard> shards; // k + m, in shard order
    std::vector<TParityFile> files;   // the data shards' files, by shard, in attachment order

    bool operator==(const TParityInfo&) const = default;
};

// The header lines ("Name: value"), in this order: VOSTRELPARITY, VOSTRELPCODE, the VOSTRELPSHARD
// lines, the VOSTRELPFILE lines. Every line stays well under the 998 characters a mail line may hold.
TLines BuildParityHeader(const TParityInfo& info);

// Reads the fields from a mail's header block (folded or not, up to its first empty line; other
// fields are passed over). False unless every field is there and sound: GUIDs of the program's form, 1 <= k,
// 1 <= m, k + m <= 255, this shard a parity shard, every shard listed once with a length of at most the shard
// length and a digest of 64 hex digits, every file of a data shard with a plain file name.
bool ParseParityHeader(const TLines& headerLines, TParityInfo& info);

// The mail GUID a sound parity mail's fields give to itself; empty for any other mail.
std::string ParityMailGuid(const TLines& headerLines);

// True when a header line belongs to a parity mail (its name is VOSTRELPARITY).
bool IsParityHeaderLine(std::string_view line);

} // namespace vr
