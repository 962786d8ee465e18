// Every command of vostrel-cli keeps the same habits: --help and -h print its usage on standard output
// and exit 0, bad usage says what is wrong and shows the usage on standard error with status 2 (both
// also without a store), a failure exits 1 with its reason on standard error.
#include <gtest/gtest.h>

#include "store/dbaccess.h"
#include "testsupport.h"

namespace vr {

namespace {

namespace fs = std::filesystem;

struct TStreams {
    int status = -1;
    std::string out, err;
};

class CliUsage : public testing::Test {
protected:
    test::TTempDir home;  // a program folder with a store
    test::TTempDir bare;  // one without
    test::TTempDir files; // what the commands read and write

    void SetUp() override {
        test::MakeStore(home.Path());
        fs::copy_file(test::ProgramHome() / "vostrel-cli", home / "vostrel-cli");
        fs::copy_file(test::ProgramHome() / "vostrel-cli", bare / "vostrel-cli");
        test::WriteFile(files / "a.txt", "alpha");
    }
    TStreams Run(const test::TTempDir& where, const std::string& args) {
        TStreams r;
        const auto out =
            test::RunCommand("cd '" + files.Path().string() + "' && '" + (where / "vostrel-cli").string() +
                             "' " + args + " 2>'" + (files / "err.txt").string() + "' </dev/null");
        r.status = out.status;
        r.out = out.output;
        r.err = test::ReadFile(files / "err.txt");
        return r;
    }
};

struct TCase {
    std::string name;
    std::vector<std::string> help; // argument lists that ask for the help
    std::vector<std::string> bad;  // bad usage
    std::string failure;           // a run that fails (in the folder with a store); empty: none
    std::string noStore;           // a run that needs the store; empty: the command needs none
};

const std::vector<TCase>& Cases() {
    static const std::vector<TCase> cases = {
        {"status", {"status --help", "status -h"}, {"status extra", "status --bogus"}, "", "status"},
        {"pack",
         {"pack --help", "pack out 1000 a.txt -h"},
         {"pack out", "pack out 12x a.txt", "pack out 0 a.txt", "pack out -5 a.txt"},
         "pack out 460800 missing.txt",
         ""},
        {"extract", {"extract -h"}, {"extract one", "extract a b c"}, "extract missing.7z.001 out", ""},
        {"text",
         {"text --help", "text encode-header --help"},
         {"text", "text nonsense x", "text convert utf-8", "text encode-word a b"},
         "",
         ""},
        {"batches",
         {"batches --help", "batches list --help", "batches purge 3 -h"},
         {"batches", "batches list", "batches list nowhere", "batches purge 12x", "batches purge -1",
          "batches trash 3 --json", "batches dance 3"},
         "batches restore 99",
         "batches list outbox"},
        {"new",
         {"new --help", "new --from a -h"},
         {"new --to a@b.com --subject s a.txt", "new --from a --to a@b.com --subject s",
          "new --from a --to a@b.com --subject s a.txt --bogus",
          "new --from a --from b --to c --subject s a.txt", "new --from a --to a@b.com --subject"},
         "new --from me@example.org --to nobody --subject s --password-env HOME a.txt",
         "new --from me@example.org --to a@b.com --subject s --password-env HOME a.txt"},
        {"send", {"send --help", "send --wait -h"}, {"send extra", "send --json"}, "", "send"},
        {"mail",
         {"mail --help", "mail show --help"},
         {"mail", "mail show", "mail extract x.eml", "mail make x.eml a b", "mail sing x.eml"},
         "mail show missing.eml",
         ""},
        {"server",
         {"server --help", "server --user a folders --help"},
         {"server folders", "server --user a", "server --user a dance", "server --user a list",
          "server --user a folders extra", "server --user a --password-env A --password-file B folders",
          "server --user a folders --json", "server --user"},
         "server --user a --password-env VOSTREL_NOT_SET_ANYWHERE folders",
         "server --user a --password-env HOME folders"},
        {"fetch", {"fetch --help"}, {"fetch extra", "fetch --wait"}, "", "fetch"},
        {"save",
         {"save --help", "save 3 out -h"},
         {"save", "save 3", "save x3 out", "save 3 out more",
          "save --archive-password-env A --archive-password-file B 3 out"},
         "save 99 out",
         "save 1 out"},
    };
    return cases;
}

} // namespace

TEST_F(CliUsage, EveryCommandHasItsHelpBadUsageAndFailure) {
    ASSERT_EQ(Cases().size(), 11u); // one row for each command listed by --help
    for (const TCase& c : Cases()) {
        for (const auto& args : c.help) {
            const auto r = Run(bare, args);
            EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
            EXPECT_NE(r.out.find("usage: vostrel-cli " + c.name), std::string::npos) << args << "\n" << r.out;
            EXPECT_EQ(r.err, "") << args;
        }
        // Bad usage is found before the store is looked for.
        for (const auto& args : c.bad) {
            const auto r = Run(bare, args);
            EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
            EXPECT_EQ(r.out, "") << args;
            EXPECT_EQ(r.err.rfind("vostrel-cli " + c.name + ": ", 0), 0u) << args << "\n" << r.err;
            EXPECT_NE(r.err.find("usage: vostrel-cli " + c.name), std::string::npos) << args << "\n" << r.err;
        }
        if (!c.noStore.empty()) {
            const auto r = Run(bare, c.noStore);
            EXPECT_EQ(r.status, 1) << c.noStore << "\n" << r.err;
            EXPECT_EQ(r.err, "数据文件丢失\n") << c.noStore;
        }
        if (c.failure.empty())
            continue;
        const auto r = Run(home, c.failure);
        EXPECT_EQ(r.status, 1) << c.failure << "\n" << r.out << r.err;
        EXPECT_NE(r.err, "") << c.failure;
    }
}

TEST_F(CliUsage, TheCommandListOnHelpAndOnBadUsage) {
    auto r = Run(bare, "--help");
    EXPECT_EQ(r.status, 0);
    for (const TCase& c : Cases())
        EXPECT_NE(r.out.find("\n  " + c.name + " "), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(Run(bare, "-h").out, r.out);
    EXPECT_EQ(Run(bare, "help").out, r.out);
    EXPECT_EQ(Run(bare, "help save").out, Run(bare, "save --help").out);

    for (const std::string args : {"", "dance", "help dance", "--bogus"}) {
        r = Run(bare, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(r.err.find("\n  status "), std::string::npos) << args << "\n" << r.err;
    }
}

} // namespace vr
