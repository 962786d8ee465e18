#include "mail/parityinfo.h"

#include <gtest/gtest.h>

#include "mail/mailheader.h"

namespace vr {
namespace {

const std::string BatchGuid = "{0A1B2C3D-0000-4000-8000-00000000000A}";

std::string MailGuid(int n) {
    char text[39];
    std::snprintf(text, sizeof text, "{0A1B2C3D-0000-4000-8000-%012d}", n);
    return text;
}

// A 2 + 1 stripe as the parity mail of shard 3 carries it.
TParityInfo Sample() {
    TParityInfo info;
    info.batchGuid = BatchGuid;
    info.stripe = 1;
    info.stripes = 1;
    info.dataShards = 2;
    info.parityShards = 1;
    info.shard = 3;
    info.length = 1000;
    info.firstSequence = 1;
    info.shards = {{1, 1000, std::string(64, 'a'), MailGuid(1)},
                   {2, 400, std::string(64, 'b'), MailGuid(2)},
                   {3, 1000, std::string(64, 'c'), MailGuid(3)}};
    info.files = {{1, MailGuid(11), 1000, 12345, "attach.7z.001"},
                  {2, MailGuid(12), 400, 12345, "文件 2.txt"}};
    return info;
}

TEST(ParityInfo, RoundTripThroughAFoldedHeader) {
    const TParityInfo info = Sample();
    // Written the way a mail's header is written: long lines are folded.
    TMailHeader header;
    header.ExtraHeaders = BuildParityHeader(info);
    TLines lines;
    header.WriteTo(lines);
    for (const auto& line : lines)
        EXPECT_LT(line.size(), 998u);
    TParityInfo back;
    ASSERT_TRUE(ParseParityHeader(lines, back));
    EXPECT_EQ(back, info);
    EXPECT_TRUE(IsParityHeaderLine(BuildParityHeader(info).front()));
    EXPECT_FALSE(IsParityHeaderLine("VOSTRELID1: " + BatchGuid));
}

TEST(ParityInfo, RefusesWhatCannotBeTrusted) {
    struct TCase {
        const char* name;
        void (*spoil)(TParityInfo&);
    } cases[] = {
        {"batch GUID", [](TParityInfo& i) { i.batchGuid = "../x"; }},
        {"a data shard as its own", [](TParityInfo& i) { i.shard = 2; }},
        {"no parity", [](TParityInfo& i) { i.parityShards = 0; }},
        {"too wide", [](TParityInfo& i) { i.dataShards = 255; }},
        {"a shard missing", [](TParityInfo& i) { i.shards.pop_back(); }},
        {"shards out of order", [](TParityInfo& i) { std::swap(i.shards[0], i.shards[1]); }},
        {"a shard past the length", [](TParityInfo& i) { i.shards[1].size = 1001; }},
        {"a short parity shard", [](TParityInfo& i) { i.shards[2].size = 999; }},
        {"a digest", [](TParityInfo& i) { i.shards[0].sha256 = std::string(63, 'a'); }},
        {"a file path", [](TParityInfo& i) { i.files[0].name = "../evil"; }},
        {"files that do not fill their shard", [](TParityInfo& i) { i.files[1].size = 399; }},
        {"a file of a parity shard", [](TParityInfo& i) { i.files[1].shard = 3; }},
    };
    for (const auto& c : cases) {
        TParityInfo info = Sample();
        c.spoil(info);
        TParityInfo back;
        EXPECT_FALSE(ParseParityHeader(BuildParityHeader(info), back)) << c.name;
    }
    // A missing code line, and a code line with a word that is no number.
    TLines lines = BuildParityHeader(Sample());
    TParityInfo back;
    EXPECT_FALSE(ParseParityHeader({lines[0], lines[2], lines[3], lines[4]}, back));
    lines[1] = "VOSTRELPCODE: stripe=1; stripes=1; k=2; m=x; shard=3; length=1000; first=1";
    EXPECT_FALSE(ParseParityHeader(lines, back));
}

} // namespace
} // namespace vr
