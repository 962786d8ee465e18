#include "base/transferrate.h"

#include <gtest/gtest.h>

namespace vr {
namespace {

TEST(TransferRate, TimeLeftText) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "    "},   {-3, "    "},   {5, "5s"},          {59, "59s"},
        {60, "1m00s"}, {307, "5m07s"}, {3723, "1h02m03s"}, {36000, "10h00m00s"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(FormatTimeLeft(seconds), text) << seconds;
}

TEST(TransferRate, RateReadsWithItsUnit) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {-5, "0 B/s"},         {800, "800 B/s"},        {1024, "1.0 kB/s"},     {524288, "512.0 kB/s"},
        {2811888, "2.7 MB/s"}, {19922944, "19.0 MB/s"}, {3LL << 30, "3.0 GB/s"}};
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(FormatRate(bytes), text) << bytes;
}

} // namespace
} // namespace vr
