#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "app/appinstance.h"
#include "testsupport.h"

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

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class TEnvOverride {
public:
    void Set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~TEnvOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            if (it->second)
                setenv(it->first, it->second->c_str(), 1);
            else
                unsetenv(it->first);
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

int Mode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(AppInstance, LockFileInTheUsersOwnFolder) {
    test::TTempDir dir;
    const fs::path runtime = dir / "runtime";
    const fs::path shared = dir / "shared";
    fs::create_directory(runtime);
    fs::create_directory(shared);
    ::chmod(runtime.c_str(), 0700);
    ::chmod(shared.c_str(), 0777);
    TEnvOverride env;
    env.Set("HOME", dir.Path().string());
    env.Set("XDG_CACHE_HOME", std::nullopt);

    env.Set("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(TAppInstance::LockFolder(), runtime.string());
    // Without a runtime folder, or with one that others may write to: a private folder of ours under
    // the cache folder, never a shared name.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional(shared.string())}) {
        env.Set("XDG_RUNTIME_DIR", value);
        const fs::path own = dir / ".cache" / "vostrel";
        EXPECT_EQ(TAppInstance::LockFolder(), own.string());
        EXPECT_EQ(Mode(own), 0700);
        const std::string name = UniqueName("VRTEST_FOLDER");
        TAppInstance guard(name);
        EXPECT_TRUE(guard.Check());
        EXPECT_EQ(fs::path(TAppInstance::LockPath(name)).parent_path(), own);
    }
}

TEST(AppInstance, ALinkAtTheLockNameIsNotFollowed) {
    test::TTempDir dir;
    ::chmod(dir.Path().c_str(), 0700);
    TEnvOverride env;
    env.Set("XDG_RUNTIME_DIR", dir.Path().string());
    const std::string name = UniqueName("VRTEST_LINK");
    const fs::path target = dir / "elsewhere";
    fs::create_symlink(target, TAppInstance::LockPath(name));
    TAppInstance guard(name);
    EXPECT_FALSE(guard.Check());
    EXPECT_FALSE(fs::exists(target));
}

TEST(AppInstance, UnusableNameWithoutPrefixFails) {
    TAppInstance guard("Other\\VRTEST");
    EXPECT_FALSE(guard.Check());
}

} // namespace vr
