#pragma once
// The local test servers from a test's side: their settings, logging in as a test user, putting mails
// into a mailbox, and finding mails by a token in their subject once the asynchronous delivery has put
// them there.
#include <cstdint>
#include <string>
#include <vector>

#include "mail/imapclient.h"
#include "mailserversenv.h"

namespace vr::test {

// The settings scripts/mailservers.sh wrote into the build folder's mailservers.env (empty when it is
// missing), and one of them (empty text for a missing key).
const TMailServersEnv& ServerSettings();
std::string ServerSetting(const std::string& key);
TMailEndpoints ServerEndpoints();
// Puts every setting into the environment, where the program and the commands it runs take their
// endpoints and the test accounts' passwords from.
void UseServerSettings();
// A token for subjects, unique enough to find one test's mails in a shared mailbox.
std::string Token();

// Logs in as VOSTREL_TEST_USER<user> with its password.
bool ConnectTestUser(TImapClient& imap, const TMailServersEnv& env, int user, std::string* error = nullptr);
// The UIDs of the selected folder whose subject holds `token`, waiting up to 30 s until there are at
// least `count` of them.
std::vector<std::int64_t> WaitForSubject(TImapClient& imap, const std::string& token, std::size_t count);

// A mail of the program's layout as far as a listing reads it: the subject prefix "[seq/count]" (the
// subject encoded where it needs to be) and the private header fields, for mail `seq` of `count` of the
// batch `batchGuid`, 100 bytes of attachment each. `info` replaces the batch information line when given.
struct TListedMail {
    std::string subject;
    std::string batchGuid;
    int seq = 1;
    int count = 1;
    std::string info;
};
std::string ListedMailText(const TListedMail& mail);
// The batch id of this test run's listed mails: batches of earlier runs lie in the same mailboxes.
std::int32_t RunBatchId();

// A plain session of the test itself, logged in as test user 1 or 2.
class TMailbox {
public:
    explicit TMailbox(int user);
    // Appends the mails in one go (LITERAL+), each with `flags` ("" or "(\Deleted)").
    void Append(const std::string& folder, const std::vector<std::string>& mails,
                const std::string& flags = "");
    // UIDs of the folder's mails whose subject holds `text`.
    TLines Find(const std::string& folder, const std::string& text);
    TImapClient imap;
};

} // namespace vr::test
