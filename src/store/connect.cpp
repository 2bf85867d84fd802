#include "store/connect.hpp"

#include "core/codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalvoro::db {

std::string_view mode_name(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadWriteCreate: return "rwc";
    case OpenMode::ReadWrite: return "rw";
    case OpenMode::ReadOnly: return "ro";
  }
  return "rw";
}

std::string connection_url(const std::filesystem::path& path, OpenMode mode) {
  return "sqlite:" + path.string() + "?mode=" + std::string(mode_name(mode));
}

Result<ConnectOptions> parse_connection_url(std::string_view url) {
  auto invalid = [&](std::string_view why) {
    return fail("Invalid sqlite url '" + std::string(url) + "': " + std::string(why));
  };
  constexpr std::string_view scheme = "sqlite:";
  if (!url.starts_with(scheme)) return invalid("the URL must begin with \"sqlite:\"");
  std::string_view rest = url.substr(scheme.size());
  ConnectOptions out;
  constexpr std::string_view mode_key = "?mode=";
  if (auto at = rest.rfind(mode_key); at != std::string_view::npos) {
    std::string_view mode = rest.substr(at + mode_key.size());
    if (mode == "rwc") out.mode = OpenMode::ReadWriteCreate;
    else if (mode == "rw") out.mode = OpenMode::ReadWrite;
    else if (mode == "ro") out.mode = OpenMode::ReadOnly;
    else return invalid("unknown value `" + std::string(mode) + "` for `mode`");
    rest = rest.substr(0, at);
  }
  if (rest.empty()) return invalid("the URL names no file");
  if (rest.find('\0') != std::string_view::npos) return invalid("the path holds a NUL character");
  out.path = std::filesystem::path(std::string(rest));
  return out;
}

ConnectOptions set_key_pragma(ConnectOptions options, std::string key_text) {
  options.key_text = std::move(key_text);
  return options;
}

std::string sqlite_file_url(const std::filesystem::path& path) {
  std::string p = path.string();
  for (char& c : p)
    if (c == '\\') c = '/';
  const std::string enc = percent_encode(p, "/");
  return (enc.starts_with('/') ? "file://" : "file:///") + enc;
}

Result<Connection> open_connection(const ConnectOptions& options) {
  int flags = 0;
  switch (options.mode) {
    case OpenMode::ReadWriteCreate: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags = SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags = SQLITE_OPEN_READONLY; break;
  }
  // Always a URI built from the absolute path: a plain name that happens to begin with "file:" or
  // hold "?" must not be read as URI syntax.
  std::error_code ec;
  auto abs = std::filesystem::absolute(options.path, ec);
  if (ec) abs = options.path;
  auto conn = Connection::open(sqlite_file_url(abs), flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return conn;
  if (options.key_text) {
    // The error text of a failed key pragma never carries the statement, so the key stays out of it.
    if (auto r = conn->exec("PRAGMA key = " + *options.key_text); !r) return fail(r.error());
  }
  if (options.foreign_keys) {
    if (auto r = conn->exec("PRAGMA foreign_keys = ON"); !r) return fail(r.error());
  }
  sqlite3_busy_timeout(conn->handle(), static_cast<int>(options.busy_timeout.count()));
  // Room for the register's lists and their indexes in a large practice; pages are only held once
  // read. The pragma reads the schema: with a wrong key it fails, and the first statement that reads
  // reports it; the handle is left without that error, as it was before the pragma.
  if (options.cache_kib > 0) {
    if (auto r = conn->exec("PRAGMA cache_size = -" + std::to_string(options.cache_kib)); !r) (void)conn->exec("SELECT 1");
  }
  return conn;
}

Status use_write_ahead_log(Connection& conn) {
  auto mode = conn.query_value("PRAGMA journal_mode = WAL");
  if (!mode) return fail("cannot set the write-ahead log: " + mode.error());
  const std::string got = *mode && std::holds_alternative<std::string>(**mode) ? std::get<std::string>(**mode) : "";
  if (got != "wal") return fail("the file stays in journal mode \"" + got + "\": its folder cannot hold a write-ahead log");
  return ok();
}

Status fold_write_ahead_log(Connection& conn) {
  auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return fail("cannot fold the write-ahead log into the file: " + st.error());
  auto row = st->step();
  if (!row) return fail("cannot fold the write-ahead log into the file: " + row.error());
  // One row (busy, log frames, frames folded): busy 1 means another connection kept part of it back.
  if (*row && st->int64(0) != 0)
    return fail(std::string("cannot fold the write-ahead log into the file: another connection is still using it"));
  return ok();
}

bool is_nonempty_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_size > 0;
}

Status refuse_linked_database(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail("Cannot inspect the database file " + path.string() + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode))
    return fail("Refusing to open the database file " + path.string() +
                ": it is a symbolic link. Move the real file into the data folder in its place.");
  if (!S_ISREG(st.st_mode)) return fail("Refusing to open the database file " + path.string() + ": it is not a regular file.");
  return ok();
}

Status prepare_private_database_file(const std::filesystem::path& path) {
  if (auto r = refuse_linked_database(path); !r) return r;
  // A file that is there is never opened here: closing any descriptor of a database file (or of its
  // log and shared index) drops the locks every connection of this process holds on it, and another
  // process could then take the file, or the log, from under them. Its mode is narrowed by name.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail("Cannot inspect the database file " + path.string() + ": " + std::strerror(errno));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      const int err = errno;
      if (err == ELOOP) return refuse_linked_database(path);
      return fail("Cannot create the database file " + path.string() + ": " + std::strerror(err));
    }
    if (::lstat(path.c_str(), &st) != 0)
      return fail("Cannot create the database file " + path.string() + ": " + std::strerror(errno));
  }
  if (auto r = refuse_linked_database(path); !r) return r;
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
    return fail("Cannot restrict the database file " + path.string() + " to its owner: " + std::strerror(errno));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path side = path;
    side += suffix;
    struct stat sst {};
    if (::lstat(side.c_str(), &sst) == 0 && S_ISREG(sst.st_mode) && (sst.st_mode & 077) != 0) (void)::chmod(side.c_str(), 0600);
  }
  return ok();
}

}  // namespace kalvoro::db
