#pragma once
// Where the account password of a queued batch is kept. By the user's choice (setting 1101) it goes
// to the desktop keyring, one secret per login, and the batch row's mactpwd holds only a reference to
// it; otherwise, or when no keyring answers, the row holds it under the program's cipher as it always
// did. Rows of earlier versions hold cipher texts and keep working. Once a batch's last mail is sent or
// fetched its password is no longer needed: the row's text is blanked and the keyring's secret removed,
// unless another batch still waiting refers to it (ReleaseDoneBatchPassword in store/mailcore.h).
#include <cstdint>
#include <string>
#include <string_view>

namespace vr {

class TDbConnection;
class TStoreContext;

// Whether new batches keep their passwords in the desktop keyring. Unset reads as no.
bool PasswordsInKeyring(TDbConnection& db);
bool SetPasswordsInKeyring(TDbConnection& db, bool inKeyring);

// A stored text that refers to the keyring's secret. It starts with a letter outside the hexadecimal
// digits, so it is never taken for a cipher text, and names the login whose secret it is.
bool IsKeyringReference(std::string_view stored);

// The text to write into a batch row's mactpwd for `password`: a keyring reference when the user chose
// the keyring and it took the secret, else the cipher text; '' for an empty password. When the keyring
// was chosen but refused, `notice` says so in words for the user (the password itself never appears).
// Call it inside the write transaction that writes the row: a release in another process then either
// sees the row or has finished with the keyring before the secret is kept again.
std::string KeepBatchPassword(const TStoreContext& app, const std::string& login, const std::string& password,
                              std::string& notice);

// The plain password from a row's mactpwd: a keyring reference is looked up, anything else is
// deciphered. '' with `problem` in words when the keyring does not hold it or cannot be asked.
std::string RecallBatchPassword(const TStoreContext& app, const std::string& stored, std::string& problem);

// The keyring's secret the batch row refers to goes, unless another waiting batch refers to it; call
// inside the write transaction that then blanks the row's text (ReleaseDoneBatchPassword in
// store/mailcore.h, once the batch is done) or deletes the row (a purge). A cipher text needs nothing:
// it goes with its row.
void DropBatchPassword(const TStoreContext& app, TDbConnection& db, std::int64_t batchId);

} // namespace vr
