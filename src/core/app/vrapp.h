#pragma once
// The application context: the one object every part of the program reaches for paths, the store
// connection, the mail endpoints and the hooks the windows set.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "mail/mailendpoints.h"
#include "store/storecontext.h"

namespace vr {

class TDbConnection;

class TVRAPP : public TStoreContext {
public:
    // Sets the process-wide header charset candidates, as every run of the program needs them.
    TVRAPP();
    ~TVRAPP() override;
    TVRAPP(const TVRAPP&) = delete;
    TVRAPP& operator=(const TVRAPP&) = delete;

    // The full path of the running executable; the program folder is its folder.
    void SetProgramPath(const std::string& path);
    const std::string& ProgramPath() const { return programPath_; }
    std::filesystem::path ProgramFolder() const;

    std::string DatabasePath() const;
    std::string ArchiverPath() const override;
    std::string OutboxFolder() const override; // with a trailing separator
    std::string InboxFolder() const override;  // with a trailing separator
    std::string ExportFolder() const;          // with a trailing separator
    static std::string ProductName();
    static int MailboxCheckInterval();

    // Opens the store at DatabasePath(). False when the file is missing or cannot be opened; the file
    // is never created. `error` gets the reason.
    bool OpenDatabase(std::string* error = nullptr);
    // For tests and tools: hand over a connection made elsewhere.
    void SetConnection(std::unique_ptr<TDbConnection> db);
    TDbConnection* Connection() const override { return db_.get(); }
    void CloseDatabase();

    // Compacts the store; it stays open and writable afterwards.
    bool Vacuum();

    // Mail endpoints: the Gmail defaults, then the settings 1010-1015, then the environment
    // (VOSTREL_SMTP_HOST, VOSTREL_SMTP_PORT, VOSTREL_IMAP_HOST, VOSTREL_IMAP_PORT, VOSTREL_MAIL_DOMAIN,
    // VOSTREL_CA_FILE).
    TMailEndpoints Endpoints() const override;
    // The key text of the stored-password cipher: VOSTREL_CIPHER_KEY, else setting 1016, else the
    // built-in default.
    std::string CipherKey() const override;

    // Folder moves of whole batches (store/foldermoves.cpp); each ends by asking the views to reload.
    // Store errors raise TDbError to the caller, and the remaining steps are not run.
    // Moves every mail of the batch that is not in `folder` there, remembering where it was.
    void MoveBatchToFolder(std::int32_t batchId, int folder);
    // Puts the batch's trashed mails back where they were before.
    void RestoreBatch(std::int32_t batchId);
    // Deletes the batch's trashed mails and their attachment rows; when nothing of the batch is left,
    // also its row and its working folders.
    void PurgeBatch(std::int64_t batchId);

    // Hooks the main window sets.
    std::function<void(const std::string&)> onStatusText;
    std::function<void()> onRefreshViews;
    void ShowStatusText(const std::string& text) const override;
    void RefreshViews() const override;

private:
    std::string programPath_;
    std::unique_ptr<TDbConnection> db_;
};

// The program's path as the system knows it (/proc/self/exe), empty when it cannot be read.
std::string ExecutablePath();

} // namespace vr
