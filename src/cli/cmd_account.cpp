// vostrel-cli account: OAuth 2.0 sign-ins of mail accounts (device flow or browser), their removal, and
// where the passwords of queued batches are kept.
#include <cstdio>
#include <cstdlib>

#include "app/vrapp.h"
#include "cli_commands.h"
#include "cli_session.h"
#include "signin/accountsignin.h"
#include "signin/loopbackredirect.h"
#include "store/batchpassword.h"
#include "store/dbaccess.h"

namespace vr::cli {

namespace {

// The provider with the client fields stored in the settings, the given options laid over them; the
// options given are stored for the next sign-in.
bool ProviderFromOptions(TVRAPP& app, const TArgs& args, const std::string& name, TOAuthProvider& provider,
                         std::string& problem) {
    TDbConnection& db = *app.Connection();
    if (!LoadProvider(db, name, provider)) {
        problem = "unknown provider " + name + " (google, microsoft or custom)";
        return false;
    }
    bool changed = false;
    const auto take = [&](const char* option, std::string& field) {
        if (args.Has(option)) {
            field = args.Value(option);
            changed = true;
        }
    };
    take("--client-id", provider.clientId);
    if (const std::string env = args.Value("--client-secret-env"); !env.empty()) {
        const char* secret = std::getenv(env.c_str());
        if (!secret) {
            problem = "the variable " + env + " is not set";
            return false;
        }
        provider.clientSecret = secret;
        changed = true;
    }
    if (name == "custom") {
        take("--authorize-url", provider.authorizeUrl);
        take("--device-url", provider.deviceUrl);
        take("--token-url", provider.tokenUrl);
        take("--scope", provider.scope);
    }
    if (changed && !SaveProvider(db, provider)) {
        problem = "the store refused the provider's settings";
        return false;
    }
    if (provider.clientId.empty()) {
        problem = "the provider " + name + " has no client ID yet: give --client-id. " + provider.help;
        return false;
    }
    if (provider.tokenUrl.empty()) {
        problem = "the provider " + name + " has no token endpoint: give --token-url";
        return false;
    }
    return true;
}

TTokenReply DeviceSignIn(const TOAuthProvider& provider) {
    TTokenReply reply;
    TDeviceAuthorization device;
    if (!StartDeviceAuthorization(provider, device, reply.message))
        return reply;
    std::printf("To sign in, open %s\nand enter the code %s\n", device.verificationUri.c_str(),
                device.userCode.c_str());
    if (!device.verificationUriComplete.empty())
        std::printf("(or open %s)\n", device.verificationUriComplete.c_str());
    std::printf("Waiting for the sign-in to be confirmed (Ctrl-C stops)...\n");
    std::fflush(stdout);
    return AwaitDeviceApproval(provider, device, Interrupted);
}

TTokenReply BrowserSignIn(const TOAuthProvider& provider, const std::string& address) {
    return RunBrowserSignIn(
        provider, address,
        [](const std::string& url) {
            std::printf("Open this address in a browser on this computer and sign in:\n%s\n"
                        "Waiting for the browser's answer on 127.0.0.1 (Ctrl-C stops)...\n",
                        url.c_str());
            std::fflush(stdout);
        },
        Interrupted);
}

int Login(TVRAPP& app, const TArgs& args, const std::string& address) {
    std::string name = args.Value("--provider");
    if (name.empty())
        name = ProviderForAddress(address).empty() ? "custom" : ProviderForAddress(address);
    TOAuthProvider provider;
    std::string problem;
    if (!ProviderFromOptions(app, args, name, provider, problem)) {
        std::fprintf(stderr, "account login: %s\n", problem.c_str());
        return ExitFailure;
    }
    CatchInterrupt();
    // Google's device flow does not grant the Gmail scope: its sign-in goes through the browser.
    const bool browser = args.Has("--browser") || provider.deviceUrl.empty() || provider.name == "google";
    const TTokenReply reply = browser ? BrowserSignIn(provider, address) : DeviceSignIn(provider);
    if (!reply.ok) {
        std::fprintf(stderr, "account login: %s\n", reply.message.c_str());
        return Interrupted() ? 130 : ExitFailure;
    }
    TSignIn signIn{
        address, provider.name, provider.clientId, provider.clientSecret, provider.tokenUrl, provider.scope,
        ""};
    std::string notice, error;
    if (!app.AccessTokens()->Keep(*app.Connection(), signIn, reply.grant, notice, error)) {
        std::fprintf(stderr, "account login: %s\n", error.c_str());
        return ExitFailure;
    }
    if (!notice.empty())
        std::fprintf(stderr, "account login: %s\n", notice.c_str());
    std::printf("Signed in as %s (%s); the refresh token is kept %s.\n", SignInKey(address).c_str(),
                provider.name.c_str(), notice.empty() ? "in the desktop keyring" : "for this run only");
    return 0;
}

// Where the passwords of batches queued from now on are kept; without a choice, prints the current one.
int Passwords(TVRAPP& app, const std::string& choice) {
    TDbConnection& db = *app.Connection();
    if (choice.empty()) {
        std::printf("%s\n", PasswordsInKeyring(db) ? "keyring" : "store");
        return 0;
    }
    if (!SetPasswordsInKeyring(db, choice == "keyring")) {
        std::fprintf(stderr, "account passwords: the store refused the setting\n");
        return ExitFailure;
    }
    if (choice == "keyring")
        std::fprintf(stderr, "The passwords of batches queued from now on go to the desktop keyring (Secret "
                             "Service); without one they stay in the store under the program's cipher.\n");
    else
        std::fprintf(stderr, "The passwords of batches queued from now on stay in the store under the "
                             "program's cipher.\n");
    return 0;
}

} // namespace

int RunAccount(TVRAPP& app, const TArgs& args) {
    const auto& w = args.words;
    if (w.empty())
        return BadUsage("account", "the command is missing");
    const std::string& command = w[0];
    if (command == "list") {
        if (w.size() != 1)
            return BadUsage("account", "list takes no argument");
    } else if (command == "passwords") {
        if (w.size() > 2 || (w.size() == 2 && w[1] != "keyring" && w[1] != "store"))
            return BadUsage("account", "passwords takes keyring or store, or nothing");
    } else if (command == "login" || command == "logout") {
        if (w.size() != 2)
            return BadUsage("account", command + " takes the address");
        if (w[1].find('@') == std::string::npos)
            return BadUsage("account", "not a mail address: " + w[1]);
    } else {
        return BadUsage("account", "unknown command " + command);
    }
    if (command != "login")
        for (const char* option : {"--provider", "--client-id", "--client-secret-env", "--authorize-url",
                                   "--device-url", "--token-url", "--scope", "--browser"})
            if (args.Has(option))
                return BadUsage("account", std::string(option) + " is for login");
    if (!OpenStore(app))
        return ExitFailure;
    if (command == "login")
        return Login(app, args, w[1]);
    if (command == "passwords")
        return Passwords(app, w.size() == 2 ? w[1] : std::string());
    if (command == "logout") {
        TSignIn signIn;
        if (!FindSignIn(*app.Connection(), w[1], signIn)) {
            std::fprintf(stderr, "account logout: %s has no sign-in\n", w[1].c_str());
            return ExitFailure;
        }
        if (!app.AccessTokens()->Forget(*app.Connection(), w[1])) {
            std::fprintf(stderr, "account logout: the store refused the change\n");
            return ExitFailure;
        }
        std::printf("Signed out %s\n", signIn.account.c_str());
        return 0;
    }
    for (const TSignIn& s : ListSignIns(*app.Connection()))
        std::printf("%s\t%s\t%s\n", s.account.c_str(), s.provider.c_str(),
                    s.kept == "keyring" ? "keyring" : "this run only");
    return 0;
}

} // namespace vr::cli
