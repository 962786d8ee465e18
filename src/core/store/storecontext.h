#pragma once
// What the store's records and the workers need of the running program: the one connection, the
// working folders beside the program, the archiver, the mail endpoints, the cipher key and the hooks
// that refresh the windows. The application context provides it; tests provide their own.
#include <string>

#include "mail/mailendpoints.h"

namespace vr {

class TDbConnection;
class TAccessTokens;
class TSecretKeeper;

class TStoreContext {
public:
    virtual ~TStoreContext() = default;

    virtual TDbConnection* Connection() const = 0;
    virtual std::string OutboxFolder() const = 0; // with a trailing separator
    virtual std::string InboxFolder() const = 0;  // with a trailing separator
    virtual std::string ArchiverPath() const = 0;
    virtual TMailEndpoints Endpoints() const = 0;
    virtual std::string CipherKey() const = 0;
    // The accounts' OAuth 2.0 access tokens; none where the context offers no sign-in (then every
    // account logs in with its password).
    virtual TAccessTokens* AccessTokens() const { return nullptr; }
    // The desktop keyring for the passwords the user chose to keep there; none where the context
    // offers none (then they stay in the store under the cipher).
    virtual TSecretKeeper* Secrets() const { return nullptr; }
    // Asks the windows to reload their lists / show a status text; safe from any thread.
    virtual void RefreshViews() const = 0;
    virtual void ShowStatusText(const std::string& text) const = 0;
};

} // namespace vr
