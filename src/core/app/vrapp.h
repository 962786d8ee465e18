#pragma once
// The application context: the one object every part of the program reaches for paths, the store
// connection, the mail endpoints and the hooks the windows set. It owns the dispatcher that runs work
// on the user-interface thread and knows every running worker, so that a close stops and joins them
// all before the store goes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/demo.h"
#include "base/worker.h"
#include "mail/mailendpoints.h"
#include "signin/accountsignin.h"
#include "signin/desktopkeyring.h"
#include "store/storecontext.h"

namespace vr {

class TDbConnection;

class TVRAPP : public TStoreContext {
public:
    // Sets the process-wide header charset candidates, as every run of the program needs them. The
    // thread that makes the context is its user-interface thread: until a window program sets its own
    // dispatcher, a loop dispatcher of that thread serves (the CLI and the tests run it).
    TVRAPP();
    // Stops the workers, then closes the store.
    ~TVRAPP() override;
    TVRAPP(const TVRAPP&) = delete;
    TVRAPP& operator=(const TVRAPP&) = delete;

    // The full path of the running executable; the program folder is its folder.
    void SetProgramPath(const std::string& path);
    const std::string& ProgramPath() const { return programPath_; }
    std::filesystem::path ProgramFolder() const;

    // Where the store and the working folders live: the program folder when it holds db/vostrel.db
    // (the portable layout, always the one of ./run.sh); else, for an installed program (its schema in
    // ../share/vostrel beside the program's folder), the user's data folder under XDG rules
    // ($XDG_DATA_HOME/vostrel, or ~/.local/share/vostrel), where OpenDatabase makes the store at first.
    std::filesystem::path DataFolder() const;
    std::filesystem::path InstalledSchemaPath() const;

    std::string DatabasePath() const;
    std::string ArchiverPath() const override;
    std::string OutboxFolder() const override; // with a trailing separator
    std::string InboxFolder() const override;  // with a trailing separator
    std::string ExportFolder() const;          // with a trailing separator
    static std::string ProductName();
    static int MailboxCheckInterval();

    // Opens the store at DatabasePath(). False when the file is missing or cannot be opened; the file
    // is only ever made for an installed program, in the user's data folder. `error` gets the reason.
    bool OpenDatabase(std::string* error = nullptr);
    // For tests and tools: hand over a connection made elsewhere.
    void SetConnection(std::unique_ptr<TDbConnection> db);
    TDbConnection* Connection() const override { return db_.get(); }
    // Stops and joins every registered worker first, so no worker still uses the store it closes.
    void CloseDatabase();

    // The dispatcher of the user-interface thread, for the workers' synchronised calls.
    void SetDispatcher(std::unique_ptr<TDispatcher> dispatcher);
    TDispatcher& Dispatcher() const { return *dispatcher_; }
    // The running workers. Their owners add them before starting them.
    TWorkerRegistry& Workers() { return workers_; }
    // Asks every registered worker to stop and waits for each: the path of closing the main window
    // and of Ctrl-C in the CLI.
    void StopWorkers();

    // Compacts the store; it stays open and writable afterwards.
    bool Vacuum();

    // Mail endpoints: the Gmail defaults, then the settings 1010-1015, then the environment
    // (VOSTREL_SMTP_HOST, VOSTREL_SMTP_PORT, VOSTREL_IMAP_HOST, VOSTREL_IMAP_PORT, VOSTREL_MAIL_DOMAIN,
    // VOSTREL_CA_FILE).
    TMailEndpoints Endpoints() const override;
    // The key text of the stored-password cipher: VOSTREL_CIPHER_KEY, else setting 1016, else the
    // built-in default.
    std::string CipherKey() const override;
    // The accounts' OAuth 2.0 access tokens, their refresh tokens in the desktop keyring.
    TAccessTokens* AccessTokens() const override { return tokens_.get(); }
    TSecretKeeper& Keyring() const { return *keyring_; }
    TSecretKeeper* Secrets() const override { return keyring_.get(); }

    // The demo's accounts when the program runs as the demo (app/demo.h); the windows offer them.
    const std::optional<TDemoAccount>& Demo() const { return demo_; }
    void SetDemo(TDemoAccount account) { demo_ = std::move(account); }

    // Folder moves of whole batches (store/foldermoves.h): each one transaction, each ending by asking
    // the views to reload. Store errors raise TDbError to the caller.
    void MoveBatchToFolder(std::int32_t batchId, int folder);
    void RestoreBatch(std::int32_t batchId);
    void PurgeBatch(std::int64_t batchId);

    // Hooks the main window sets; they always run on the user-interface thread. Called from another
    // thread, ShowStatusText and RefreshViews hand the hook to that thread and return at once, so a
    // worker never waits for the windows (and never while it holds the store).
    std::function<void(const std::string&)> onStatusText;
    std::function<void()> onRefreshViews;
    void ShowStatusText(const std::string& text) const override;
    void RefreshViews() const override;

private:
    std::string programPath_;
    std::unique_ptr<TDispatcher> dispatcher_;
    std::unique_ptr<TDbConnection> db_;
    std::optional<TDemoAccount> demo_;
    std::unique_ptr<TSecretKeeper> keyring_ = std::make_unique<TDesktopKeyring>();
    std::unique_ptr<TAccessTokens> tokens_ = std::make_unique<TAccessTokens>(*keyring_);
    // Declared last, so destroyed first: it joins the workers while the store and the dispatcher
    // still exist.
    TWorkerRegistry workers_;
};

// The program's path as the system knows it (/proc/self/exe), empty when it cannot be read.
std::string ExecutablePath();

} // namespace vr
