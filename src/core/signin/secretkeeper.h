#pragma once
// Secrets in the desktop keyring through the Secret Service (libsecret): each kept under the program's
// name, the account and the kind of secret, in the default collection. Every call blocks briefly and
// may come from any thread.
#include <optional>
#include <string>

namespace vr {

class TSecretKeeper {
public:
    virtual ~TSecretKeeper() = default;
    // False with `error` saying why when the secret could not be kept (no Secret Service runs, the
    // keyring is locked, ...).
    virtual bool Keep(const std::string& account, const std::string& kind, const std::string& secret,
                      std::string& error) = 0;
    // Nothing when there is no such secret or the keyring cannot be asked (`error` then says why).
    virtual std::optional<std::string> Find(const std::string& account, const std::string& kind,
                                            std::string& error) = 0;
    virtual bool Remove(const std::string& account, const std::string& kind) = 0;
};

// The desktop keyring through libsecret.
class TDesktopKeyring : public TSecretKeeper {
public:
    bool Keep(const std::string& account, const std::string& kind, const std::string& secret,
              std::string& error) override;
    std::optional<std::string> Find(const std::string& account, const std::string& kind,
                                    std::string& error) override;
    bool Remove(const std::string& account, const std::string& kind) override;
};

// The kinds of secret.
inline constexpr const char* SecretRefreshToken = "refresh-token";
inline constexpr const char* SecretPassword = "password";

} // namespace vr
