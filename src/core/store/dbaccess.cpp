/*
 * Runs SQL on one SQLite file and turns the rows into plain values, or a failure into TDbError. A
 * query or change on TDbConnection takes the recursive lock, reopens the file if it was closed,
 * and builds a TDbStatement that binds, steps, and then gives its prepared statement back or
 * finalises it. Results are copied out before the lock is released, so they stay valid whatever
 * runs next. TDbTransaction keeps the same lock from begin to commit or rollback, and nested ones
 * become savepoints. The lookups and settings are built on these calls and report failure as
 * false.
 */
#include "store/dbaccess.h"

#include <atomic>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sqlite3.h>

#include "base/trace.h"
#include "base/vr_const.h"

namespace vr {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// SQLite's trace callback: `ctx` is the address of the connection's onStatement_, and `stmt` is
// the statement about to run.
int OnTracedStatement(unsigned, void* ctx, void* stmt, void*) {
    // The expanded text is allocated by SQLite and must go back through sqlite3_free; it is null
    // when there is no memory for it, and the statement is then not reported.
    if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
        (*static_cast<std::function<void(const std::string&)>*>(ctx))(sql);
        sqlite3_free(sql);
    }
    return 0;
}

} // namespace

namespace {

// SQLite's text for the last error of `db`; for a failure of the file system also the system's reason,
// so that a full disk reads as one ("disk I/O error" alone does not say why).
std::string ErrorText(sqlite3* db) {
    // The message is copied at once, because the next call on the same handle may replace it.
    std::string text = sqlite3_errmsg(db);
    const int code = sqlite3_errcode(db);
    const int system = sqlite3_system_errno(db);
    if (system != 0 && (code == SQLITE_IOERR || code == SQLITE_FULL || code == SQLITE_CANTOPEN))
        text += std::string(" (") + std::strerror(system) + ")";
    return text;
}

} // namespace

// Holds one prepared statement for the length of an operation; a parameterised one goes back to the
// connection's cache afterwards, any other is finalised.
class TDbStatement {
public:
    // `sql` is kept by reference, so the caller's string must outlive this object: the destructor
    // uses it again as the cache key. When preparing fails the constructor throws and the
    // destructor does not run; SQLite has left stmt_ null by then, so nothing leaks.
    TDbStatement(TDbConnection& conn, const std::string& sql, bool reuse)
        : conn_(conn), sql_(sql), reuse_(reuse) {
        if (reuse_)
            stmt_ = conn_.TakeStatement(sql_);
        if (!stmt_ &&
            sqlite3_prepare_v3(conn_.db_, sql.c_str(), static_cast<int>(sql.size()),
                               reuse_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr) != SQLITE_OK)
            throw TDbError(ErrorText(conn_.db_));
    }
    ~TDbStatement() {
        if (reuse_ && stmt_) {
            // Reset comes first: it ends the run and lets go of the statement's hold on the
            // database. Clearing the bindings then drops the pointers into the caller's strings,
            // which may be gone before the statement is taken again.
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
            conn_.ReturnStatement(sql_, stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    TDbStatement(const TDbStatement&) = delete;
    TDbStatement& operator=(const TDbStatement&) = delete;

    // `index` counts from 1, as SQLite does. An index beyond the statement's parameters is refused
    // and raises TDbError.
    void Bind(int index, const TDbValue& v) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(v))
            rc = sqlite3_bind_null(stmt_, index);
        else if (auto* i = std::get_if<std::int64_t>(&v))
            rc = sqlite3_bind_int64(stmt_, index, *i);
        else if (auto* d = std::get_if<double>(&v))
            rc = sqlite3_bind_double(stmt_, index, *d);
        else {
            const auto& s = std::get<std::string>(v);
            // Not copied: the values outlive the statement's use, which ends with its bindings cleared.
            rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
        }
        if (rc != SQLITE_OK)
            throw TDbError(ErrorText(sqlite3_db_handle(stmt_)));
    }
    // params[0] goes to parameter 1, params[1] to parameter 2, and so on. Too many values raise an
    // error; parameters without a value read as NULL.
    void BindAll(const TDbParams& params) {
        for (size_t i = 0; i < params.size(); ++i)
            Bind(static_cast<int>(i + 1), params[i]);
    }
    // True while a row is available.
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // The text is taken here, before unwinding resets the statement.
        throw TDbError(ErrorText(sqlite3_db_handle(stmt_)));
    }
    // Reads one column of the current row, so Step() must have just returned true. The stored type
    // of this value decides, not the declared type of the column, so two rows may give different
    // variants for one column.
    TDbValue Column(int i) const {
        switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt_, i);
        case SQLITE_NULL:
            return nullptr;
        default: {
            // Text and blobs both end up here. The text must be fetched before its byte count,
            // since fetching may convert the value and change its length. Using the count keeps
            // embedded zero bytes, and a null pointer becomes an empty string.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
            return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
        }
        }
    }
    int ColumnCount() const { return sqlite3_column_count(stmt_); }
    std::string ColumnName(int i) const { return sqlite3_column_name(stmt_, i); }

private:
    TDbConnection& conn_;
    const std::string& sql_;
    bool reuse_;
    sqlite3_stmt* stmt_ = nullptr;
};

namespace {

constexpr size_t StatementCacheSize = 32;

// Column names come from our own code, but they are pasted into statements: allow only plain words.
void CheckIdentifier(const std::string& name) {
    bool ok = !name.empty();
    for (char c : name)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok)
        throw TDbError("bad column or table name: " + name);
}

// Only a query with parameters goes through the statement cache; one without is prepared and
// finalised here. The rows are collected whole, and an error part-way throws, so a caller does not
// see a partial result.
TDbResult RunSelect(TDbConnection& conn, const std::string& sql, const TDbParams& params) {
    TDbStatement st(conn, sql, !params.empty());
    st.BindAll(params);
    // The columns are read after the first step: a kept statement is prepared again inside the step when
    // the schema changed since, and only then are its columns those of the table as it is now.
    bool more = st.Step();
    TDbResult r;
    const int n = st.ColumnCount();
    for (int i = 0; i < n; ++i)
        r.columns.push_back(st.ColumnName(i));
    for (; more; more = st.Step()) {
        std::vector<TDbValue> row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            row.push_back(st.Column(i));
        r.rows.push_back(std::move(row));
    }
    return r;
}

// Value() returns a reference, so a missing row or column needs an object that outlives the call.
const TDbValue NullValue{nullptr};

} // namespace

// ---- values ----

std::optional<std::int64_t> ToInt64(const TDbValue& v) {
    if (auto* i = std::get_if<std::int64_t>(&v))
        return *i;
    if (auto* d = std::get_if<double>(&v)) {
        // The limit sits just under the largest 64-bit value, about 9.22e18, so llround cannot
        // overflow. Infinity and NaN are refused too. Halves round away from zero: 2.5 gives 3 and
        // -2.5 gives -3.
        if (!std::isfinite(*d) || std::fabs(*d) > 9.2e18)
            return std::nullopt;
        return static_cast<std::int64_t>(std::llround(*d));
    }
    if (auto* s = std::get_if<std::string>(&v)) {
        std::int64_t out = 0;
        const char* b = s->data();
        const char* e = b + s->size();
        // from_chars accepts no leading blanks, so spaces at both ends are cut first; tabs are
        // not.
        while (b < e && *b == ' ')
            ++b;
        while (e > b && e[-1] == ' ')
            --e;
        auto [p, ec] = std::from_chars(b, e, out);
        // The whole text must be used up: " 42 " gives 42, but "42x" stops before the end and
        // gives nothing. Empty text, a leading plus sign and numbers beyond 64 bits give nothing
        // either.
        if (ec != std::errc() || p != e || b == e)
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Goes through ToInt64 and then checks the range, so 2147483648 gives nothing instead of wrapping
// to a negative number.
std::optional<std::int32_t> ToInt32(const TDbValue& v) {
    auto i = ToInt64(v);
    if (!i || *i < INT32_MIN || *i > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(*i);
}

// NULL becomes empty text, so a caller who must tell the two apart has to use IsNull.
std::string ToText(const TDbValue& v) {
    if (auto* s = std::get_if<std::string>(&v))
        return *s;
    if (auto* i = std::get_if<std::int64_t>(&v))
        return std::to_string(*i);
    if (auto* d = std::get_if<double>(&v)) {
        char buf[64];
        // Fifteen significant digits hide the binary tail of a double: 0.1 + 0.2 is written as
        // 0.3.
        std::snprintf(buf, sizeof buf, "%.15g", *d);
        return buf;
    }
    return {};
}

// Numbers, integers included, are taken directly as a TDateTime; only text is parsed.
std::optional<TDateTime> ToDateTime(const TDbValue& v) {
    if (auto* d = std::get_if<double>(&v))
        return *d;
    if (auto* i = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*i);
    if (auto* s = std::get_if<std::string>(&v)) {
        TDateParts p{};
        p.hour = p.minute = p.second = p.msec = 0;
        const int n = std::sscanf(s->c_str(), "%d-%d-%d %d:%d:%d.%d", &p.year, &p.month, &p.day, &p.hour,
                                  &p.minute, &p.second, &p.msec);
        // Three fields are enough: "2024-05-06" matches year, month and day, and the time parts
        // stay 0, which means midnight. Text that breaks off earlier or has a month or day out of
        // range gives nothing.
        if (n < 3 || p.month < 1 || p.month > 12 || p.day < 1 || p.day > 31)
            return std::nullopt;
        return EncodeDateTime(p);
    }
    return std::nullopt;
}

// Setting a column twice replaces the value and keeps its place, so a name occurs once in the
// statement built from the row. The returned reference lets calls be chained.
TDbRow& TDbRow::Set(const std::string& column, TDbValue value) {
    for (auto& [name, v] : values_)
        if (name == column) {
            v = std::move(value);
            return *this;
        }
    if (values_.empty())
        values_.reserve(32); // a whole row of any table without growing
    values_.emplace_back(column, std::move(value));
    return *this;
}

// Names are compared exactly, with case. When a query returns the same name twice, the first
// column is found.
int TDbResult::ColumnIndex(const std::string& name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name)
            return static_cast<int>(i);
    return -1;
}

// An unknown column or a row past the end reads as NULL instead of failing, so a misspelt name
// shows up as the fallback in the As* readers. The reference is valid as long as the result is not
// changed or destroyed.
const TDbValue& TDbResult::Value(size_t row, const std::string& column) const {
    const int i = ColumnIndex(column);
    if (i < 0 || row >= rows.size())
        return NullValue;
    return rows[row][static_cast<size_t>(i)];
}

bool TDbResult::IsNull(size_t row, const std::string& column) const {
    return std::holds_alternative<std::nullptr_t>(Value(row, column));
}
std::int64_t TDbResult::AsInt64(size_t row, const std::string& column, std::int64_t fallback) const {
    return ToInt64(Value(row, column)).value_or(fallback);
}
// The fallback stands in for NULL, for text that is no number and for values outside 32 bits
// alike.
std::int32_t TDbResult::AsInt(size_t row, const std::string& column, std::int32_t fallback) const {
    return ToInt32(Value(row, column)).value_or(fallback);
}
std::string TDbResult::AsText(size_t row, const std::string& column) const {
    return ToText(Value(row, column));
}
TDateTime TDbResult::AsDateTime(size_t row, const std::string& column) const {
    return ToDateTime(Value(row, column)).value_or(0.0);
}

// ---- connection ----

TDbConnection::TDbConnection(const std::string& path) : path_(path) {
    OpenFile();
}

TDbConnection::~TDbConnection() {
    Close();
}

// db_ is set last, so a failed open leaves the connection closed and a later operation tries
// again. The settings made here belong to the handle and are therefore repeated at each reopening.
void TDbConnection::OpenFile() {
    sqlite3* db = nullptr;
    // Our own lock is held around every use of the handle, so SQLite's per-call mutex would only cost
    // time (it is taken again for every column read).
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails; it carries the detailed
        // message and still has to be closed. Without one, the text comes from the result code,
        // and closing null does nothing.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw TDbError("cannot open " + path_ + ": " + msg);
    }
    sqlite3_busy_timeout(db, StoreBusyTimeoutMs);
    // A mailbox of many thousand mails keeps its lists in memory with 16 MiB of page cache.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384;", nullptr,
                 nullptr, nullptr);
    // A trace set earlier has to be registered again, because it was tied to the handle that was
    // closed.
    if (onStatement_)
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnTracedStatement, &onStatement_);
    db_ = db;
}

// Turns the exception of OpenFile into false and keeps its text for LastError(). The lock is
// recursive, so operations that already hold it can call this first.
bool TDbConnection::EnsureConnected() {
    Lock lock(mutex_);
    if (db_)
        return true;
    try {
        OpenFile();
    } catch (const TDbError& e) {
        SetError(e.what());
    }
    return db_ != nullptr;
}

bool TDbConnection::IsOpen() {
    Lock lock(mutex_);
    return db_ != nullptr;
}

void TDbConnection::Close() {
    Lock lock(mutex_);
    DropStatements();
    // Kept statements were finalised just before. With close_v2 a statement still in use elsewhere
    // does not block closing: SQLite frees the connection when that last statement is finalised.
    if (db_)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

// The statement leaves the cache while in use, so a nested operation with the same text prepares
// its own instead of disturbing the running one. The search starts at the end, where the most
// recently returned statements are. Null means the caller must prepare it.
sqlite3_stmt* TDbConnection::TakeStatement(const std::string& sql) {
    Lock lock(mutex_);
    for (auto it = statements_.rbegin(); it != statements_.rend(); ++it)
        if (it->first == sql) {
            sqlite3_stmt* stmt = it->second;
            // A reverse iterator's base() points one element further on; stepping ahead first
            // gives the forward iterator of the element just found.
            statements_.erase(std::next(it).base());
            return stmt;
        }
    return nullptr;
}

void TDbConnection::ReturnStatement(const std::string& sql, sqlite3_stmt* stmt) {
    Lock lock(mutex_);
    // A statement of a connection that was closed meanwhile is not kept.
    if (!db_ || sqlite3_db_handle(stmt) != db_) {
        sqlite3_finalize(stmt);
        return;
    }
    // With 32 statements kept, the one returned longest ago makes room. A text in steady use moves
    // to the end at each return and so stays.
    if (statements_.size() >= StatementCacheSize) {
        sqlite3_finalize(statements_.front().second);
        statements_.erase(statements_.begin());
    }
    statements_.emplace_back(sql, stmt);
}

// The caller holds the lock, as Close() and Vacuum() do.
void TDbConnection::DropStatements() {
    for (auto& [sql, stmt] : statements_)
        sqlite3_finalize(stmt);
    statements_.clear();
}

void TDbConnection::SetError(const std::string& text) {
    lastError_ = text;
    Trace("store: " + text);
}

std::string TDbConnection::LastError() {
    Lock lock(mutex_);
    return lastError_;
}

// An empty optional means failure, with the reason in LastError(); a query that merely finds
// nothing gives a result with no rows.
std::optional<TDbResult> TDbConnection::Select(const std::string& sql, const TDbParams& params) {
    Lock lock(mutex_);
    if (!EnsureConnected())
        return std::nullopt;
    try {
        return RunSelect(*this, sql, params);
    } catch (const TDbError& e) {
        SetError(e.what());
        return std::nullopt;
    }
}

TDbResult TDbConnection::SelectOrThrow(const std::string& sql, const TDbParams& params) {
    Lock lock(mutex_);
    if (!EnsureConnected())
        throw TDbError("store is not open");
    try {
        return RunSelect(*this, sql, params);
    } catch (const TDbError& e) {
        // The text is recorded before the exception goes on, so LastError() is right even if the
        // caller swallows it.
        SetError(e.what());
        throw;
    }
}

void TDbConnection::Execute(const std::string& sql, bool reuse,
                            const std::function<void(TDbStatement&)>& bind) {
    if (!EnsureConnected())
        throw TDbError("store is not open");
    try {
        TDbStatement st(*this, sql, reuse);
        bind(st);
        // One step may not finish a statement that yields rows, so it is stepped until done and
        // the rows are dropped.
        while (st.Step()) {
        }
    } catch (const TDbError& e) {
        SetError(e.what());
        throw;
    }
}

void TDbConnection::ExecuteDirect(const std::string& sql, const TDbParams& params) {
    Lock lock(mutex_);
    Execute(sql, !params.empty(), [&](TDbStatement& st) { st.BindAll(params); });
}

// Builds for example "insert into t (a, b) values (?, ?)", with names and marks in the order of
// row.Values(). A row without columns gives "insert into t default values". Names are checked
// before the lock is taken, so a bad one raises TDbError without touching the store.
std::int64_t TDbConnection::InsertRow(const std::string& table, const TDbRow& row) {
    CheckIdentifier(table);
    std::string sql = "insert into " + table;
    std::string marks;
    for (const auto& [name, v] : row.Values()) {
        CheckIdentifier(name);
        sql += marks.empty() ? " (" : ", ";
        sql += name;
        marks += marks.empty() ? "?" : ", ?";
    }
    sql += marks.empty() ? " default values" : ") values (" + marks + ")";
    // The row id is read under the same lock, so another thread's insert cannot slip in between.
    Lock lock(mutex_);
    // The values are bound where the row holds them: a mail's header text is not copied again.
    Execute(sql, !marks.empty(), [&](TDbStatement& st) {
        int index = 0;
        for (const auto& [name, v] : row.Values())
            st.Bind(++index, v);
    });
    return sqlite3_last_insert_rowid(db_);
}

// Unlike InsertRow, this copies the values into a parameter list; the id is written into the text
// as a number.
bool TDbConnection::EditRow(const std::string& table, std::int64_t id, const TDbRow& row) {
    CheckIdentifier(table);
    std::string sets;
    TDbParams params;
    for (const auto& [name, v] : row.Values()) {
        CheckIdentifier(name);
        sets += (sets.empty() ? "" : ", ") + name + " = ?";
        params.push_back(v);
    }
    Lock lock(mutex_);
    // With no columns to set there is no valid update, so the answer comes from looking for the
    // row instead.
    if (sets.empty()) {
        auto r = SelectOrThrow("select id from " + table + " where id = " + std::to_string(id));
        return !r.Empty();
    }
    ExecuteDirect("update " + table + " set " + sets + " where id = " + std::to_string(id), params);
    // SQLite counts the rows the update matched, even if the new values equal the old ones. The
    // lock is still held, so the count belongs to this update.
    return sqlite3_changes(db_) > 0;
}

std::int64_t TDbConnection::LastInsertRowId() {
    Lock lock(mutex_);
    return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

bool TDbConnection::InTransaction() {
    Lock lock(mutex_);
    // SQLite switches autocommit off from the begin until the commit or rollback.
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

void TDbConnection::SetStatementTrace(std::function<void(const std::string&)> onStatement) {
    Lock lock(mutex_);
    onStatement_ = std::move(onStatement);
    // SQLite stores the address of onStatement_, not a copy, which works because the connection
    // can be neither copied nor moved. An empty function passes a zero mask and no callback, and
    // that ends tracing.
    if (db_)
        sqlite3_trace_v2(db_, onStatement_ ? SQLITE_TRACE_STMT : 0,
                         onStatement_ ? OnTracedStatement : nullptr, &onStatement_);
}

std::int64_t TDbConnection::TotalChanges() {
    Lock lock(mutex_);
    return db_ ? sqlite3_total_changes64(db_) : 0;
}

bool TDbConnection::Vacuum() {
    Lock lock(mutex_);
    if (!EnsureConnected())
        return false;
    // Kept statements are let go before the file is rebuilt; later operations prepare them anew.
    // SQLite refuses VACUUM inside an open transaction, and the result is then false.
    DropStatements();
    char* err = nullptr;
    if (sqlite3_exec(db_, "VACUUM;", nullptr, nullptr, &err) != SQLITE_OK) {
        // The message is copied before it is freed.
        SetError(err ? err : "vacuum failed");
        sqlite3_free(err);
        return false;
    }
    return true;
}

// ---- statement builder ----

namespace {
// Batches with their progress over a queue folder and a done folder (1103 and 1113).
std::string BatchProgressSql(const std::string& head, int queue, int done) {
    const std::string q = std::to_string(queue);
    const std::string d = std::to_string(done);
    return head + q + " then 1 else 0 end) as queuemailcount, " + " sum(case t2.folderid when " + d +
           " then 1 else 0 end) as finishedmailcount, " + " sum(case t2.folderid when " + q +
           " then t2.attachsize else 0 end) as queuemasize, " + " sum(case t2.folderid when " + d +
           " then t2.attachsize else 0 end) as finishedmasize, " + " t1.attachsize as basize, " +
           " sum(t2.attachsize) as masize, " + " ' ' as progress, " + " t1.batchtime," + " t1.donetime, " +
           " t1.createtime " + " from mailbatch t1, mailmess t2 " + " where t1.id = t2.batchid " +
           " and t2.folderid in (" + q + " , " + d + ") " + " group by t1.id  ";
}
} // namespace

std::string GetSqlText(int number, std::int64_t argument) {
    switch (number) {
    case 1103:
        // substr counts from 1, so prelen+1 skips the first prelen characters of the subject: with
        // prelen 4, "AB: note" becomes "note".
        return BatchProgressSql(
            "select  t1.id as batchid,  t2.id as mailid,  t1.sendfrom,  t1.sendto,  "
            "substr(t2.subject, t2.prelen+1) as subject,  t2.body,  t1.mailcount as mailcount,  "
            "sum(case t2.folderid when ",
            FolderOutboxQueue, FolderSent);
    case 1113:
        return BatchProgressSql(
            "select  t1.id as batchid,  t1.batchguid,  t1.rbatchid,  t1.rbatchguid,  t1.sendfrom,  "
            "t1.sendto,  substr(t2.subject, t2.prelen+1) as subject,  t1.body,  "
            "t1.mailcount as mailcount,  sum(case t2.folderid when ",
            FolderInboxQueue, FolderDownloaded);
    // foldermailcount reads like "3/10": mails found in the folder, then the batch's mailcount.
    // basizem divides in whole numbers when attachsize is an integer, so 5500000 becomes "5M".
    case 1123:
        return "select  t1.id as batchid,  t1.sendfrom,  t1.sendto,  substr(t2.subject, t2.prelen+1) as "
               "subject,  "
               "t2.body,  t1.mailcount,  count(t2.id)||'/'||t1.mailcount as foldermailcount,  t1.attachsize "
               "as "
               "basize,  sum(t2.attachsize) as masize,  (t1.attachsize/1024/1024)||'M' as basizem,  "
               "t1.batchtime,  "
               "t1.donetime,  t1.createtime  from mailbatch t1, mailmess t2  where t1.id = t2.batchid  and "
               "t2.folderid = " +
               std::to_string(FolderTrash);
    case 1105:
        // Every store numbers its batches from 1: batches of two senders share ids, and only the id
        // together with the GUID tells them apart.
        return " select  folderid,  folderguid,  sendfrom ,  sendto ,  substr(subject,prelen+1) as subject,  "
               "messdate ,  sum(masize) as masize,  basize ,  ' ' as progress,  batchid,  batchguid,  "
               "packtype,  "
               "mailcount,  createtime   from listcache  where messtype=" +
               std::to_string(MessTypeOwn) + " and folderid=" + std::to_string(argument) +
               " group by batchid, batchguid order by messdate desc";
    case 1000:
        return " select * from mailbatch ";
    case 1001:
        return " select * from mailmess ";
    case 1002:
        return " select * from mailattach ";
    case 1003:
        return " select * from listcache ";
    case 1004:
        return " select  id,  folderid,  folderguid,  msgid ,  uid,  uidl ,  subject ,  sendfrom ,  messdate "
               ",  "
               "messsize,  sendto ,  messtype,  headers ,  batchid,  batchguid,  packtype,  mailcount,  "
               "mailseq,  "
               "mailguid,  createtime   from listcache ";
    case 1007:
        return " select * from foldercache ";
    // SettingSql appends its own where clause, so this text must stay free of one.
    case 1008:
        return " select * from vrconfig ";
    default:
        return {};
    }
}

// ---- one-value lookups ----

namespace {
// First row of a lookup, or nothing.
std::optional<std::vector<TDbValue>> FirstRow(TDbConnection& db, const std::string& sql,
                                              const TDbParams& params) {
    // The query is read in full although one row is used, so a lookup that can match many rows is
    // better given a limit.
    auto r = db.Select(sql, params);
    if (!r || r->Empty())
        return std::nullopt;
    auto row = std::move(r->rows.front());
    // The callers read columns 0 and 1 without checking; a one-column query gets a NULL as its
    // second value.
    if (row.size() < 2)
        row.resize(2, nullptr);
    return row;
}
} // namespace

bool GetValueText(TDbConnection& db, const std::string& sql, std::string& out, const TDbParams& params) {
    auto row = FirstRow(db, sql, params);
    if (!row)
        return false;
    out = ToText((*row)[0]);
    return true;
}

bool GetValueInt(TDbConnection& db, const std::string& sql, std::int32_t& out, const TDbParams& params) {
    auto row = FirstRow(db, sql, params);
    if (!row)
        return false;
    if (auto v = ToInt32((*row)[0]))
        out = *v;
    return true;
}

bool GetValueInt2(TDbConnection& db, const std::string& sql, std::int32_t& a, std::int32_t& b,
                  const TDbParams& params) {
    auto row = FirstRow(db, sql, params);
    if (!row)
        return false;
    // Here both outputs are overwritten once a row is found, with 0 for a value that does not
    // convert; the other integer lookups keep the old number.
    a = ToInt32((*row)[0]).value_or(0);
    b = ToInt32((*row)[1]).value_or(0);
    return true;
}

bool GetValueIntText(TDbConnection& db, const std::string& sql, std::int32_t& i, std::string& s,
                     const TDbParams& params) {
    auto row = FirstRow(db, sql, params);
    if (!row)
        return false;
    // The number keeps its old value when it does not convert, but the text is replaced in any
    // case, by empty text for NULL.
    if (auto v = ToInt32((*row)[0]))
        i = *v;
    s = ToText((*row)[1]);
    return true;
}

bool GetValueIntInt64(TDbConnection& db, const std::string& sql, std::int32_t& i, std::int64_t& j,
                      const TDbParams& params) {
    auto row = FirstRow(db, sql, params);
    if (!row)
        return false;
    if (auto v = ToInt32((*row)[0]))
        i = *v;
    if (auto v = ToInt64((*row)[1]))
        j = *v;
    return true;
}

// ---- settings ----

namespace {
std::string SettingSql(int number) {
    return GetSqlText(1008) + " where cfgid = " + std::to_string(number) + " order by createtime ";
}

// True means that a row exists, not that it held a usable value: a cfgint that is NULL or no
// 32-bit number leaves `value` as it was, so callers can preset a default. For text, NULL gives an
// empty string.
template <typename T> bool GetSetting(TDbConnection& db, int number, const char* column, T& value) {
    auto r = db.Select(SettingSql(number));
    if (!r || r->Empty())
        return false;
    if constexpr (std::is_same_v<T, std::string>) {
        value = r->AsText(0, column);
    } else {
        if (auto v = ToInt32(r->Value(0, column)))
            value = *v;
    }
    return true;
}

// `column` is pasted into the statement unchecked, so it must be a fixed name, as the two callers
// pass. If several rows share a number, only the one with the earliest createtime is updated, the
// same row GetSetting reads.
bool SetSetting(TDbConnection& db, int number, const char* column, TDbValue value) {
    try {
        // The oldest row is found and written as one unit.
        TDbTransaction transaction(db);
        auto r =
            db.SelectOrThrow(" select rowid as rid from vrconfig where cfgid = " + std::to_string(number) +
                             " order by createtime ");
        if (r.Empty()) {
            db.ExecuteDirect(std::string("insert into vrconfig (cfgid, ") + column +
                                 ", createtime) values (?, ?, ?)",
                             {std::int64_t{number}, value, Now()});
        } else {
            db.ExecuteDirect(std::string("update vrconfig set ") + column +
                                 " = ?, updatetime = ? where rowid = ?",
                             {value, Now(), r.AsInt64(0, "rid")});
        }
        transaction.Commit();
        return true;
    } catch (const TDbError&) {
        // The transaction object is destroyed before this handler runs, so the rollback has
        // already been tried.
        return false;
    }
}
} // namespace

bool CreateStoreFile(const std::string& path, const std::string& schemaSql, std::string& error) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        error = path + " exists already";
        return false;
    }
    const std::string part = path + ".new";
    // Clears a leftover of an interrupted run; otherwise the schema would run against a half-made
    // file.
    std::filesystem::remove(part, ec);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(part.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* message = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, schemaSql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK)
        error = "cannot make " + path + ": " +
                (message ? message
                 : db    ? sqlite3_errmsg(db)
                         : sqlite3_errstr(rc));
    sqlite3_free(message);
    // Closing comes before the rename so that SQLite has finished with the file and holds no
    // handle on it. A failed close counts as a failure, and the part file is then removed below.
    if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK) {
        rc = SQLITE_ERROR;
        error = "cannot make " + path;
    }
    if (rc == SQLITE_OK)
        std::filesystem::rename(part, path, ec);
    if (rc != SQLITE_OK || ec) {
        if (ec)
            error = "cannot make " + path + ": " + ec.message();
        std::filesystem::remove(part, ec);
        return false;
    }
    return true;
}

bool GetSettingInt(TDbConnection& db, int number, std::int32_t& value) {
    return GetSetting(db, number, "cfgint", value);
}
bool SetSettingInt(TDbConnection& db, int number, std::int32_t value) {
    return SetSetting(db, number, "cfgint", std::int64_t{value});
}
bool GetSettingText(TDbConnection& db, int number, std::string& value) {
    return GetSetting(db, number, "cfgstr", value);
}
bool SetSettingText(TDbConnection& db, int number, const std::string& value) {
    return SetSetting(db, number, "cfgstr", value);
}

// The lock is taken first, so an open transaction seen here belongs to this same thread. If a
// later step throws, the destructor does not run, but lock_ is still released as a finished
// member.
TDbTransaction::TDbTransaction(TDbConnection& db, TDbTransactionKind kind) : db_(db), lock_(db.mutex_) {
    if (!db_.EnsureConnected())
        throw TDbError("the store is not open");
    // SQLite does not nest BEGIN, so an inner transaction is a savepoint, and `kind` has no effect
    // on it. The counter gives each one its own name, such as sp1 and sp2, so a rollback cannot
    // hit an outer savepoint of the same name.
    if (sqlite3_get_autocommit(db_.db_) == 0) {
        static std::atomic<std::int64_t> next{0};
        savepoint_ = "sp" + std::to_string(++next);
        db_.ExecuteDirect("savepoint " + savepoint_);
    } else {
        db_.ExecuteDirect(kind == TDbTransactionKind::Write ? "begin immediate" : "begin");
    }
    open_ = true;
}

TDbTransaction::~TDbTransaction() {
    if (!open_)
        return;
    // A failed rollback leaves nothing to do but report it; destructors never throw.
    try {
        if (savepoint_.empty())
            db_.ExecuteDirect("rollback");
        else {
            // Rolling back to a savepoint undoes its changes but leaves it open, so it must also
            // be released. The outer transaction goes on with its own earlier changes.
            db_.ExecuteDirect("rollback to " + savepoint_);
            db_.ExecuteDirect("release " + savepoint_);
        }
    } catch (const TDbError& e) {
        Trace(std::string("rollback failed: ") + e.what());
    }
}

void TDbTransaction::Commit() {
    if (!open_)
        return;
    // Releasing a savepoint hands its changes to the enclosing transaction; they are lost if that
    // one rolls back. When the statement throws, open_ stays true, so the destructor still rolls
    // back. A second call after success does nothing.
    db_.ExecuteDirect(savepoint_.empty() ? "commit" : "release " + savepoint_);
    open_ = false;
}

} // namespace vr
