#include "store/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <thread>

#include "core/text_fold.hpp"
#include <filesystem>
#include <unordered_map>
#include <mutex>

namespace kalvoro::db {

namespace {

// The engine's failure on `db`, with the kind its extended result code tells.
Error engine_error(sqlite3* db, std::string text) {
  ErrorKind kind = ErrorKind::Failed;
  switch (db ? sqlite3_extended_errcode(db) : SQLITE_ERROR) {
    case SQLITE_BUSY:
    case SQLITE_BUSY_SNAPSHOT:
    case SQLITE_BUSY_RECOVERY:
    case SQLITE_LOCKED:
    case SQLITE_LOCKED_SHAREDCACHE: kind = ErrorKind::Busy; break;
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: kind = ErrorKind::Unique; break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: kind = ErrorKind::Corrupt; break;
    case SQLITE_FULL: kind = ErrorKind::Io; break;
    default: {
      const int primary = sqlite3_extended_errcode(db) & 0xff;
      if (primary == SQLITE_CONSTRAINT) kind = ErrorKind::Constraint;
      else if (primary == SQLITE_IOERR) kind = ErrorKind::Io;
      else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) kind = ErrorKind::Busy;
    }
  }
  return Error(std::move(text), kind);
}

}  // namespace

namespace {

// Notes a transaction that SQLite ended inside the statement that just failed.
void note_lost_transaction(sqlite3* db, detail::TxState* tx, const std::string& cause) {
  if (tx && tx->open && tx->lost_cause.empty() && sqlite3_get_autocommit(db)) tx->lost_cause = cause;
}

// The refusal for a statement that would otherwise run outside the transaction its caller opened.
std::optional<std::string> refused_outside_transaction(sqlite3* db, detail::TxState* tx) {
  if (!tx || !tx->open) return std::nullopt;
  if (tx->lost_cause.empty() && sqlite3_get_autocommit(db)) tx->lost_cause = "the transaction was rolled back";
  if (tx->lost_cause.empty()) return std::nullopt;
  return tx->lost_cause;
}

}  // namespace

void Statement::finish() {
  if (!st_) return;
  if (cached_) {
    if (cached_->orphan) {
      sqlite3_finalize(st_);
    } else {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
      cached_->busy = false;
    }
    cached_.reset();
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    finish();
    db_ = std::exchange(o.db_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
    cached_ = std::move(o.cached_);
    tx_ = std::move(o.tx_);
  }
  return *this;
}

Statement::~Statement() { finish(); }

Statement& Statement::bind(int index, std::nullptr_t) {
  sqlite3_bind_null(st_, index);
  return *this;
}
Statement& Statement::bind(int index, std::int64_t v) {
  sqlite3_bind_int64(st_, index, v);
  return *this;
}
Statement& Statement::bind(int index, double v) {
  sqlite3_bind_double(st_, index, v);
  return *this;
}
Statement& Statement::bind(int index, std::string_view v) {
  sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Statement& Statement::bind(int index, std::span<const std::uint8_t> v) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t empty = 0;
  sqlite3_bind_blob64(st_, index, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind(int index, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          bind(index, nullptr);
        } else if constexpr (std::is_same_v<T, Blob>) {
          bind(index, std::span<const std::uint8_t>(x));
        } else {
          bind(index, x);
        }
      },
      v);
  return *this;
}

namespace {

// Steps `st`. A statement that writes on its own (no transaction open on the connection and no other
// statement reading on it) and finds the file busy is a writer outside this process's queue: it
// takes the writer's turn for the file, as BEGIN IMMEDIATE does, and is tried again with back-off
// until the writer's limit, so a busy file never fails a write that only had to wait.
int step_waiting_turn(sqlite3* db, sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  if ((rc & 0xFF) != SQLITE_BUSY || sqlite3_stmt_readonly(st) || !sqlite3_get_autocommit(db) ||
      sqlite3_txn_state(db, nullptr) != SQLITE_TXN_NONE)
    return rc;
  const char* name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return rc;
  auto turn = WriterTurn::take(std::filesystem::path(name));
  if (!turn) return rc;
  const auto deadline = std::chrono::steady_clock::now() + WriterTurn::kWait;
  thread_local std::minstd_rand jitter(std::random_device{}());
  std::chrono::microseconds pause{1000};
  for (;;) {
    sqlite3_reset(st);
    rc = sqlite3_step(st);
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() + pause > deadline) return rc;
    std::this_thread::sleep_for(pause + std::chrono::microseconds(jitter() % (pause.count() / 2 + 1)));
    pause = std::min(pause * 2, std::chrono::microseconds{50'000});
  }
}

}  // namespace

Result<bool> Statement::step() {
  if (auto refused = refused_outside_transaction(db_, tx_.get())) return fail(*refused);
  int rc = step_waiting_turn(db_, st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string msg = sqlite3_errmsg(db_);
  note_lost_transaction(db_, tx_.get(), msg);
  return fail(engine_error(db_, std::move(msg)));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return ok();
  }
}

void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Statement::column_count() const { return sqlite3_column_count(st_); }
std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}
bool Statement::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
std::int64_t Statement::int64(int i) const { return sqlite3_column_int64(st_, i); }
double Statement::real(int i) const { return sqlite3_column_double(st_, i); }
std::string Statement::text(int i) const {
  const unsigned char* p = sqlite3_column_text(st_, i);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}
std::optional<std::string> Statement::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}
std::optional<std::int64_t> Statement::opt_int64(int i) const {
  if (is_null(i)) return std::nullopt;
  return int64(i);
}
std::optional<double> Statement::opt_real(int i) const {
  if (is_null(i)) return std::nullopt;
  return real(i);
}
Blob Statement::blob(int i) const {
  const void* p = sqlite3_column_blob(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  if (!p || n <= 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Blob(b, b + n);
}
Value Statement::value(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER: return int64(i);
    case SQLITE_FLOAT: return real(i);
    case SQLITE_TEXT: return text(i);
    case SQLITE_BLOB: return blob(i);
    default: return Null{};
  }
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    tx_ = std::exchange(o.tx_, fresh_tx());
  }
  return *this;
}

void Connection::drop_cache() {
  for (auto& [sql, entry] : cache_) {
    if (entry->busy) {
      entry->orphan = true;
    } else {
      sqlite3_finalize(entry->st);
      entry->st = nullptr;
    }
  }
  cache_.clear();
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    if (it->second->busy) return prepare(sql);
    it->second->busy = true;
    return Statement(db_, it->second, tx_);
  }
  // Texts built from a search's shape (its codes, its limit) are many but few are hot: past the
  // bound, the idle ones go and the cache fills again with those still asked for.
  constexpr std::size_t kMaxCachedStatements = 256;
  if (cache_.size() >= kMaxCachedStatements) {
    for (auto at = cache_.begin(); at != cache_.end();) {
      if (at->second->busy) {
        ++at;
        continue;
      }
      sqlite3_finalize(at->second->st);
      at->second->st = nullptr;
      at = cache_.erase(at);
    }
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return fail(engine_error(db_, sqlite3_errmsg(db_)));
  auto entry = std::make_shared<detail::CachedEntry>();
  entry->st = st;
  entry->busy = true;
  cache_.emplace(std::string(sql), entry);
  return Statement(db_, std::move(entry), tx_);
}

Connection::~Connection() { close(); }

void Connection::close() {
  drop_cache();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status Connection::close_checked() {
  drop_cache();
  if (!db_) return ok();
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return ok();
  std::string msg = sqlite3_errmsg(db);
  sqlite3_close_v2(db);
  return fail(msg);
}

Result<Connection> Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return fail(msg);
  }
  sqlite3_extended_result_codes(db, 0);
  if (rc = register_text_functions(db); rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return fail(msg);
  }
  return Connection(db);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(engine_error(db_, sqlite3_errmsg(db_)));
  return Statement(db_, st, tx_);
}

Status Connection::exec(std::string_view sql) {
  if (auto refused = refused_outside_transaction(db_, tx_.get())) return fail(*refused);
  // Statement by statement, as sqlite3_exec runs them, so that each write of its own waits its turn.
  const std::string text(sql);
  const char* rest = text.c_str();
  while (*rest) {
    sqlite3_stmt* st = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, rest, -1, &st, &next);
    if (rc == SQLITE_OK && st) {
      while ((rc = step_waiting_turn(db_, st)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(db_);
      Error error = engine_error(db_, msg);
      sqlite3_finalize(st);
      note_lost_transaction(db_, tx_.get(), msg);
      return fail(std::move(error));
    }
    sqlite3_finalize(st);
    rest = next;
  }
  return ok();
}

namespace {

// Runs `attempt` again while it fails because the file is busy and `can_retry` still holds, waiting a
// little longer each time (up to 50 ms, with a random part so that processes do not wake together),
// until the writer's limit (WriterTurn::kWait) has passed.
template <class Attempt, class CanRetry>
Status retry_while_busy(Attempt attempt, CanRetry can_retry) {
  const auto deadline = std::chrono::steady_clock::now() + WriterTurn::kWait;
  thread_local std::minstd_rand jitter(std::random_device{}());
  std::chrono::microseconds pause{1000};
  for (;;) {
    Status r = attempt();
    if (r || !r.error().is(ErrorKind::Busy) || !can_retry()) return r;
    if (std::chrono::steady_clock::now() + pause > deadline) return r;
    std::this_thread::sleep_for(pause + std::chrono::microseconds(jitter() % (pause.count() / 2 + 1)));
    pause = std::min(pause * 2, std::chrono::microseconds{50'000});
  }
}

}  // namespace

namespace {

// The writers of every process on one file, in arrival order. The file "<database>-writers" holds a
// ticket counter in its first 8 bytes (drawn under a lock of byte 0), and each ticket is a lock of one
// byte further on, held by its process from the draw until its turn ends; a writer waits until the
// ticket before its own is given back. The locks are open-file-description locks, which the system
// drops when the process ends, however it ends.
class ProcessQueue {
 public:
  ~ProcessQueue() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Draws a ticket and waits for the one before it until `deadline`. false: the wait ran out (the
  // ticket is given back). A file that cannot hold the queue (a folder that cannot be written) lets
  // the writer through: the database's own lock still keeps writes apart.
  bool enter(const std::filesystem::path& database, std::chrono::steady_clock::time_point deadline,
             const std::function<void()>& queued) {
    if (fd_ < 0) fd_ = ::open((database.string() + "-writers").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0 || !lock(0, F_WRLCK, true)) {
      if (queued) queued();
      return true;
    }
    std::uint64_t ticket = 0;
    if (::pread(fd_, &ticket, sizeof ticket, 0) != static_cast<ssize_t>(sizeof ticket)) ticket = 0;
    const std::uint64_t next = ticket + 1;
    const bool counted = ::pwrite(fd_, &next, sizeof next, 0) == static_cast<ssize_t>(sizeof next);
    held_ = slot(ticket);
    // A slot is free unless more writers wait than there are slots; then this one waits for it too.
    const bool own = counted && lock(*held_, F_WRLCK, false);
    lock(0, F_UNLCK, false);
    if (queued) queued();
    if (!counted) {
      held_.reset();
      return true;
    }
    if (!own && !wait_for(*held_, deadline)) {
      held_.reset();
      return false;
    }
    if (ticket == 0) return true;
    if (!wait_for(slot(ticket - 1), deadline)) {
      leave();
      return false;
    }
    lock(slot(ticket - 1), F_UNLCK, false);
    return true;
  }

  void leave() {
    if (held_) lock(*held_, F_UNLCK, false);
    held_.reset();
  }

 private:
  static constexpr off_t kSlots = 4096;
  static off_t slot(std::uint64_t ticket) { return 4096 + static_cast<off_t>(ticket % kSlots); }

  bool lock(off_t at, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    for (;;) {
      if (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  // Takes the slot once its holder gives it back. The holder is a writer of another process, whose
  // turn lasts one transaction: the slot is looked at often, so the next writer starts at once.
  bool wait_for(off_t at, std::chrono::steady_clock::time_point deadline) {
    std::chrono::microseconds pause{100};
    for (;;) {
      if (lock(at, F_WRLCK, false)) return true;
      if (errno != EAGAIN && errno != EACCES) return true;  // no lock to wait on
      if (std::chrono::steady_clock::now() + pause > deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds{1000});
    }
  }

  int fd_ = -1;
  std::optional<off_t> held_;
};

}  // namespace

struct WriterTurn::Gate {
  std::recursive_timed_mutex mutex;
  std::filesystem::path file;
  int depth = 0;  // how often the holding thread took the turn; the queue's ticket is held while > 0
  ProcessQueue queue;
};

namespace {

std::string gate_key(const std::filesystem::path& file) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  return ec ? file.string() : canonical.string();
}

}  // namespace

Result<WriterTurn> WriterTurn::take(const std::filesystem::path& file, std::chrono::milliseconds wait,
                                    const std::function<void()>& queued) {
  WriterTurn turn;
  if (file.empty()) return turn;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::weak_ptr<Gate>> registry;
  const std::string key = gate_key(file);
  {
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[key];
    turn.gate_ = slot.lock();
    if (!turn.gate_) {
      turn.gate_ = std::make_shared<Gate>();
      turn.gate_->file = key;
      slot = turn.gate_;
      // Forget the files no writer holds any more.
      for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
  }
  if (!turn.gate_->mutex.try_lock_for(wait)) {
    turn.gate_.reset();
    return fail(std::string(kWriterTurnTimeout), ErrorKind::Busy);
  }
  // The first take of the holding thread joins the other processes' writers; a take again inside it
  // is already in turn.
  if (turn.gate_->depth++ == 0 && !turn.gate_->queue.enter(turn.gate_->file, deadline, queued)) {
    --turn.gate_->depth;
    turn.gate_->mutex.unlock();
    turn.gate_.reset();
    return fail(std::string(kWriterTurnTimeout), ErrorKind::Busy);
  }
  return turn;
}

Result<WriterTurn> WriterTurn::take(Connection& conn) {
  const char* name = conn.handle() ? sqlite3_db_filename(conn.handle(), "main") : nullptr;
  if (!name || !*name) return WriterTurn{};
  return take(std::filesystem::path(name));
}

WriterTurn::~WriterTurn() { release(); }

void WriterTurn::release() {
  if (gate_) {
    if (--gate_->depth == 0) gate_->queue.leave();
    gate_->mutex.unlock();
    gate_.reset();
  }
}

std::optional<std::string> Connection::lost_transaction_cause() const {
  if (!tx_ || !tx_->open || !db_) return std::nullopt;
  if (!tx_->lost_cause.empty()) return tx_->lost_cause;
  if (sqlite3_get_autocommit(db_)) return std::string("the transaction was rolled back");
  return std::nullopt;
}

Status Connection::begin_guarded(std::string_view begin_sql) {
  std::shared_ptr<WriterTurn> turn;
  if (begin_sql.starts_with("BEGIN IMMEDIATE") || begin_sql.starts_with("BEGIN EXCLUSIVE")) {
    auto taken = WriterTurn::take(*this);
    if (!taken) return fail(taken.error());
    turn = std::make_shared<WriterTurn>(std::move(*taken));
  }
  if (auto r = exec(begin_sql); !r) return r;
  tx_->open = true;
  tx_->lost_cause.clear();
  tx_->turn = std::move(turn);
  return ok();
}

Status Connection::commit_guarded() {
  if (auto lost = lost_transaction_cause()) {
    std::string cause = *lost;
    rollback_guarded();
    return fail(cause);
  }
  tx_->open = false;  // COMMIT itself must reach SQLite
  // A reader of another connection or process can hold the file past the busy timeout; the
  // transaction then stays open and the COMMIT is tried again, until the writer's own limit.
  auto r = retry_while_busy([&] { return exec("COMMIT"); }, [&] { return in_transaction(); });
  if (!r) {
    rollback_guarded();
    return r;
  }
  tx_->turn.reset();
  return ok();
}

Result<bool> Connection::has_schema_object(std::string_view type, std::string_view name) {
  std::int64_t version = 0;
  {
    auto st = prepare_cached("PRAGMA schema_version");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) version = st->int64(0);
  }
  if (version != tables_found_version_) {
    tables_found_.clear();
    tables_found_version_ = version;
  }
  std::string key = std::string(type) + ":" + std::string(name);
  if (tables_found_.contains(key)) return true;
  auto st = prepare_cached("SELECT COUNT(*) FROM sqlite_master WHERE type = ? AND name = ?");
  if (!st) return fail(st.error());
  st->bind(1, type).bind(2, name);
  auto row = st->step();
  if (!row) return fail(row.error());
  const bool found = *row && st->int64(0) > 0;
  if (found) tables_found_.emplace(std::move(key));
  return found;
}

void Connection::rollback_guarded() {
  // A table made by the transaction goes with it, while the version may come back to one seen.
  tables_found_.clear();
  tables_found_version_ = -1;
  tx_->open = false;
  tx_->lost_cause.clear();
  if (in_transaction()) (void)exec("ROLLBACK");
  tx_->turn.reset();
}

Result<Transaction> Transaction::begin(Connection& conn, Kind kind) {
  WriterTurn turn;
  if (kind != Kind::Deferred) {
    auto taken = WriterTurn::take(conn);
    if (!taken) return fail(taken.error());
    turn = std::move(*taken);
  }
  const char* sql = kind == Kind::Immediate ? "BEGIN IMMEDIATE" : kind == Kind::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  // Writers of other processes are not in this process's queue: wait for them too, past the busy
  // timeout, until the writer's own limit.
  if (auto r = retry_while_busy([&] { return conn.begin_guarded(sql); }, [] { return true; }); !r) return fail(r.error());
  return Transaction(&conn, std::move(turn));
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!conn_) return fail("transaction already finished");
  Connection* conn = std::exchange(conn_, nullptr);
  auto committed = conn->commit_guarded();
  turn_.release();
  return committed;
}

void Transaction::rollback() {
  if (conn_) std::exchange(conn_, nullptr)->rollback_guarded();
  turn_.release();
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kalvoro::db
