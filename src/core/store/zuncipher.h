#pragma once
// The cipher that keeps stored account passwords out of the database in the clear: Triple DES in a
// chained mode whose ciphertext is as long as the plaintext, written as lower-case hexadecimal.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vr {

class TStoreContext;

using TCipherBlock = std::array<std::uint8_t, 8>;

// A block cipher with an 8-byte block and a chaining value. The base transformation is the identity.
class TZunBlockCipher {
public:
    virtual ~TZunBlockCipher() = default;

    virtual void PrepareKey(std::string_view key);
    // Zero-padded or cut to 8 bytes; resets the chain.
    virtual void SetStartVector(std::string_view bytes);
    virtual TCipherBlock GetChainVector() const { return chain_; }
    virtual void ResetChain() { chain_ = start_; }
    virtual TCipherBlock EncryptBlock(const TCipherBlock& block) const { return block; }
    virtual TCipherBlock DecryptBlock(const TCipherBlock& block) const { return block; }
    // Cipher block chaining; a tail of 1 to 7 bytes is XORed with the encryption of the chaining value,
    // so the result is exactly as long as the input.
    virtual std::string EncryptChained(std::string_view data);
    virtual std::string DecryptChained(std::string_view data);

protected:
    TZunBlockCipher() = default;
    // Keys the cipher and makes the start vector the encryption of a zero block. Called by the
    // constructor of each concrete cipher, when its overrides are in place.
    void Init(std::string_view key);

private:
    std::string ApplyTail(std::string_view tail);
    TCipherBlock start_{};
    TCipherBlock chain_{};
};

// Single-DES primitives (FIPS 46-3) for the descendants; the parity bits of key bytes are ignored.
class TZunCustomDes : public TZunBlockCipher {
public:
    struct TSchedule;
    ~TZunCustomDes() override;

protected:
    TZunCustomDes();
    static void MakeSchedule(const std::uint8_t key[8], TSchedule& schedule);
    static TCipherBlock DesEncrypt(const TCipherBlock& block, const TSchedule& schedule);
    static TCipherBlock DesDecrypt(const TCipherBlock& block, const TSchedule& schedule);
};

// Triple DES, encrypt-decrypt-encrypt. A key text of 16 bytes or fewer is two-key Triple DES.
class TZun3Des : public TZunCustomDes {
public:
    explicit TZun3Des(std::string_view key);
    ~TZun3Des() override;

    void PrepareKey(std::string_view key) override;
    TCipherBlock EncryptBlock(const TCipherBlock& block) const override;
    TCipherBlock DecryptBlock(const TCipherBlock& block) const override;

private:
    std::unique_ptr<TSchedule> k1_, k2_, k3_;
};

// Pairs of digits from the start, either case; an odd last character is ignored and a pair that is not
// hexadecimal gives a space.
std::string HexToBytes(std::string_view hex);

// The stored form of a password and back. A fresh cipher for every call, so equal passwords give equal
// stored texts. `key` is the program-wide key text (TVRAPP::CipherKey()).
std::string EncryptPassword(std::string_view password, std::string_view key);
std::string DecryptPassword(std::string_view stored, std::string_view key);
// The same with the key text the application context holds.
std::string EncryptPassword(std::string_view password, const TStoreContext& app);
std::string DecryptPassword(std::string_view stored, const TStoreContext& app);

} // namespace vr
