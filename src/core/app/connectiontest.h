#pragma once
// "测试连接" of the settings: logs in to the SMTP and the IMAP endpoint with an address and password
// typed there, and tells in plain words what each server answered (TLS version, certificate subject,
// capabilities, the refusal). Runs on a worker so the window stays responsive.
#include <stop_token>
#include <string>
#include <vector>

#include "base/worker.h"
#include "mail/mailendpoints.h"

namespace vr {

class TStoreContext;

inline constexpr const char* rs_test_server = "服务器";
inline constexpr const char* rs_test_address = "地址";
inline constexpr const char* rs_test_tls = "加密";
inline constexpr const char* rs_test_certificate = "证书";
inline constexpr const char* rs_test_capabilities = "服务器能力";
inline constexpr const char* rs_test_login_ok = "登录成功";
inline constexpr const char* rs_test_login_failed = "登录失败";
inline constexpr const char* rs_test_all_ok = "SMTP 和 IMAP 都已登录成功";
inline constexpr const char* rs_test_some_failed = "测试未通过";

// What one server said, line by line, and whether the login worked.
struct TServerAnswer {
    bool ok = false;
    std::vector<std::string> lines;
};

// With `signIns`, an address that has an OAuth 2.0 sign-in logs in with its access token.
TServerAnswer TestSmtpLogin(const TMailEndpoints& endpoints, const std::string& user,
                            const std::string& password, std::stop_token stop = {},
                            const TStoreContext* signIns = nullptr);
TServerAnswer TestImapLogin(const TMailEndpoints& endpoints, const std::string& user,
                            const std::string& password, std::stop_token stop = {},
                            const TStoreContext* signIns = nullptr);

class TConnectionTestThread : public TWorker {
public:
    TConnectionTestThread(TDispatcher& ui, TMailEndpoints endpoints, std::string user, std::string password,
                          const TStoreContext* signIns = nullptr);
    ~TConnectionTestThread() override;

    // Read once the done handler ran.
    bool SmtpOk() const { return smtp_.ok; }
    bool ImapOk() const { return imap_.ok; }

protected:
    // Each answer's lines go to the log handler; the result is true when both logins worked.
    bool Execute() override;

private:
    TMailEndpoints endpoints_;
    std::string user_;
    std::string password_;
    const TStoreContext* signIns_;
    TServerAnswer smtp_;
    TServerAnswer imap_;
};

} // namespace vr
