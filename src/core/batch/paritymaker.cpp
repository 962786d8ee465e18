/*
 * Turns the files of the data mails into parity files, and reads and writes the user's choice of
 * how many there are. The choice becomes a count, the count a plan of stripes, and each stripe is
 * handled alone: measure its shards, read them through the coder and the digests, write its parity
 * files, then give its mails their fields. The parity of one stripe is held whole in memory while
 * its data passes through in pieces. Files written before a stop or an exception stay in the
 * folder.
 */
#include "batch/paritymaker.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "base/textutil.h"
#include "batch/erasurecode.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

// Pieces of this size go from the files through the coder while they are in the cache.
constexpr std::size_t PieceBytes = 1 << 20;

struct TDigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One running digest per object. Hex finishes the context, so call it once and add nothing
// afterwards; each shard below therefore gets a new object.
class TSha256 {
public:
    TSha256() : ctx_(EVP_MD_CTX_new()) {
        // If this throws, the context is still released, because the member is already constructed
        // when the constructor's body runs.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void Add(const std::uint8_t* bytes, std::size_t size) { EVP_DigestUpdate(ctx_.get(), bytes, size); }
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            // High half of the byte first: 0x3f gives "3f".
            hex.push_back(LowerHexDigits[digest[i] >> 4]);
            hex.push_back(LowerHexDigits[digest[i] & 15]);
        }
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, TDigestFree> ctx_;
};

// Takes errno as it stands at the call, so call it directly after the failed operation.
std::system_error FileError(const std::string& what, const std::string& path) {
    return std::system_error(errno, std::generic_category(), what + " " + path);
}

// A missing file makes file_size throw filesystem_error, which is a std::system_error like the
// other failures here.
std::int64_t ShardSize(const TDataShardPlan& shard) {
    std::int64_t size = 0;
    for (const std::string& path : shard.paths)
        size += static_cast<std::int64_t>(fs::file_size(path));
    return size;
}

// A parity shard's file name: stripe and shard, so that files of several stripes never meet.
std::string ParityFileName(int stripe, int shard) {
    // The shard number counts on from the data shards: with 10 of them in stripe 1, the first
    // parity file is "parity.1.11".
    return "parity." + std::to_string(stripe) + "." + std::to_string(shard);
}

} // namespace

// On false `choice` keeps its old value, since it is assigned only after the checks have passed.
bool ParseParityChoice(std::string_view text, TParityChoice& choice) {
    text = TrimBlanks(text);
    if (EqualsNoCase(text, "none") || text == "无") {
        choice = {0, 0};
        return true;
    }
    const bool share = !text.empty() && text.back() == '%';
    if (share)
        text.remove_suffix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text: "5x" and "10 %" stop early, "%" leaves nothing, too
    // large a number sets the error, and "-1" parses but is negative.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        return false;
    if (share) {
        if (value < 1 || value > 100)
            return false;
        // The count of -1 marks a share: "10%" becomes {-1, 10}.
        choice = {-1, value};
    } else {
        // Zero passes and gives {0, 0}, the same choice as "none".
        if (value > MaxShards - 1)
            return false;
        choice = {value, 0};
    }
    return true;
}

std::string ParityChoiceText(const TParityChoice& choice) {
    if (choice.None())
        return "无";
    // A count of 0 was answered above, so "0" once parsed is shown as "无".
    return choice.count >= 0 ? std::to_string(choice.count) : std::to_string(choice.percent) + "%";
}

const std::vector<std::string>& ParityOptionTexts() {
    static const std::vector<std::string> texts = {"无", "1", "2", "3", "5%", "10%", "20%", "30%", "50%"};
    return texts;
}

TParityResult MakeParity(const std::vector<TDataShardPlan>& data, const TParityChoice& choice,
                         const std::string& batchGuid, const std::string& folder,
                         const std::function<std::string()>& newGuid, std::stop_token stop) {
    TParityResult result;
    const int k = static_cast<int>(data.size());
    const int m = choice.None() ? 0 : ParityCountFor(k, choice.count, choice.percent);
    if (k == 0 || m == 0)
        return result;
    const auto started = std::chrono::steady_clock::now();
    const std::vector<TStripe> stripes = PlanStripes(k, m, MaxStripeData);
    std::vector<std::uint8_t> piece(PieceBytes);
    for (std::size_t s = 0; s < stripes.size(); ++s) {
        const TStripe& stripe = stripes[s];
        const TErasureCode code(stripe.dataShards, stripe.parityShards);
        TParityInfo info;
        info.batchGuid = batchGuid;
        info.stripe = static_cast<int>(s) + 1;
        info.stripes = static_cast<int>(stripes.size());
        info.dataShards = stripe.dataShards;
        info.parityShards = stripe.parityShards;
        info.firstSequence = stripe.firstData + 1;
        // The longest shard sets the stripe's length. Shorter ones add nothing past their end:
        // shards of 5 and 3 bytes give 5 bytes of parity.
        for (int j = 0; j < stripe.dataShards; ++j)
            info.length =
                std::max(info.length, ShardSize(data[static_cast<std::size_t>(stripe.firstData + j)]));
        const auto length = static_cast<std::size_t>(info.length);
        // Needs parity shards times length bytes, starting at zero because every data shard is
        // added into the same buffers.
        std::vector<std::vector<std::uint8_t>> parity(static_cast<std::size_t>(stripe.parityShards),
                                                      std::vector<std::uint8_t>(length));
        std::vector<std::uint8_t*> out(parity.size());
        // Each data shard is read once: its pieces feed its digest and the stripe's parity together.
        for (int j = 0; j < stripe.dataShards; ++j) {
            const TDataShardPlan& shard = data[static_cast<std::size_t>(stripe.firstData + j)];
            TSha256 sha;
            // Offset in the shard, not in the file: the files are joined without gaps, so after a
            // file of 3 bytes the next starts at 3.
            std::size_t at = 0;
            for (std::size_t f = 0; f < shard.paths.size(); ++f) {
                const std::string& path = shard.paths[f];
                std::ifstream in(path, std::ios::binary);
                if (!in)
                    throw FileError("cannot read", path);
                std::int64_t fileBytes = 0;
                // The last, short read already ends the stream's good state, but its bytes are
                // still counted by gcount and processed before the loop ends.
                while (in) {
                    if (stop.stop_requested())
                        return {};
                    in.read(reinterpret_cast<char*>(piece.data()),
                            static_cast<std::streamsize>(piece.size()));
                    const auto got = static_cast<std::size_t>(in.gcount());
                    if (got == 0)
                        break;
                    // The sizes were taken before reading; without this check a file that has
                    // grown past the stripe's length would make the coder write beyond the parity
                    // buffers.
                    if (at + got > length)
                        throw std::system_error(EIO, std::generic_category(),
                                                "a file grew while read: " + path);
                    sha.Add(piece.data(), got);
                    for (std::size_t p = 0; p < out.size(); ++p)
                        out[p] = parity[p].data() + at;
                    // The coder counts data shards from 0, while the numbers stored in the info
                    // start at 1.
                    code.AddData(j, got, piece.data(), out.data());
                    at += got;
                    fileBytes += static_cast<std::int64_t>(got);
                }
                if (in.bad())
                    throw FileError("cannot read", path);
                // Records the bytes really read, not the size measured earlier. A GUID or age list
                // shorter than the paths throws std::out_of_range.
                info.files.push_back({j + 1, shard.attachGuids.at(f), fileBytes, shard.fileAges.at(f),
                                      fs::path(path).filename().string()});
            }
            info.shards.push_back({j + 1, static_cast<std::int64_t>(at), sha.Hex(), shard.mailGuid});
        }
        std::vector<TParityMailPlan> mails;
        for (int p = 0; p < stripe.parityShards; ++p) {
            TParityMailPlan mail;
            const int index = stripe.dataShards + p + 1;
            mail.path = (fs::path(folder) / ParityFileName(info.stripe, index)).string();
            mail.mailGuid = newGuid();
            std::ofstream file(mail.path, std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(parity[static_cast<std::size_t>(p)].data()),
                       static_cast<std::streamsize>(length));
            file.close();
            // Tested after close, so that an error while flushing the last bytes is caught too.
            if (!file)
                throw FileError("cannot write", mail.path);
            TSha256 sha;
            sha.Add(parity[static_cast<std::size_t>(p)].data(), length);
            info.shards.push_back({index, info.length, sha.Hex(), mail.mailGuid});
            result.bytes += info.length;
            mails.push_back(std::move(mail));
        }
        // A second loop, because `info` lists all parity shards only once the first has ended.
        // Copied earlier, the first mail would lack the digests and GUIDs of the later ones.
        for (std::size_t p = 0; p < mails.size(); ++p) {
            mails[p].info = info;
            mails[p].info.shard = stripe.dataShards + static_cast<int>(p) + 1;
            result.mails.push_back(std::move(mails[p]));
        }
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

} // namespace vr
