#include <gtest/gtest.h>

#include <cstdlib>

#include "app/vrapp.h"
#include "base/textutil.h"
#include "base/vr_const.h"
#include "store/zuncipher.h"

namespace vr {
namespace {

std::string Bytes(const char* hex) {
    return HexToBytes(hex);
}

TCipherBlock Block(const char* hex) {
    const std::string b = HexToBytes(hex);
    TCipherBlock out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Published Triple DES answers: the worked example of NIST SP 800-67 (three keys) and known-answer
// tests of NIST SP 800-20 (all three keys equal, which is single DES).
TEST(ZunCipher, PublishedTripleDesVectors) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "5468652071756663", "A826FD8CE53B855F"},
        {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "6B2062726F776E20", "CCE21C8112256FE6"},
        {"0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "666F78206A756D70", "68D5C05DD9B6B900"},
        {"010101010101010101010101010101010101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
        {"010101010101010101010101010101010101010101010101", "4000000000000000", "DD7F121CA5015619"},
        {"010101010101010101010101010101010101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
        // SP 800-20 variable key: parity bits are ignored, so 8001... keys equal 8101...
        {"800101010101010180010101010101018001010101010101", "0000000000000000", "95A8D72813DAA94D"},
        {"810101010101010181010101010101018101010101010101", "0000000000000000", "95A8D72813DAA94D"},
    };
    for (const auto& c : cases) {
        TZun3Des des(Bytes(c.key));
        EXPECT_EQ(des.EncryptBlock(Block(c.plain)), Block(c.cipher)) << c.key << " " << c.plain;
        EXPECT_EQ(des.DecryptBlock(Block(c.cipher)), Block(c.plain)) << c.key << " " << c.cipher;
    }
}

TEST(ZunCipher, KeyPreparation) {
    // Sixteen bytes or fewer: K3 = K1, the two-key form; a 16-byte key equals the 24-byte key K1|K2|K1.
    const std::string k1 = Bytes("0123456789ABCDEF"), k2 = Bytes("23456789ABCDEF01");
    const TCipherBlock p = Block("5468652071756663");
    EXPECT_EQ(TZun3Des(k1 + k2).EncryptBlock(p), TZun3Des(k1 + k2 + k1).EncryptBlock(p));
    // Short keys are padded with zero bytes.
    EXPECT_EQ(TZun3Des("abc").EncryptBlock(p), TZun3Des(std::string("abc\0\0\0\0\0", 8)).EncryptBlock(p));
    // Past 16 bytes the 17th byte is part of K3; past 24 nothing counts.
    const std::string base = "0123456789abcdefXYZ";
    EXPECT_NE(EncryptPassword("secret", base), EncryptPassword("secret", "0123456789abcdefQYZ"));
    EXPECT_EQ(EncryptPassword("secret", base + "01234zz"), EncryptPassword("secret", base + "01234yy"));
}

TEST(ZunCipher, StartVectorIsTheKeysEncryptionOfZero) {
    TZun3Des des("DuvediZoduz");
    EXPECT_EQ(des.GetChainVector(), des.EncryptBlock(TCipherBlock{}));
    des.EncryptChained("12345678");
    EXPECT_NE(des.GetChainVector(), des.EncryptBlock(TCipherBlock{}));
    des.ResetChain();
    EXPECT_EQ(des.GetChainVector(), des.EncryptBlock(TCipherBlock{}));
    des.SetStartVector("ab");
    EXPECT_EQ(des.GetChainVector(), (TCipherBlock{'a', 'b', 0, 0, 0, 0, 0, 0}));
}

TEST(ZunCipher, ChainedModeByHand) {
    TZun3Des des("DuvediZoduz");
    const TCipherBlock sv = des.GetChainVector();
    const std::string data = "ABCDEFGHxyz"; // one block and a tail of three
    TCipherBlock x;
    for (int i = 0; i < 8; ++i)
        x[i] = static_cast<std::uint8_t>(data[i]) ^ sv[i];
    const TCipherBlock c1 = des.EncryptBlock(x);
    const TCipherBlock pad = des.EncryptBlock(c1);
    std::string expected(c1.begin(), c1.end());
    for (int i = 0; i < 3; ++i)
        expected += static_cast<char>(data[8 + i] ^ pad[i]);
    EXPECT_EQ(des.EncryptChained(data), expected);
    des.ResetChain();
    EXPECT_EQ(des.DecryptChained(expected), data);
}

TEST(ZunCipher, BytesToHexAndBack) {
    EXPECT_EQ(BytesToHex(""), "");
    EXPECT_EQ(BytesToHex(std::string("\x00\x0F\xAB\xFF", 4)), "000fabff");
    EXPECT_EQ(HexToBytes("000fabff"), std::string("\x00\x0F\xAB\xFF", 4));
    EXPECT_EQ(HexToBytes("ABcd"), "\xAB\xCD");
    EXPECT_EQ(HexToBytes("abc"), "\xAB");   // odd last character ignored
    EXPECT_EQ(HexToBytes("zz41g1"), " A "); // a pair that is not hexadecimal is a space
    EXPECT_EQ(HexToBytes("x"), "");
}

TEST(ZunCipher, StoredPasswords) {
    const std::string key = DefaultCipherKey;
    EXPECT_EQ(EncryptPassword("", key), "");
    EXPECT_EQ(DecryptPassword("", key), "");
    EXPECT_EQ(EncryptPassword("12345678", key).size(), 16u);
    const std::string five = EncryptPassword("abcde", key);
    EXPECT_EQ(five.size(), 10u);
    EXPECT_EQ(DecryptPassword(five, key), "abcde");
    EXPECT_EQ(EncryptPassword("abcde", key), five); // same password, same stored text
    EXPECT_EQ(five.find_first_of("ABCDEF"), std::string::npos);
    std::string upper = five;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(DecryptPassword(upper, key), "abcde");
    EXPECT_EQ(DecryptPassword(five + "7", key), "abcde");
    EXPECT_NE(EncryptPassword("abcde", "OtherKey"), five);
    // Text not written by the cipher still reads, as some bytes, without error.
    EXPECT_EQ(DecryptPassword("zzzz", key).size(), 2u);
}

TEST(ZunCipher, RoundTripsEveryLength) {
    const std::string utf8 = "\xE5\xAF\x86\xE7\xA0\x81\xF0\x9F\x94\x91"; // 密码🔑
    for (const std::string key :
         {"DuvediZoduz", "k", "0123456789abcdef", "0123456789abcdefghijklmnopqrstuvwxyz"}) {
        for (std::size_t n = 0; n <= 40; ++n) {
            std::string ascii, wide;
            for (std::size_t i = 0; i < n; ++i)
                ascii += static_cast<char>('!' + (i * 7) % 90);
            while (wide.size() < n)
                wide += utf8;
            wide.resize(n);
            for (const std::string& pw : {ascii, wide}) {
                const std::string stored = EncryptPassword(pw, key);
                EXPECT_EQ(stored.size(), 2 * n);
                EXPECT_EQ(DecryptPassword(stored, key), pw) << key << " " << n;
            }
        }
    }
}

TEST(ZunCipher, KeyFromTheApplicationContext) {
    TVRAPP app;
    ::unsetenv("VOSTREL_CIPHER_KEY");
    EXPECT_EQ(EncryptPassword("pw", app), EncryptPassword("pw", DefaultCipherKey));
    ::setenv("VOSTREL_CIPHER_KEY", "AnotherKeyText", 1);
    EXPECT_EQ(EncryptPassword("pw", app), EncryptPassword("pw", "AnotherKeyText"));
    EXPECT_EQ(DecryptPassword(EncryptPassword("pw", app), app), "pw");
    ::unsetenv("VOSTREL_CIPHER_KEY");
}

} // namespace
} // namespace vr
