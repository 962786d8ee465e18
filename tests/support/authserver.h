#pragma once
// The tests' OAuth 2.0 authorization server (tests/support/authserver.py) as a child process on
// 127.0.0.1, with its test controls: approve a device code, revoke a user's tokens, expire access tokens.
#include <map>
#include <string>
#include <vector>

#include "signin/oauthprovider.h"

namespace vr::test {

class TAuthServer {
public:
    // `args` go to the script (such as {"--lifetime", "60"}).
    explicit TAuthServer(const std::vector<std::string>& args = {});
    ~TAuthServer();
    TAuthServer(const TAuthServer&) = delete;
    TAuthServer& operator=(const TAuthServer&) = delete;

    int Port() const { return port_; }
    std::string Url(const std::string& path) const;
    // A custom provider with this server's endpoints and the client "vostrel-test".
    TOAuthProvider Provider() const;
    // POSTs a form to the server; the answer's body ('' when it failed). `status` gets the HTTP code.
    // `location` gets where a redirect points.
    std::string Post(const std::string& path, const std::map<std::string, std::string>& form,
                     long* status = nullptr, std::string* location = nullptr) const;
    std::string Get(const std::string& url, long* status = nullptr, std::string* location = nullptr) const;
    // A number from /control/stats ("refreshes", "introspections", "device_polls").
    int Stat(const std::string& name) const;

private:
    int pid_ = -1;
    int port_ = 0;
};

} // namespace vr::test
