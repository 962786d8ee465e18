#pragma once
// "登录" of the settings: the desktop sign-in with OAuth 2.0 on a worker. It listens on 127.0.0.1, has
// the user-interface thread open the provider's page in the system browser, waits for the answer,
// exchanges the code and keeps the sign-in (the refresh token in the desktop keyring).
#include <functional>
#include <string>

#include "base/worker.h"
#include "signin/oauthprovider.h"

namespace vr {

class TStoreContext;

inline constexpr const char* rs_signin_open_browser = "请在浏览器中登录并允许访问邮件";
inline constexpr const char* rs_signin_done = "已登录 (OAuth 2.0)";
inline constexpr const char* rs_signin_failed = "登录失败";

class TBrowserSignInThread : public TWorker {
public:
    // `openBrowser` runs on the user-interface thread with the authorization URL.
    TBrowserSignInThread(TDispatcher& ui, const TStoreContext& app, TOAuthProvider provider,
                         std::string address, std::function<void(const std::string& url)> openBrowser);
    ~TBrowserSignInThread() override;

protected:
    bool Execute() override;

private:
    const TStoreContext& app_;
    TOAuthProvider provider_;
    std::string address_;
    std::function<void(const std::string& url)> openBrowser_;
};

} // namespace vr
