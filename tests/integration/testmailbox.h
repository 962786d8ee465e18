#pragma once
// The local servers' settings for the integration tests, and a plain IMAP session of the test itself to
// put mails into a mailbox and look at it.
#include <string>
#include <vector>

#include "mail/imapclient.h"
#include "mailserversenv.h"

namespace vr::test {

// The settings scripts/mailservers.sh wrote (VOSTREL_MAILSERVERS_ENV); empty text for a missing key.
std::string ServerSetting(const std::string& key);
TMailEndpoints ServerEndpoints();
// Puts every setting into the environment, where the program and the commands it runs take their
// endpoints and the test accounts' passwords from.
void UseServerSettings();
// A token for subjects, unique enough to find one test's mails in a shared mailbox.
std::string Token();

class TMailbox {
public:
    // Logs in as test user 1 or 2.
    explicit TMailbox(int user);
    // Appends the mails in one go (LITERAL+), each with `flags` ("" or "(\Deleted)").
    void Append(const std::string& folder, const std::vector<std::string>& mails,
                const std::string& flags = "");
    // UIDs of the folder's mails whose subject holds `text`.
    TLines Find(const std::string& folder, const std::string& text);
    TImapClient imap;
};

} // namespace vr::test
