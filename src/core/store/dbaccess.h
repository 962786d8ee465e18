#pragma once
// Access to the one store connection. Every operation takes the connection's lock for its whole
// length (open, step, read, commit), so the user-interface thread and the workers never overlap on it.
// The lock, the SQLite handle and the kept statements stay inside; TDbTransaction is the one way to
// group several operations.
// Every text value goes in as a bound parameter; statements are built from fixed text and numbers.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/tdatetime.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vr {

using TDbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using TDbParams = std::vector<TDbValue>;

// Raised by row inserts and edits (the callers decide); lookups never raise.
class TDbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Column values by name for a row insert or edit.
class TDbRow {
public:
    TDbRow& Set(const std::string& column, TDbValue value);
    TDbRow& SetInt(const std::string& column, std::int64_t v) { return Set(column, v); }
    TDbRow& SetText(const std::string& column, std::string v) { return Set(column, std::move(v)); }
    TDbRow& SetDateTime(const std::string& column, TDateTime v) { return Set(column, v); }
    TDbRow& SetNull(const std::string& column) { return Set(column, nullptr); }
    const std::vector<std::pair<std::string, TDbValue>>& Values() const { return values_; }

private:
    std::vector<std::pair<std::string, TDbValue>> values_;
};

// The rows of a finished query, read whole while the lock was held.
class TDbResult {
public:
    std::vector<std::string> columns;
    std::vector<std::vector<TDbValue>> rows;

    bool Empty() const { return rows.empty(); }
    size_t Size() const { return rows.size(); }
    // -1 when there is no such column.
    int ColumnIndex(const std::string& name) const;
    const TDbValue& Value(size_t row, const std::string& column) const;
    bool IsNull(size_t row, const std::string& column) const;
    std::int64_t AsInt64(size_t row, const std::string& column, std::int64_t fallback = 0) const;
    std::int32_t AsInt(size_t row, const std::string& column, std::int32_t fallback = 0) const;
    std::string AsText(size_t row, const std::string& column) const;
    // REAL is taken as is; TEXT is read as "yyyy-mm-dd hh:nn:ss[.zzz]"; anything else gives 0.
    TDateTime AsDateTime(size_t row, const std::string& column) const;
};

// Value conversions shared by the result reader and the lookups. The To* functions return nothing
// when the value cannot be converted (NULL, text that is no number, out of range).
std::optional<std::int64_t> ToInt64(const TDbValue& v);
std::optional<std::int32_t> ToInt32(const TDbValue& v);
std::string ToText(const TDbValue& v);
std::optional<TDateTime> ToDateTime(const TDbValue& v);

// How long an operation waits for another program that holds the store file's write lock before it
// fails with "database is locked".
inline constexpr int StoreBusyTimeoutMs = 5000;

class TDbStatement;

class TDbConnection {
public:
    // Opens an existing store file; never creates one. Throws TDbError when it cannot be opened.
    explicit TDbConnection(const std::string& path);
    ~TDbConnection();
    TDbConnection(const TDbConnection&) = delete;
    TDbConnection& operator=(const TDbConnection&) = delete;

    const std::string& Path() const { return path_; }
    // Reopens the file if it was closed; returns whether it is open.
    bool EnsureConnected();
    bool IsOpen();
    void Close();

    // Runs a statement and returns all rows, or nothing on any database error.
    std::optional<TDbResult> Select(const std::string& sql, const TDbParams& params = {});
    // Same, but raises TDbError on a database error.
    TDbResult SelectOrThrow(const std::string& sql, const TDbParams& params = {});
    // Runs a statement without a result (set-based updates and deletes). Raises TDbError on failure.
    void ExecuteDirect(const std::string& sql, const TDbParams& params = {});
    // Inserts a row and returns its id. Raises TDbError on failure.
    std::int64_t InsertRow(const std::string& table, const TDbRow& row);
    // Edits the row with this id; false when there is no such row. Raises TDbError on failure.
    bool EditRow(const std::string& table, std::int64_t id, const TDbRow& row);
    std::int64_t LastInsertRowId();
    // Compacts the file; the store stays open and writable.
    bool Vacuum();
    // Number of rows changed since the connection was opened.
    std::int64_t TotalChanges();
    // The last error text seen by an operation on this connection.
    std::string LastError();
    // True while a TDbTransaction of this connection is open.
    bool InTransaction();
    // Hands every statement the connection runs, with its values written in, to `onStatement`; an
    // empty function ends it. For tests and benchmarks that record what reached the store.
    void SetStatementTrace(std::function<void(const std::string&)> onStatement);

private:
    friend class TDbStatement;
    friend class TDbTransaction;

    // Prepared statements of parameterised texts are kept for reuse (the same insert runs once per mail);
    // texts with their values written in are prepared each time.
    sqlite3_stmt* TakeStatement(const std::string& sql);
    void ReturnStatement(const std::string& sql, sqlite3_stmt* stmt);

    void OpenFile();
    // Runs a statement whose values `bind` sets; the lock must be held.
    void Execute(const std::string& sql, bool reuse, const std::function<void(TDbStatement&)>& bind);
    void SetError(const std::string& text);
    void DropStatements();

    std::string path_;
    sqlite3* db_ = nullptr;
    std::vector<std::pair<std::string, sqlite3_stmt*>> statements_; // most recently returned last
    // Held around every operation; recursive so that an operation may call another one, and held by
    // an open TDbTransaction for its whole life.
    std::recursive_mutex mutex_;
    std::string lastError_;
    std::function<void(const std::string&)> onStatement_;
};

// Groups several statements into one unit. Outside a transaction each change is committed as it is
// made; inside one, nothing is visible to others until Commit(), and everything is rolled back when
// the object goes out of scope uncommitted (an exception, an early return). It holds the store lock
// for its whole life, so no other thread's operation lands in the middle. Made while another
// transaction of the same thread is open, it becomes a savepoint inside it.
//
// A write transaction takes the store file's write lock at once (BEGIN IMMEDIATE): another program
// on the same file (the CLI beside the desktop program) waits for it, up to the busy timeout, instead
// of failing half-way. A read transaction only fixes one view of the store for several reads.
enum class TDbTransactionKind { Write, Read };

class TDbTransaction {
public:
    // Raises TDbError when the transaction cannot begin (store closed, busy beyond the timeout).
    explicit TDbTransaction(TDbConnection& db, TDbTransactionKind kind = TDbTransactionKind::Write);
    ~TDbTransaction();
    TDbTransaction(const TDbTransaction&) = delete;
    TDbTransaction& operator=(const TDbTransaction&) = delete;
    // Raises TDbError when the commit fails; the changes are rolled back then.
    void Commit();

private:
    TDbConnection& db_;
    std::unique_lock<std::recursive_mutex> lock_;
    std::string savepoint_; // empty for a top-level transaction
    bool open_ = false;
};

// Fixed statement texts by number; an unknown number gives empty text. `argument` is used by the
// statements that take one (1105: a cached folder id).
std::string GetSqlText(int number, std::int64_t argument = 0);

// One-value lookups: false when the connection is not open, the statement fails or no row comes
// back; the outputs are left unchanged then.
bool GetValueText(TDbConnection& db, const std::string& sql, std::string& out, const TDbParams& params = {});
// NULL or a value that is not a 32-bit integer leaves `out` unchanged; the result is still true.
bool GetValueInt(TDbConnection& db, const std::string& sql, std::int32_t& out, const TDbParams& params = {});
// NULL reads as 0.
bool GetValueInt2(TDbConnection& db, const std::string& sql, std::int32_t& a, std::int32_t& b,
                  const TDbParams& params = {});
bool GetValueIntText(TDbConnection& db, const std::string& sql, std::int32_t& i, std::string& s,
                     const TDbParams& params = {});
bool GetValueIntInt64(TDbConnection& db, const std::string& sql, std::int32_t& i, std::int64_t& j,
                      const TDbParams& params = {});

// Makes a new store file at `path` from the statements of `schemaSql`: written under a temporary name
// and renamed when whole, so a failure never leaves half a store. An existing file is never replaced.
// False with `error` set on failure.
bool CreateStoreFile(const std::string& path, const std::string& schemaSql, std::string& error);

// Settings by number: the row with the earliest createtime is the one read and edited.
bool GetSettingInt(TDbConnection& db, int number, std::int32_t& value);
bool SetSettingInt(TDbConnection& db, int number, std::int32_t value);
bool GetSettingText(TDbConnection& db, int number, std::string& value);
bool SetSettingText(TDbConnection& db, int number, const std::string& value);

} // namespace vr
