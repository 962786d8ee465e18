#include "app/signinthread.h"

#include "base/vr_const.h"
#include "signin/accountsignin.h"
#include "signin/loopbackredirect.h"
#include "store/storecontext.h"

namespace vr {

TBrowserSignInThread::TBrowserSignInThread(TDispatcher& ui, const TStoreContext& app, TOAuthProvider provider,
                                           std::string address,
                                           std::function<void(const std::string& url)> openBrowser)
    : TWorker(ui), app_(app), provider_(std::move(provider)), address_(std::move(address)),
      openBrowser_(std::move(openBrowser)) {}

TBrowserSignInThread::~TBrowserSignInThread() {
    StopAndWait();
}

bool TBrowserSignInThread::Execute() {
    const TTokenReply reply = RunBrowserSignIn(
        provider_, address_,
        [this](const std::string& url) {
            // The address is shown too: a browser that did not open can be pointed at it by hand.
            Log(std::string(rs_signin_open_browser) + LogSep + url);
            RunOnUi([&] { openBrowser_(url); });
        },
        [this] { return Cancelled(); });
    if (!reply.ok) {
        Log(std::string(rs_signin_failed) + LogSep + reply.message);
        return false;
    }
    TAccessTokens* tokens = app_.AccessTokens();
    TDbConnection* db = app_.Connection();
    std::string notice, error;
    const TSignIn signIn{address_,
                         provider_.name,
                         provider_.clientId,
                         provider_.clientSecret,
                         provider_.tokenUrl,
                         provider_.scope,
                         ""};
    if (!tokens || !db || !tokens->Keep(*db, signIn, reply.grant, notice, error)) {
        Log(std::string(rs_signin_failed) + LogSep + (error.empty() ? "no store" : error));
        return false;
    }
    if (!notice.empty())
        Log(notice);
    Log(std::string(rs_signin_done) + LogSep + SignInKey(address_));
    return true;
}

} // namespace vr
