#include "store/zuncipher.h"

// The single-DES block functions are what this unit needs; OpenSSL 3 keeps them but marks them old.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <cstring>

#include "base/textutil.h"
#include "store/storecontext.h"

namespace vr {

void TZunBlockCipher::PrepareKey(std::string_view) {}

void TZunBlockCipher::SetStartVector(std::string_view bytes) {
    start_.fill(0);
    std::memcpy(start_.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 8));
    ResetChain();
}

void TZunBlockCipher::Init(std::string_view key) {
    PrepareKey(key);
    const TCipherBlock zero{};
    const TCipherBlock sv = EncryptBlock(zero);
    SetStartVector(std::string_view(reinterpret_cast<const char*>(sv.data()), sv.size()));
}

std::string TZunBlockCipher::ApplyTail(std::string_view tail) {
    chain_ = EncryptBlock(chain_);
    std::string out(tail);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] ^ chain_[i]);
    return out;
}

std::string TZunBlockCipher::EncryptChained(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        TCipherBlock x;
        for (int k = 0; k < 8; ++k)
            x[k] = static_cast<std::uint8_t>(data[i + k]) ^ chain_[k];
        chain_ = EncryptBlock(x);
        out.append(reinterpret_cast<const char*>(chain_.data()), 8);
    }
    if (i < data.size())
        out += ApplyTail(data.substr(i));
    return out;
}

std::string TZunBlockCipher::DecryptChained(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        TCipherBlock c;
        std::memcpy(c.data(), data.data() + i, 8);
        const TCipherBlock p = DecryptBlock(c);
        for (int k = 0; k < 8; ++k)
            out += static_cast<char>(p[k] ^ chain_[k]);
        chain_ = c;
    }
    if (i < data.size())
        out += ApplyTail(data.substr(i));
    return out;
}

struct TZunCustomDes::TSchedule {
    DES_key_schedule ks;
    ~TSchedule() { OPENSSL_cleanse(&ks, sizeof ks); }
};

TZunCustomDes::TZunCustomDes() = default;
TZunCustomDes::~TZunCustomDes() = default;

void TZunCustomDes::MakeSchedule(const std::uint8_t key[8], TSchedule& schedule) {
    DES_cblock block;
    std::memcpy(block, key, 8);
    DES_set_key_unchecked(&block, &schedule.ks);
}

namespace {
TCipherBlock DesRun(const TCipherBlock& in, const DES_key_schedule& ks, int direction) {
    DES_cblock src, dst;
    std::memcpy(src, in.data(), 8);
    DES_ecb_encrypt(&src, &dst, const_cast<DES_key_schedule*>(&ks), direction);
    TCipherBlock out;
    std::memcpy(out.data(), dst, 8);
    return out;
}
} // namespace

TCipherBlock TZunCustomDes::DesEncrypt(const TCipherBlock& block, const TSchedule& schedule) {
    return DesRun(block, schedule.ks, DES_ENCRYPT);
}

TCipherBlock TZunCustomDes::DesDecrypt(const TCipherBlock& block, const TSchedule& schedule) {
    return DesRun(block, schedule.ks, DES_DECRYPT);
}

TZun3Des::TZun3Des(std::string_view key)
    : k1_(std::make_unique<TSchedule>()), k2_(std::make_unique<TSchedule>()),
      k3_(std::make_unique<TSchedule>()) {
    Init(key);
}

TZun3Des::~TZun3Des() = default;

void TZun3Des::PrepareKey(std::string_view key) {
    std::uint8_t bytes[24] = {};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 24));
    MakeSchedule(bytes, *k1_);
    MakeSchedule(bytes + 8, *k2_);
    MakeSchedule(key.size() <= 16 ? bytes : bytes + 16, *k3_);
    OPENSSL_cleanse(bytes, sizeof bytes);
}

TCipherBlock TZun3Des::EncryptBlock(const TCipherBlock& block) const {
    return DesEncrypt(DesDecrypt(DesEncrypt(block, *k1_), *k2_), *k3_);
}

TCipherBlock TZun3Des::DecryptBlock(const TCipherBlock& block) const {
    return DesDecrypt(DesEncrypt(DesDecrypt(block, *k3_), *k2_), *k1_);
}

std::string HexToBytes(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
        out += (hi < 0 || lo < 0) ? ' ' : static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::string EncryptPassword(std::string_view password, std::string_view key) {
    TZun3Des cipher(key);
    return BytesToHex(cipher.EncryptChained(password));
}

std::string DecryptPassword(std::string_view stored, std::string_view key) {
    TZun3Des cipher(key);
    return cipher.DecryptChained(HexToBytes(stored));
}

std::string EncryptPassword(std::string_view password, const TStoreContext& app) {
    return EncryptPassword(password, app.CipherKey());
}

std::string DecryptPassword(std::string_view stored, const TStoreContext& app) {
    return DecryptPassword(stored, app.CipherKey());
}

} // namespace vr
