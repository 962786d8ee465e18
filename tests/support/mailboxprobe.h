#pragma once
// Looking into the local test mailboxes: logging in as a test user and finding mails by a token in
// their subject once the asynchronous delivery has put them there.
#include <cstdint>
#include <string>
#include <vector>

#include "mail/imapclient.h"
#include "mailserversenv.h"

namespace vr::test {

// Logs in as VOSTREL_TEST_USER<user> with its password.
bool ConnectTestUser(TImapClient& imap, const TMailServersEnv& env, int user, std::string* error = nullptr);
// The UIDs of the selected folder whose subject holds `token`, waiting up to 30 s until there are at
// least `count` of them.
std::vector<std::int64_t> WaitForSubject(TImapClient& imap, const std::string& token, std::size_t count);

} // namespace vr::test
