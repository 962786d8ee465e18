#include "store/batchpassword.h"

#include "base/secretkeeper.h"
#include "base/textutil.h"
#include "base/trace.h"
#include "base/vr_const.h"
#include "store/dbaccess.h"
#include "store/storecontext.h"
#include "store/zuncipher.h"

namespace vr {

namespace {

constexpr std::string_view ReferencePrefix = "keyring:";

// The login the secret is kept under: one secret per login, whatever its spelling.
std::string SecretAccount(const std::string& login) {
    return LowerAscii(TrimBlanks(login));
}

std::string ReferencedAccount(std::string_view stored) {
    return std::string(stored.substr(ReferencePrefix.size()));
}

// True when a batch other than `batchId` that is not finished, or has mails queued again, refers to
// the same stored text. A store that cannot be read counts as a reference: the secret stays.
bool ReferredElsewhere(TDbConnection& db, std::int64_t batchId, const std::string& stored) {
    std::int32_t others = 1;
    GetValueInt(db,
                "select count(*) from mailbatch b where b.id <> ? and b.mactpwd = ? "
                " and (coalesce(b.donetime, 0) = 0 or exists (select 1 from mailmess m "
                " where m.batchid = b.id and m.folderid in (?, ?)))",
                others, {batchId, stored, std::int64_t{FolderOutboxQueue}, std::int64_t{FolderInboxQueue}});
    return others != 0;
}

// Removes the keyring's secret the batch's stored text refers to, unless another waiting batch refers
// to it too. Nothing for a cipher text: it lives and goes with its row.
void ForgetSecret(const TStoreContext& app, TDbConnection& db, std::int64_t batchId,
                  const std::string& stored) {
    if (!IsKeyringReference(stored) || ReferredElsewhere(db, batchId, stored))
        return;
    TSecretKeeper* keeper = app.Secrets();
    const std::string account = ReferencedAccount(stored);
    if (!keeper || !keeper->Remove(account, SecretPassword))
        Trace("the keyring's password of " + account + " could not be removed");
}

} // namespace

bool PasswordsInKeyring(TDbConnection& db) {
    std::int32_t value = 0;
    return GetSettingInt(db, CfgPasswordsInKeyring, value) && value == 1;
}

bool SetPasswordsInKeyring(TDbConnection& db, bool inKeyring) {
    return SetSettingInt(db, CfgPasswordsInKeyring, inKeyring ? 1 : 0);
}

bool IsKeyringReference(std::string_view stored) {
    return stored.size() > ReferencePrefix.size() &&
           stored.substr(0, ReferencePrefix.size()) == ReferencePrefix;
}

std::string KeepBatchPassword(const TStoreContext& app, const std::string& login, const std::string& password,
                              std::string& notice) {
    if (password.empty())
        return {};
    const std::string account = SecretAccount(login);
    TDbConnection* db = app.Connection();
    if (db && !account.empty() && PasswordsInKeyring(*db)) {
        TSecretKeeper* keeper = app.Secrets();
        std::string why = "The desktop keyring (Secret Service) is not available to this program";
        if (keeper && keeper->Keep(account, SecretPassword, password, why))
            return std::string(ReferencePrefix) + account;
        notice =
            why + ". The password of " + account +
            " is kept in the store under the program's cipher instead, as when the keyring is not chosen.";
    }
    return EncryptPassword(password, app);
}

std::string RecallBatchPassword(const TStoreContext& app, const std::string& stored, std::string& problem) {
    if (!IsKeyringReference(stored))
        return DecryptPassword(stored, app);
    const std::string account = ReferencedAccount(stored);
    std::string why;
    if (TSecretKeeper* keeper = app.Secrets())
        if (auto found = keeper->Find(account, SecretPassword, why))
            return *found;
    problem = "The password of " + account + " is kept in the desktop keyring, but " +
              (why.empty() ? std::string("the keyring holds it no more") : why) +
              ". Its batches cannot log in until a batch of " + account +
              " is queued with the password again (new, or a server batch queued anew) while the keyring "
              "is chosen, which keeps it there again for all of them.";
    return {};
}

void DropBatchPassword(const TStoreContext& app, TDbConnection& db, std::int64_t batchId) {
    std::string stored;
    if (GetValueText(db, "select mactpwd from mailbatch where id = ?", stored, {batchId}))
        ForgetSecret(app, db, batchId, stored);
}

} // namespace vr
