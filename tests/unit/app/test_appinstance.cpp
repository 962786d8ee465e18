#include <gtest/gtest.h>

#include <unistd.h>

#include "app/appinstance.h"

namespace vr {

namespace {
std::string UniqueName(const std::string& stem) {
    return stem + "_" + std::to_string(::getpid());
}
} // namespace

TEST(AppInstance, SecondGuardIsRefusedUntilTheFirstEnds) {
    const std::string name = UniqueName("VRTEST_SINGLE");
    auto first = std::make_unique<TAppInstance>(name);
    ASSERT_TRUE(first->Check());
    {
        TAppInstance second(name);
        EXPECT_FALSE(second.Check());
    }
    first.reset();
    TAppInstance third(name);
    EXPECT_TRUE(third.Check());
}

TEST(AppInstance, NamespacePrefixIsDroppedOnRetryInAnyCase) {
    for (const std::string prefix : {"Global\\", "gLoBaL\\", "Local\\", "SESSION\\"}) {
        const std::string bare = UniqueName("VRTEST_PREFIX");
        TAppInstance guard(prefix + bare);
        EXPECT_TRUE(guard.Check()) << prefix;
        // The retried name is the one held: a guard on the bare name is refused meanwhile.
        TAppInstance other(bare);
        EXPECT_FALSE(other.Check()) << prefix;
    }
}

TEST(AppInstance, StripNamespaceTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{"Global\\X", "X"}, Case{"local\\X", "X"}, Case{"Session\\X", "X"},
                          Case{"Other\\X", "Other\\X"}, Case{"X", "X"}, Case{"Global", "Global"}}) {
        EXPECT_EQ(TAppInstance::StripNamespace(c.in), c.out) << c.in;
    }
}

TEST(AppInstance, UnusableNameWithoutPrefixFails) {
    TAppInstance guard("Other\\VRTEST");
    EXPECT_FALSE(guard.Check());
}

} // namespace vr
