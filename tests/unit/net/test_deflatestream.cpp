#include <gtest/gtest.h>

#include <random>

#include "net/deflatestream.h"

namespace vr {

namespace {

// Unpacks everything `to` can give, fed with `wire` in pieces of `piece` bytes.
std::string UnpackAll(TDeflateStream& to, const std::string& wire, std::size_t piece, bool& damaged) {
    std::string plain;
    char buf[1000];
    damaged = false;
    for (std::size_t at = 0; at <= wire.size(); at += piece) {
        to.Feed(std::string_view(wire).substr(at, piece));
        for (std::ptrdiff_t got; (got = to.Unpack(buf, sizeof buf)) != 0;) {
            if (got < 0) {
                damaged = true;
                return plain;
            }
            plain.append(buf, static_cast<std::size_t>(got));
        }
    }
    return plain;
}

} // namespace

// Each send is complete on arrival, whatever pieces the network cuts it into and however large it is,
// and the two directions keep their own state across sends; damaged data is an error, not garbage.
TEST(DeflateStream, SendsArriveWholeInAnyPiecesAndDamageIsAnError) {
    std::mt19937 random(7);
    std::string noise(300000, ' ');
    for (auto& c : noise)
        c = static_cast<char>(random());
    const std::string sends[] = {"S1 NOOP\r\n", "", std::string(200000, 'h') + "\r\n", noise,
                                 "S2 LOGOUT\r\n"};
    for (const std::size_t piece : {1u, 7u, 4096u, 1000000u}) {
        SCOPED_TRACE(piece);
        TDeflateStream from, to;
        ASSERT_TRUE(from.Ready() && to.Ready());
        for (const auto& text : sends) {
            std::string wire;
            ASSERT_TRUE(from.Pack(text, wire));
            bool damaged = false;
            EXPECT_EQ(UnpackAll(to, wire, piece, damaged), text);
            EXPECT_FALSE(damaged);
        }
    }
    TDeflateStream from, to;
    std::string wire;
    ASSERT_TRUE(from.Pack("a line of text\r\n", wire));
    wire[0] = static_cast<char>(0xFF); // a block type that does not exist
    bool damaged = false;
    UnpackAll(to, wire, wire.size(), damaged);
    EXPECT_TRUE(damaged);
}

} // namespace vr
