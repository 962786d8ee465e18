#include "app/vrapp.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "base/vr_const.h"
#include "mail/charsets.h"
#include "store/dbaccess.h"
#include "store/foldermoves.h"
#include "store/mailcore.h"
#include "store/mailsettings.h"

namespace vr {

namespace fs = std::filesystem;

TVRAPP::TVRAPP() : dispatcher_(std::make_unique<TLoopDispatcher>()) {
    SetHeaderCharsetCandidates({CharsetId::UTF8});
}

TVRAPP::~TVRAPP() {
    CloseDatabase();
}

void TVRAPP::SetDispatcher(std::unique_ptr<TDispatcher> dispatcher) {
    if (dispatcher)
        dispatcher_ = std::move(dispatcher);
}

void TVRAPP::StopWorkers() {
    workers_.StopAll();
}

void TVRAPP::SetProgramPath(const std::string& path) {
    programPath_ = path;
}

fs::path TVRAPP::ProgramFolder() const {
    if (programPath_.empty())
        return fs::current_path();
    return fs::path(programPath_).parent_path();
}

namespace {
std::string WithSlash(const fs::path& p) {
    std::string s = p.string();
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}
const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}
} // namespace

fs::path TVRAPP::InstalledSchemaPath() const {
    return ProgramFolder().parent_path() / "share" / "vostrel" / "schema.sql";
}

fs::path TVRAPP::DataFolder() const {
    const fs::path program = ProgramFolder();
    std::error_code ec;
    if (fs::exists(program / "db" / "vostrel.db", ec) || !fs::is_regular_file(InstalledSchemaPath(), ec))
        return program;
    // A relative XDG_DATA_HOME is to be ignored.
    if (const char* xdg = Env("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return fs::path(xdg) / "vostrel";
    if (const char* home = Env("HOME"))
        return fs::path(home) / ".local" / "share" / "vostrel";
    return program;
}

std::string TVRAPP::DatabasePath() const {
    return (DataFolder() / "db" / "vostrel.db").string();
}
std::string TVRAPP::ArchiverPath() const {
    return (ProgramFolder() / "bin" / "7za").string();
}
std::string TVRAPP::OutboxFolder() const {
    return WithSlash(DataFolder() / "working" / "outbox");
}
std::string TVRAPP::InboxFolder() const {
    return WithSlash(DataFolder() / "working" / "inbox");
}
std::string TVRAPP::ExportFolder() const {
    return WithSlash(DataFolder() / "export");
}
std::string TVRAPP::ProductName() {
    return vr::ProductName;
}
int TVRAPP::MailboxCheckInterval() {
    return vr::MailboxCheckInterval;
}

namespace {
// The data folder of an installed program at its first start: the store from the schema and the
// working folders. Only the user may look inside: the store keeps the accounts of the batches.
bool MakeDataFolder(const fs::path& folder, const fs::path& schema, std::string& error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec)
        fs::permissions(folder, fs::perms::owner_all, ec);
    for (const char* sub : {"db", "working/outbox", "working/inbox", "export"})
        if (!ec)
            fs::create_directories(folder / sub, ec);
    if (ec) {
        error = "cannot make " + folder.string() + ": " + ec.message();
        return false;
    }
    std::ifstream in(schema, std::ios::binary);
    std::ostringstream sql;
    sql << in.rdbuf();
    if (!in) {
        error = "cannot read " + schema.string();
        return false;
    }
    return CreateStoreFile((folder / "db" / "vostrel.db").string(), sql.str(), error);
}
} // namespace

bool TVRAPP::OpenDatabase(std::string* error) {
    const std::string path = DatabasePath();
    std::error_code ec;
    if (const fs::path data = DataFolder(); data != ProgramFolder() && !fs::exists(path, ec)) {
        std::string why;
        if (!MakeDataFolder(data, InstalledSchemaPath(), why)) {
            if (error)
                *error = std::string(rs_data_file_missing) + LogSep + why;
            return false;
        }
    }
    if (!fs::is_regular_file(path, ec)) {
        if (error)
            *error = rs_data_file_missing;
        return false;
    }
    try {
        db_ = std::make_unique<TDbConnection>(path);
        AddLaterColumns(*db_);
        return true;
    } catch (const TDbError& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

void TVRAPP::SetConnection(std::unique_ptr<TDbConnection> db) {
    if (db_)
        StopWorkers();
    db_ = std::move(db);
}
void TVRAPP::CloseDatabase() {
    StopWorkers();
    db_.reset();
}

bool TVRAPP::Vacuum() {
    return db_ && db_->Vacuum();
}

TMailEndpoints TVRAPP::Endpoints() const {
    TMailEndpoints e = db_ ? LoadMailEndpoints(*db_) : TMailEndpoints{};
    ApplyEndpointEnvironment(e);
    return e;
}

std::string TVRAPP::CipherKey() const {
    if (auto v = Env("VOSTREL_CIPHER_KEY"))
        return v;
    std::string key;
    if (db_ && GetSettingText(*db_, CfgCipherKey, key) && !key.empty())
        return key;
    return DefaultCipherKey;
}

void TVRAPP::MoveBatchToFolder(std::int32_t batchId, int folder) {
    vr::MoveBatchToFolder(*this, batchId, folder);
}
void TVRAPP::RestoreBatch(std::int32_t batchId) {
    vr::RestoreBatch(*this, batchId);
}
void TVRAPP::PurgeBatch(std::int64_t batchId) {
    vr::PurgeBatch(*this, batchId);
}

void TVRAPP::ShowStatusText(const std::string& text) const {
    // The hook is read on the user-interface thread, where the window sets and clears it.
    if (dispatcher_->OnUiThread()) {
        if (onStatusText)
            onStatusText(text);
    } else {
        dispatcher_->Post([this, text] { ShowStatusText(text); });
    }
}

void TVRAPP::RefreshViews() const {
    if (dispatcher_->OnUiThread()) {
        if (onRefreshViews)
            onRefreshViews();
    } else {
        dispatcher_->Post([this] { RefreshViews(); });
    }
}

std::string ExecutablePath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

} // namespace vr
