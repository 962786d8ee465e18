#pragma once
// Secrets in the desktop keyring through the Secret Service (libsecret), in the default collection.
// Every call blocks briefly and may come from any thread.
#include "base/secretkeeper.h"

namespace vr {

class TDesktopKeyring : public TSecretKeeper {
public:
    bool Keep(const std::string& account, const std::string& kind, const std::string& secret,
              std::string& error) override;
    std::optional<std::string> Find(const std::string& account, const std::string& kind,
                                    std::string& error) override;
    bool Remove(const std::string& account, const std::string& kind) override;
};

} // namespace vr
