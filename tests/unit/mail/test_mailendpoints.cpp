#include <gtest/gtest.h>

#include "mail/mailendpoints.h"

namespace vr {
namespace {

TEST(PortNumber, TakesOnlyWholeNumbersOfAPortsRange) {
    const struct {
        const char* text;
        int port;
    } cases[] = {{"25", 25}, {"1", 1},     {"65535", 65535}, {"0", 0}, {"65536", 0},
                 {"-25", 0}, {"25abc", 0}, {" 25", 0},       {"", 0},  {"99999999999", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(PortNumber(c.text), c.port) << c.text;
}

} // namespace
} // namespace vr
