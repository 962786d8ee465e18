#pragma once
// A keeper of secrets (passwords, refresh tokens), each kept under the program's name, an account and
// the kind of secret. The store keeps references to such secrets and the sign-in keeps tokens there,
// so the interface sits below both; the desktop keyring that implements it lives with the sign-in.
// Every call may block (a keyring may ask the user to unlock it) and may come from any thread.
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

// The kinds of secret.
inline constexpr const char* SecretRefreshToken = "refresh-token";
inline constexpr const char* SecretPassword = "password";

} // namespace vr
