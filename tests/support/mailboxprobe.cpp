#include "mailboxprobe.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/tdatetime.h"

namespace vr::test {

bool ConnectTestUser(TImapClient& imap, const TMailServersEnv& env, int user, std::string* error) {
    const auto get = [&](const std::string& key) {
        const auto it = env.find(key);
        return it == env.end() ? std::string() : it->second;
    };
    const auto n = std::to_string(user);
    std::string e;
    const bool ok = ConnectImap(imap, MailServersEndpoints(env), get("VOSTREL_TEST_USER" + n),
                                get("VOSTREL_TEST_PASSWORD" + n), nullptr, nullptr, nullptr, nullptr, e);
    if (error)
        *error = e;
    return ok;
}

std::vector<std::int64_t> WaitForSubject(TImapClient& imap, const std::string& token, std::size_t count) {
    std::vector<std::int64_t> uids;
    const std::int64_t until = TickCountMs() + 30000;
    do {
        TLines found;
        uids.clear();
        if (imap.Search("HEADER Subject \"" + token + "\"", found))
            for (const auto& uid : found)
                uids.push_back(std::atoll(uid.c_str()));
        if (uids.size() >= count)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (TickCountMs() < until);
    return uids;
}

} // namespace vr::test
