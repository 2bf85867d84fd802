#pragma once
// A thin RAII layer over the SQLite (SQLCipher) C API: connections, prepared statements with bound
// parameters, typed column reads and transactions that roll back when their scope ends.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace kalvoro::db {

// A value bound to or read from a statement.
struct Null {
  bool operator==(const Null&) const = default;
};
using Blob = std::vector<std::uint8_t>;
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

class Connection;
class WriterTurn;

namespace detail {
// A statement kept prepared on its connection; `busy` while a Statement hands it out.
struct CachedEntry {
  sqlite3_stmt* st = nullptr;
  bool busy = false;
  bool orphan = false;  // its connection closed while it was out: finalize on return
};

// Whether a Transaction object stands open on a connection, and why SQLite ended it early. SQLite
// rolls the whole transaction back inside some failing statements (disk full, I/O errors, a trigger
// raising ROLLBACK); without this record the statements after it would run and commit one by one.
struct TxState {
  bool open = false;
  std::string lost_cause;  // set once the open transaction is found gone
  // The writer's turn an immediate transaction begun with begin_guarded holds until it ends.
  std::shared_ptr<WriterTurn> turn;
};
}  // namespace detail

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)),
        st_(std::exchange(o.st_, nullptr)),
        cached_(std::move(o.cached_)),
        tx_(std::move(o.tx_)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQLite.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, std::span<const std::uint8_t> v);
  Statement& bind(int index, const Value& v);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    if (v) return bind(index, *v);
    return bind(index, nullptr);
  }
  // Binds each argument in turn from index 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // true: a row is ready; false: done. Errors carry SQLite's message.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status run();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  std::int64_t int64(int i) const;
  double real(int i) const;
  std::string text(int i) const;
  std::optional<std::string> opt_text(int i) const;
  std::optional<std::int64_t> opt_int64(int i) const;
  std::optional<double> opt_real(int i) const;
  Blob blob(int i) const;
  Value value(int i) const;

  sqlite3_stmt* handle() const { return st_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* st, std::shared_ptr<detail::TxState> tx)
      : db_(db), st_(st), tx_(std::move(tx)) {}
  Statement(sqlite3* db, std::shared_ptr<detail::CachedEntry> entry, std::shared_ptr<detail::TxState> tx)
      : db_(db), st_(entry->st), cached_(std::move(entry)), tx_(std::move(tx)) {}
  void finish();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  std::shared_ptr<detail::CachedEntry> cached_;  // set for a statement borrowed from the cache
  std::shared_ptr<detail::TxState> tx_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)), tx_(std::exchange(o.tx_, fresh_tx())) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens with SQLITE_OPEN_URI added to `flags`. Nothing else is run on the new handle.
  static Result<Connection> open(const std::string& filename,
                                 int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);

  Result<Statement> prepare(std::string_view sql);
  // The same, but the prepared statement stays with the connection and is reused by the next call
  // with the same text; it is reset and unbound when the returned Statement goes. For statements a
  // hot path runs again and again. A text already in use is prepared afresh.
  Result<Statement> prepare_cached(std::string_view sql);
  // Runs one or more statements without parameters.
  Status exec(std::string_view sql);
  // Prepares, binds, and runs to the end.
  template <class... Args>
  Status execute(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    st->bind_all(args...);
    return st->run();
  }
  // First column of the first row, or nullopt when there is no row.
  template <class... Args>
  Result<std::optional<Value>> query_value(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    st->bind_all(args...);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Value>{};
    return std::optional<Value>{st->value(0)};
  }

  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  std::string last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  // Whether the main schema holds the table (or index). One found is remembered while the schema's
  // version stays the same, so the write path can ask on every row without reading the schema each time.
  Result<bool> has_table(std::string_view name) { return has_schema_object("table", name); }
  Result<bool> has_index(std::string_view name) { return has_schema_object("index", name); }
  // Set when SQLite ended this connection's open Transaction inside a failing statement; every
  // later statement and the commit then fail with this cause until the Transaction is finished.
  std::optional<std::string> lost_transaction_cause() const;
  // BEGIN / COMMIT / ROLLBACK with that record kept: what Transaction does, for code that cannot
  // hold a Transaction object across its work (the migration runner). commit_guarded() fails with
  // the lost cause, rolling back, when the transaction did not stand to the end. An immediate or
  // exclusive BEGIN first takes this process's writer's turn for the file, held until the end.
  Status begin_guarded(std::string_view begin_sql = "BEGIN IMMEDIATE");
  Status commit_guarded();
  void rollback_guarded();
  void close();
  // Closes now and reports a failure (statements still open, say); the handle is gone either way.
  Status close_checked();

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  friend class Transaction;
  void drop_cache();
  Result<bool> has_schema_object(std::string_view type, std::string_view name);
  static std::shared_ptr<detail::TxState> fresh_tx() { return std::make_shared<detail::TxState>(); }
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<detail::CachedEntry>> cache_;
  std::int64_t tables_found_version_ = -1;
  std::set<std::string, std::less<>> tables_found_;
  std::shared_ptr<detail::TxState> tx_ = fresh_tx();
};

// The turn to write to one database file. Writers of the same file take turns instead of polling
// the file lock until the busy timeout runs out: the threads of one process at the process's gate,
// and the processes in arrival order, each drawing a ticket from the file "<database>-writers" and
// waiting for the ticket before its own to be given back (a process that ends, even killed, gives
// its ticket back with it). A thread that already holds the turn takes it again at once. Empty for a
// file without a name (an in-memory database).
class WriterTurn {
 public:
  // How long a writer waits for its turn before giving up with kWriterTurnTimeout.
  static constexpr std::chrono::seconds kWait{60};
  // `queued`, when given, runs once this process's place among the file's writers is fixed (its
  // ticket drawn), before the wait for the writers ahead of it.
  static Result<WriterTurn> take(const std::filesystem::path& file, std::chrono::milliseconds wait = kWait,
                                 const std::function<void()>& queued = {});
  // The turn for the file behind `conn`'s main database.
  static Result<WriterTurn> take(Connection& conn);
  WriterTurn() = default;
  WriterTurn(WriterTurn&&) noexcept = default;
  WriterTurn& operator=(WriterTurn&& o) noexcept {
    if (this != &o) {
      release();
      gate_ = std::move(o.gate_);
    }
    return *this;
  }
  ~WriterTurn();
  void release();

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
};
inline constexpr std::string_view kWriterTurnTimeout =
    "The database is busy with another change that has not finished; nothing was saved. Try again.";

// BEGIN (IMMEDIATE by default) on construction through `begin`; rolls back when it leaves scope
// without commit().
class Transaction {
 public:
  enum class Kind { Deferred, Immediate, Exclusive };
  // Immediate and exclusive transactions first take the writer's turn for the file.
  static Result<Transaction> begin(Connection& conn, Kind kind = Kind::Immediate);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), turn_(std::move(o.turn_)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  void rollback();
  Connection& connection() { return *conn_; }

 private:
  explicit Transaction(Connection* c, WriterTurn turn) : conn_(c), turn_(std::move(turn)) {}
  Connection* conn_ = nullptr;
  WriterTurn turn_;
};

// Doubles every apostrophe and wraps the text in apostrophes: an SQL string literal.
std::string quote_literal(std::string_view text);
// Doubles every double quote and wraps the name in double quotes: an SQL identifier.
std::string quote_identifier(std::string_view name);

}  // namespace kalvoro::db
