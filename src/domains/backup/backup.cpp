/*
 * Writes encrypted copies of a database and puts them back. A copy is exported under a locked
 * temporary name, flushed and renamed into place; a JSON manifest beside it can record its digest,
 * source database and schema version, and a companion file can carry the attachments. A restore
 * runs in two halves joined by a marker file in the data folder: stage_restore verifies the
 * backup, makes a safety copy and writes the marker, then apply_pending_restore_files verifies
 * again, renames the new file over the live one and merges the attachments. The second half
 * belongs before the live database is opened, since a connection already open would go on using
 * the replaced file. Cleanup ignores its own errors, so that the first failure is the one
 * reported.
 */
#include "domains/backup/backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/version.hpp"
#include "database/attachments.hpp"
#include "store/connect.hpp"
#include "database/encryption.hpp"
#include "database/migrations/runner.hpp"
#include "database/migrations/schema.hpp"
#include "database/active_database.hpp"

namespace kalvoro::db {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes above 0x7F become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Used for hex digests and for the answer of the integrity check, where letter case carries no
// meaning. The sizes are compared first, so texts of different length cost no copies.
bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Text made of whitespace alone gives "". Otherwise both ends are inclusive positions, hence the +
// 1: for "  ok\n" b is 2 and e is 3, which keeps two characters.
std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A fresh random part for temporary names, so that two runs aiming at the same target do not meet
// on one temporary file.
std::string uuid_hex() {
  std::string u = new_uuid_v4();
  std::erase(u, '-');
  return u;
}

// An empty hook is normal and means nobody is listening; calling an empty std::function would
// throw.
void hit(const BackupFaultHook& hook, std::string_view point) {
  if (hook) hook(point);
}

// Flushes a file's content to disk.
bool fsync_file(const fs::path& p) {
  // A read-only descriptor is enough here: fsync flushes what the system holds for the file,
  // whichever descriptor wrote it. That matters for exports, which SQLite writes through its own
  // descriptor.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool okay = ::fsync(fd) == 0;
  ::close(fd);
  return okay;
}

// For cleanup paths: the error_code overload does not throw, and a file that is already gone is no
// error either.
void remove_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A temporary file of a running backup: made empty and private (0600), and held under an exclusive
// advisory lock for as long as its run keeps it, so that a start of the program (in this process or
// another) sweeps away only the temporary files of runs that ended without finishing.
class HeldTemporary {
 public:
  // Callers keep the returned pointer for as long as the temporary name is in use, because the
  // lock lasts exactly as long as the descriptor. The lock belongs to the open file and not to its
  // name, so it holds across a rename, and the system drops it when the process dies.
  static Result<std::shared_ptr<HeldTemporary>> create(const fs::path& path) {
    // O_EXCL fails on a name that already exists instead of reusing the file, and O_NOFOLLOW
    // refuses a symbolic link in its place.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(std::string(std::strerror(errno)));
    // The descriptor gets its owner before the lock is tried, so a failed flock still closes it
    // through the destructor. The constructor is private, which rules out std::make_shared.
    auto held = std::shared_ptr<HeldTemporary>(new HeldTemporary(fd));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(std::string(std::strerror(errno)));
    return held;
  }
  // A copy would close the same descriptor twice and end the lock early; shared ownership goes
  // through the shared_ptr instead.
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;
  // Closing releases the lock but does not delete the file. Removing or renaming it is the work of
  // the run that made it, and sweep_backup_leftovers takes what a dead run left behind.
  ~HeldTemporary() { ::close(fd_); }

  // Writes the whole text and flushes it to disk.
  Status write_all(std::string_view text) const {
    // write may take fewer bytes than offered: if 6 of 10 bytes go out, done becomes 6 and the
    // next round offers the last 4. An interrupted call is repeated, and a return of 0 counts as a
    // failure, so the loop cannot spin without progress. Empty text skips the loop and is only
    // flushed.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(std::string(n < 0 ? std::strerror(errno) : "write failed"));
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd_) != 0) return fail(std::string("fsync failed"));
    return ok();
  }

 private:
  explicit HeldTemporary(int fd) : fd_(fd) {}
  int fd_;
};

// Writes `text` under a temporary name beside `target`, flushes it and renames it into place.
Status write_file_atomic(const fs::path& target, std::string_view text) {
  // The temporary file has to lie in the target's own folder, because a rename replaces a file in
  // one step only within one file system. A reader of the target therefore finds the old text or
  // the new one, not half of either.
  const fs::path tmp = target.parent_path() / (target.filename().string() + "." + uuid_hex() + ".tmp");
  // held lives to the end of the function, so the lock also covers the rename.
  ASSIGN_OR_RETURN(auto held, HeldTemporary::create(tmp));
  if (auto w = held->write_all(text); !w) {
    remove_quiet(tmp);
    return w;
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    remove_quiet(tmp);
    return fail(ec.message());
  }
  // The new name is a change to the folder and not to the file, so the flush in write_all does not
  // cover it.
  sync_directory(target.parent_path());
  return ok();
}

// Loads the whole file into memory, which suits the manifests and the restore marker it is used
// for. An empty file gives "": the insertion then sets the stream's failbit, but str() does not
// look at it.
Result<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(std::string(std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string file_name_text(const fs::path& p) { return p.filename().string(); }

// The active database's file name, "" when the path has none.
Result<std::string> active_file_name(const AppContext& ctx, const ActiveDatabase& active) {
  ASSIGN_OR_RETURN(auto path, active_database_path(ctx, active));
  return file_name_text(path);
}

// The schema a backup holds as this program judges it: its file's version, the earlier build's 100
// read as 99; but a manifest that claims that build's 100 for a file that is no such file is taken
// at its word.
Result<std::int64_t> judged_backup_version(Connection& db, const std::optional<std::uint64_t>& manifest_version) {
  // With a manifest claiming 100, a file whose own user_version is 100 and whose effective version
  // is 99 is answered with 99, while a file whose user_version is 98 is answered with 100. A
  // user_version that cannot be read counts as 0, so not as that build's file. Without a manifest
  // version the comparison is false and the effective version stands.
  ASSIGN_OR_RETURN(auto effective, migrations::effective_schema_version(db));
  const bool earlier_file = effective != migrations::kEarlierBuildVersion &&
                            migrations::query_count(db, "PRAGMA user_version").value_or(0) ==
                                migrations::kEarlierBuildVersion;
  if (manifest_version == static_cast<std::uint64_t>(migrations::kEarlierBuildVersion) && !earlier_file)
    return migrations::kEarlierBuildVersion;
  return effective;
}

// Reads the schema version of a backup opened read-only with this device's key.
Result<std::int64_t> backup_user_version(const AppContext& ctx, const fs::path& backup,
                                         const std::optional<std::uint64_t>& manifest_version) {
  // The pool exists for this one question. The answer is stored before the connection is given
  // back, and the connection is given back before the pool is closed; the failed acquire closes
  // the pool as well.
  ASSIGN_OR_RETURN(auto pool, open_backup_database(ctx, backup));
  auto conn = pool->acquire();
  if (!conn) {
    pool->close();
    return fail(conn.error());
  }
  auto v = judged_backup_version(conn->get(), manifest_version);
  conn->release();
  pool->close();
  return v;
}

}  // namespace

std::uint32_t current_backup_schema_version() { return static_cast<std::uint32_t>(migrations::kSchemaVersion); }

// The earlier build's number passes here even when it is larger than the current one, because the
// manifest alone cannot tell what the file holds. judged_backup_version settles that later from
// the file itself.
bool manifest_schema_newer(std::uint64_t manifest_version) {
  return manifest_version > current_backup_schema_version() &&
         manifest_version != static_cast<std::uint64_t>(migrations::kEarlierBuildVersion);
}

// ---------------------------------------------------------------------------------------------------
// Manifest

std::string manifest_text(const BackupManifest& m) {
  // ordered_json keeps the order of insertion, so the keys appear in the file as they are listed
  // here. The two attachment keys are left out when there is no companion, not written as null;
  // parse_manifest accepts both.
  ordered_json j;
  j["filename"] = m.filename;
  j["created_at"] = m.created_at;
  j["size_bytes"] = m.size_bytes;
  j["sha256"] = m.sha256;
  j["source_db"] = m.source_db;
  j["app_version"] = m.app_version;
  j["schema_version"] = m.schema_version;
  if (m.attachments_filename) j["attachments_filename"] = *m.attachments_filename;
  if (m.attachments_sha256) j["attachments_sha256"] = *m.attachments_sha256;
  return j.dump(2);
}

// Strict about the known fields and silent about unknown ones. A key repeated at the top level is
// refused even if it is unknown, because the JSON library would quietly keep one of the values.
Result<BackupManifest> parse_manifest(std::string_view text) {
  std::string duplicate;
  std::set<std::string> seen;
  // The callback only watches: depth 1 limits it to keys of the outermost object, the first
  // repeated key is remembered for the message, and returning true keeps the parsed value in the
  // result.
  const nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event,
                                                   nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
  if (!j.is_object()) return fail(std::string("invalid type: ") + j.type_name() + ", expected struct BackupManifest");
  BackupManifest m;
  // Missing and wrongly typed are reported apart. An empty string is accepted, and the restore
  // checks read an empty source_db as "origin not stated".
  auto text_of = [&](const char* name, std::string& out) -> Status {
    auto it = j.find(name);
    if (it == j.end()) return fail(std::string("missing field `") + name + "`");
    if (!it->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
    out = it->get<std::string>();
    return ok();
  };
  // Negative numbers and numbers with a fraction are not unsigned to the JSON library, so -1 and
  // 5.0 both fail. The bound keeps the later narrowing exact: 4294967296 is refused for
  // schema_version, being one above UINT32_MAX.
  auto number_of = [&](const char* name, std::uint64_t max, std::uint64_t& out) -> Status {
    auto it = j.find(name);
    if (it == j.end()) return fail(std::string("missing field `") + name + "`");
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max)
      return fail(std::string("invalid type for `") + name + "`: expected an unsigned integer");
    out = it->get<std::uint64_t>();
    return ok();
  };
  // Absent and null both leave the field empty; another type is an error and is not ignored.
  auto optional_text = [&](const char* name, std::optional<std::string>& out) -> Status {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return ok();
    if (!it->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
    out = it->get<std::string>();
    return ok();
  };
  std::uint64_t schema = 0;
  // The order of these reads decides which problem is reported when a manifest has several.
  RETURN_IF_ERROR(text_of("filename", m.filename));
  RETURN_IF_ERROR(text_of("created_at", m.created_at));
  RETURN_IF_ERROR(number_of("size_bytes", UINT64_MAX, m.size_bytes));
  RETURN_IF_ERROR(text_of("sha256", m.sha256));
  RETURN_IF_ERROR(text_of("source_db", m.source_db));
  RETURN_IF_ERROR(text_of("app_version", m.app_version));
  RETURN_IF_ERROR(number_of("schema_version", UINT32_MAX, schema));
  m.schema_version = static_cast<std::uint32_t>(schema);
  RETURN_IF_ERROR(optional_text("attachments_filename", m.attachments_filename));
  RETURN_IF_ERROR(optional_text("attachments_sha256", m.attachments_sha256));
  return m;
}

// Has three outcomes: no manifest is an empty optional, an unreadable or malformed one is an
// error, otherwise the record. Callers rely on the difference, as stage_restore lets a backup
// without a manifest through on an acknowledgement but not one whose manifest is broken. `when`
// goes into the middle of the message, so " at restore time" gives "Failed to read manifest at
// restore time: ...".
Result<std::optional<BackupManifest>> read_manifest_beside(const fs::path& backup, std::string_view when) {
  const auto path = manifest_path_for(backup);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<BackupManifest>{};
  auto text = read_text(path);
  if (!text) return fail(fmt::format("Failed to read manifest{}: {}", when, text.error()), ErrorKind::Io);
  auto m = parse_manifest(*text);
  if (!m) return fail(fmt::format("Failed to parse manifest{}: {}", when, m.error()), ErrorKind::Invalid);
  return std::optional<BackupManifest>{std::move(*m)};
}

// ---------------------------------------------------------------------------------------------------
// Names, folders, sizes, digests

Result<fs::path> backups_dir(const AppContext& ctx) {
  if (ctx.paths.data_dir.empty()) return fail("Failed to get app data dir: no application data directory");
  const auto dir = ctx.paths.data_dir / "backups";
  // Private to the user, as the data folder is; a folder made open by an earlier version is closed.
  if (auto made = ensure_private_dir(dir); !made) return fail("Failed to create backup directory: " + made.error());
  return dir;
}

// The name is later joined to a folder, so a name that could lead elsewhere is refused, not
// repaired. The test for ".." looks anywhere in the text, which also turns away "a..b.db". A NUL
// byte is refused because system calls would end the path there. The extension may be in either
// case, so "A.DB" passes.
Status validate_backup_filename(std::string_view name) {
  if (name.empty()) return fail("Invalid filename: empty");
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return fail("Invalid filename: must not contain path separators or traversal: " + std::string(name));
  if (!lower(name).ends_with(".db")) return fail("Invalid filename: must end with .db extension");
  return ok();
}

// Appends to the whole file name and does not replace the extension: "a.db" gets
// "a.db.manifest.json". sweep_backup_leftovers strips the same suffix to find the backup again, so
// the two have to change together.
fs::path manifest_path_for(const fs::path& backup) {
  const auto name = backup.filename().string();
  if (name.empty()) return backup / "backup.manifest.json";
  return backup.parent_path() / (name + ".manifest.json");
}

// "a.db" gets "a.db.attachments". Both sweep_backup_leftovers and the name check in
// export_unflushed depend on ".db" staying inside the name.
fs::path companion_path_for(const fs::path& backup) {
  const auto name = backup.filename().string();
  if (name.empty()) return backup / "backup.db.attachments";
  return backup.parent_path() / (name + ".attachments");
}

// Used in file names, in UTC, with year first and fixed widths, so that names sort by time.
// Fractions are floored: a time 9.8 seconds into a minute ends in "09". Two calls within one
// second give the same text, so callers have to expect a name that is already taken.
std::string format_backup_timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// UTC with the shortest fraction of 0, 3, 6 or 9 digits that loses nothing. A whole second has no
// fraction at all.
std::string format_backup_created_at(std::chrono::system_clock::time_point t) {
  const auto secs_tp = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs_tp).count();
  const std::time_t secs = std::chrono::system_clock::to_time_t(secs_tp);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // The zero padding keeps the value right: 5 ms is 5000000 ns, which becomes "005000000" and is
    // then cut to "005". Without the padding it would read as ".5".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    // Six zeros are tested before three, since text ending in six also ends in three. 250000000 ns
    // becomes ".250", 250400000 becomes ".250400", and 1 ns keeps all nine digits.
    if (f.ends_with("000000")) f.resize(3);
    else if (f.ends_with("000")) f.resize(6);
    out += "." + f;
  }
  return out + "+00:00";
}

// Steps of 1024 with two decimals: 1536 gives "1.50 KB". The unit is chosen before rounding, so
// 1048575, one byte short of the next unit, prints as "1024.00 KB".
std::string format_byte_size(std::uint64_t n) {
  char buf[64];
  if (n < 1024ULL) return std::to_string(n) + " bytes";
  if (n < 1048576ULL) std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(n) / 1024.0);
  else if (n < 1073741824ULL) std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(n) / 1048576.0);
  else std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / 1073741824.0);
  return buf;
}

// Reads in pieces, so memory use does not grow with the file. The hex text it returns is what the
// manifests store and what the restore compares.
Result<std::string> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to open file for hashing: " + std::string(std::strerror(errno)));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256Hasher hasher;
  // Large reads: a backup is hashed straight after it is written, from the system's file cache, so
  // the digest costs what the hashing costs and little more.
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the reason for the failed read is saved first.
      const int err = errno;
      ::close(fd);
      return fail("Read error: " + std::string(std::strerror(err)));
    }
    // Zero bytes means the end of the file; a short read before that is simply hashed and the loop
    // goes on.
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish_hex();
}

// Call it once the backup has its final content, because digest and size are taken from the file
// as it stands. The recorded schema version is the one this program supports and is not read from
// the file. `companion` is the pair of file name and SHA-256.
Status write_backup_manifest(const fs::path& backup, std::string_view filename, std::string_view source_db,
                             std::string_view created_at,
                             const std::optional<std::pair<std::string, std::string>>& companion) {
  ASSIGN_OR_RETURN(auto digest, sha256_file(backup));
  std::error_code ec;
  const auto size = fs::file_size(backup, ec);
  if (ec) return fail("Failed to stat backup for manifest: " + ec.message());
  BackupManifest m{std::string(filename), std::string(created_at), size, digest, std::string(source_db),
                   std::string(app_version()), current_backup_schema_version(), std::nullopt, std::nullopt};
  if (companion) {
    m.attachments_filename = companion->first;
    m.attachments_sha256 = companion->second;
  }
  auto written = write_file_atomic(manifest_path_for(backup), manifest_text(m));
  if (!written) return fail("Failed to write manifest: " + written.error());
  return ok();
}

// Gives a copied backup a manifest of its own by changing nothing but the file name, so the
// recorded digest holds only for a copy with the same bytes. It is a best effort: with no readable
// manifest at the source nothing is written, and a failed write is not reported.
void carry_backup_manifest(const fs::path& source, const fs::path& copy, std::string_view copy_filename) {
  auto m = read_manifest_beside(source);
  if (!m || !*m) return;
  (*m)->filename = std::string(copy_filename);
  (void)write_file_atomic(manifest_path_for(copy), manifest_text(**m));
}

// A null context means a silent run. write_destination_backup takes this pointer apart from its
// own context for that purpose.
void emit_backup_progress(const AppContext* ctx, std::string_view op, std::string_view phase) {
  if (!ctx) return;
  ordered_json payload;
  payload["op"] = op;
  payload["phase"] = phase;
  ctx->emit(kBackupProgressEvent, payload);
}

// Copying the main file alone would lose committed changes that still sit in the write-ahead log,
// so they are moved into the file first. Without a log the file is not even opened. Folding writes
// to the file, hence the read-write mode.
Status fold_log_before_copy(const AppContext& ctx, const fs::path& file) {
  if (!has_write_ahead_log(file)) return ok();
  std::optional<std::string> key_text;
  // key_text stays empty for a plain SQLite file, which has to be opened without a key.
  if (!is_plaintext_sqlite(file)) {
    ASSIGN_OR_RETURN(auto key, load_database_key_for_file(ctx, file));
    key_text = std::move(key);
  }
  ASSIGN_OR_RETURN(auto conn, open_connection(ConnectOptions{file, OpenMode::ReadWrite, key_text}));
  return fold_write_ahead_log(conn);
}

// ---------------------------------------------------------------------------------------------------
// Writing

namespace {

// The page cache that reads a whole database without reading any page twice: the file and its log,
// up to a quarter of the machine's memory (and 2 GiB). Pages are only held once read.
std::uint64_t database_cache_kib(const fs::path& file) {
  // On failure file_size returns the largest possible value and not 0, so the result is used only
  // when ec is clear. A missing log is usual and adds nothing.
  std::error_code ec;
  std::uint64_t bytes = fs::file_size(file, ec);
  if (ec) bytes = 0;
  const fs::path wal = file.string() + "-wal";
  if (const auto w = fs::file_size(wal, ec); !ec) bytes += w;
  // sysconf answers -1 when it does not know; the memory is then taken to be 4 GiB, which puts the
  // cap at 1 GiB.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  const std::uint64_t memory = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                                     : std::uint64_t{4} << 30;
  // With 16 GiB of memory a quarter is 4 GiB, so the 2 GiB limit decides. A database of 320 MiB
  // with its log then gets 340 MiB, or 348160 KiB; one of 10 MiB is raised to the floor of 32768
  // KiB. The limit keeps the result at or below 2097152, which fits the int that
  // check_database_integrity casts it to.
  const std::uint64_t cap = std::min<std::uint64_t>(memory / 4, std::uint64_t{2} << 30);
  // A little over the file, for the cache's own bookkeeping; never below the pools' usual cache.
  return std::max<std::uint64_t>(32 * 1024, std::min(bytes + bytes / 16, cap) / 1024);
}

}  // namespace

// The check reads the file through a connection of its own, opened for it: what it answers is what
// the file holds, whatever a pooled connection kept in its caches from the statements it ran before.
// Its cache holds the whole file where memory allows: the check probes every index for every row,
// and with a smaller cache it reads and decrypts the same pages over and over.
Status check_database_integrity(const PoolHandle& pool) {
  // Starts from the pool's own options, so path and key match the live database, and changes just
  // the mode and the cache size on this copy.
  ConnectOptions options = pool->connect_options();
  options.mode = OpenMode::ReadOnly;
  options.cache_kib = static_cast<int>(database_cache_kib(options.path));
  auto conn = open_connection(options);
  if (!conn) return fail("integrity_check query failed: " + conn.error());
  auto st = conn->prepare("PRAGMA integrity_check");
  if (!st) return fail("integrity_check query failed: " + st.error());
  // A sound database answers with the single row "ok". Otherwise the first row already describes a
  // problem, so one step is enough and its text goes into the error.
  auto row = st->step();
  if (!row) return fail("integrity_check query failed: " + row.error());
  if (!*row) return fail("integrity_check returned no row: no row");
  const auto v = st->value(0);
  // std::get would throw on a value that is not text, so the type is tested first.
  if (!std::holds_alternative<std::string>(v)) return fail("integrity_check returned no row: not text");
  const auto& text = std::get<std::string>(v);
  if (!iequals(trim(text), "ok")) return fail("integrity_check failed: " + text);
  return ok();
}

namespace {

// The export itself, not yet flushed. The copy is a new file under a temporary name that a failed
// run removes, so it needs no journal and no flushes of its own while it is written; its cache is
// sized like the check's, because the copy builds every index while the rows go in.
Status export_unflushed(const AppContext& ctx, const PoolHandle& pool, const fs::path& target,
                        const std::function<void()>& reading = {}) {
  // The check works on a lower-case copy of the path and accepts two shapes: a name ending in
  // ".db", and a temporary name such as "a.db.<hex>.tmp". The export itself uses the path as
  // given.
  std::string t = target.string();
  std::replace(t.begin(), t.end(), '\\', '/');
  t = lower(t);
  if (!(t.ends_with(".db") || (t.ends_with(".tmp") && t.find(".db.") != std::string::npos)))
    return fail("Invalid path: must end with .db extension");
  // The value is not needed here: the ATTACH below names no key, and SQLCipher then encrypts the
  // new file with the main connection's key. The call stops the export early, before a file is
  // made, when no key can be had.
  ASSIGN_OR_RETURN(auto key, load_or_create_database_key(ctx));
  (void)key;
  std::string url = sqlite_file_url(target);
  std::string quoted;
  // ATTACH gets the location inside a quoted SQL string, so each single quote is doubled: "it's"
  // becomes "it''s". Left single, it would end the string early.
  for (char c : url) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  auto conn = pool->acquire();
  if (!conn) return fail("acquire connection for encrypted backup: " + conn.error());
  // The connection may have been opened without the right to create files: the target is made here,
  // empty and private, and an empty file is an empty database.
  if (const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  // Callers that hold a HeldTemporary have already made the file. The exclusive open above then
  // fails and is passed over, and the attach finds an empty file either way.
  auto attached = (*conn)->exec("ATTACH DATABASE '" + quoted + "' AS bkp");
  if (!attached) return fail("attach encrypted backup target: " + attached.error());
  const auto cache_kib = database_cache_kib(pool->connect_options().path);
  // A negative cache_size counts KiB instead of pages. With the journal off, the copy cannot be
  // rolled back, so after a failure the target is not a usable database and has to be dropped by
  // the caller.
  Status exported = (*conn)->exec("PRAGMA bkp.cache_size = -" + std::to_string(cache_kib) +
                                  "; PRAGMA bkp.journal_mode = OFF; PRAGMA bkp.synchronous = OFF");
  // `reading` runs once from inside the copy, while its read of the live file stands open.
  struct Reading {
    // Points at the caller's function, which outlives the export because it is a reference
    // parameter of the enclosing call.
    const std::function<void()>* step;
    bool ran = false;
    static int progress(void* self) {
      auto* r = static_cast<Reading*>(self);
      if (!r->ran) {
        // Set before the call and not after it, so that a handler entered again while the step
        // runs does not start it a second time.
        r->ran = true;
        (*r->step)();
      }
      // Zero lets the statement go on; any other value would make SQLite interrupt the export.
      return 0;
    }
  } during{&reading};
  // The handler is due about every 1000 steps of SQLite's virtual machine, so a very small
  // database may be copied before it is first called.
  if (reading) sqlite3_progress_handler((*conn)->handle(), 1000, &Reading::progress, &during);
  // One read transaction over the whole copy: every table is copied from the same state of the
  // file, whatever is written meanwhile (the write-ahead log lets writers go on).
  if (exported) exported = (*conn)->exec("BEGIN");
  // A failed export and a failed commit both end in a rollback. Without it the pooled connection
  // would go back with an open transaction, and the DETACH below would fail too.
  if (exported) {
    exported = (*conn)->exec("SELECT sqlcipher_export('bkp')");
    if (exported) exported = (*conn)->exec("COMMIT");
    if (!exported) (void)(*conn)->exec("ROLLBACK");
  }
  // `during` lives on this stack frame while the connection returns to the pool. A handler left
  // installed would be called with a dangling pointer by the next user.
  if (reading) sqlite3_progress_handler((*conn)->handle(), 0, nullptr, nullptr);
  if (exported) {
    std::int64_t version = 0;
    if (auto v = (*conn)->query_value("PRAGMA main.user_version"); v && *v && std::holds_alternative<std::int64_t>(**v))
      version = std::get<std::int64_t>(**v);
    (void)(*conn)->exec("PRAGMA bkp.user_version = " + std::to_string(version));
  }
  (void)(*conn)->exec("DETACH DATABASE bkp");
  // Released only after the detach, so the next user does not find "bkp" still attached. The
  // export's error is returned after this cleanup, not before it.
  conn->release();
  if (!exported) return fail("export encrypted backup: " + exported.error());
  return ok();
}

}  // namespace

// On failure the target file is left in place; removing it is up to the caller, who also chose its
// name.
Status export_database_file(const AppContext& ctx, const PoolHandle& pool, const fs::path& target) {
  RETURN_IF_ERROR(export_unflushed(ctx, pool, target));
  if (!fsync_file(target)) return fail("export encrypted backup: could not flush the copy to disk");
  return ok();
}

// Does the same as export_database_file but answers the SHA-256 of the finished copy. `reading`
// runs during the copy and `exported` between copy and digest; both may be empty.
Result<std::string> export_database_file_digest(const AppContext& ctx, const PoolHandle& pool, const fs::path& target,
                                                const std::function<void()>& exported,
                                                const std::function<void()>& reading) {
  RETURN_IF_ERROR(export_unflushed(ctx, pool, target, reading));
  if (exported) exported();
  // The flush writes the copy out while the digest reads it back from the system's file cache, where
  // the export has just left it: side by side, the digest costs little beyond the flush.
  bool flushed = false;
  // `flushed` is written by this thread and read after the join, so it needs no lock of its own.
  std::thread flusher;
  try {
    flusher = std::thread([&] { flushed = fsync_file(target); });
  } catch (const std::system_error&) {
    // If the system cannot start another thread, the flush is done here first and the digest
    // follows it.
    flushed = fsync_file(target);
  }
  auto digest = sha256_file(target);
  // Joined before any return: destroying a thread that is still joinable ends the program. After
  // the fallback above there is nothing to join. A failed flush is reported ahead of a failed
  // digest.
  if (flusher.joinable()) flusher.join();
  if (!flushed) return fail("export encrypted backup: could not flush the copy to disk");
  return digest;
}

// The live database is checked first, so a damaged one is not copied into something that looks
// like a good backup. No manifest is written here; a caller who wants one adds it afterwards.
Status write_backup_file(const AppContext& ctx, const PoolHandle& pool, const fs::path& final_path) {
  RETURN_IF_ERROR(check_database_integrity(pool));
  std::error_code ec;
  // A rename replaces an existing file without a word, so a name already in use has to be refused
  // beforehand.
  if (fs::exists(final_path, ec)) return fail("A backup with this name already exists: " + final_path.string());
  if (final_path.filename().empty()) return fail("Invalid backup destination path");
  // Made in the destination folder so that the final rename stays within one file system. The
  // ending ".db.<hex>.tmp" is also what export_unflushed insists on for a backup name ending in
  // ".db".
  const auto tmp = final_path.parent_path() / (final_path.filename().string() + "." + uuid_hex() + ".tmp");
  auto held = HeldTemporary::create(tmp);
  if (!held) return fail("Failed to create the backup's temporary file: " + held.error());
  if (auto e = export_database_file(ctx, pool, tmp); !e) {
    remove_quiet(tmp);
    return e;
  }
  fs::rename(tmp, final_path, ec);
  if (ec) {
    remove_quiet(tmp);
    return fail("Failed to finalize backup: " + ec.message());
  }
  sync_directory(final_path.parent_path());
  return ok();
}

// With `temporary` set, the copy stays under its temporary name and its lock goes out with the
// result, so the caller can rename it together with its other files. Otherwise it is renamed here.
// The recorded file name is the final one in both cases, and the digest stays valid because a
// rename does not touch the content.
Result<std::optional<AttachmentsCompanion>> backup_attachments_companion(const AppContext& ctx, const fs::path& backup,
                                                                         bool temporary) {
  if (ctx.paths.data_dir.empty()) return fail("Failed to resolve app data dir: no application data directory");
  const auto store = ctx.paths.data_dir / kAttachmentsFileName;
  std::error_code ec;
  // A device without an attachments store is an ordinary case: the empty optional tells the caller
  // there is nothing to record.
  if (!fs::exists(store, ec)) return std::optional<AttachmentsCompanion>{};
  // Has to come before the store is opened, because the copy takes its encryption from the
  // connection it is read through.
  RETURN_IF_ERROR(ensure_database_encrypted(ctx, store));
  auto options = sqlite_connect_options(ctx, connection_url(store, OpenMode::ReadWriteCreate));
  if (!options) return fail("open attachments.db for backup companion: " + options.error());
  auto pool = Pool::open(*options, backup_pool_options());
  if (!pool) return fail("open attachments.db for backup companion: " + pool.error());
  // A store no opening has put in the write-ahead log yet gets it now, so that the copy below stops
  // no document being saved.
  if (auto conn = (*pool)->acquire(); conn) (void)use_write_ahead_log(conn->get());
  const auto path = companion_path_for(backup);
  std::string name = path.filename().string();
  if (name.empty()) name = "backup.db.attachments";
  if (fs::exists(path, ec)) {
    (*pool)->close();
    return fail("An attachments companion already exists at " + path.string());
  }
  // The export refuses names that do not look like a database's temporary copy; ".db." is in every
  // companion name, so the temporary name passes.
  const auto tmp = path.parent_path() / (name + "." + uuid_hex() + ".tmp");
  auto held = HeldTemporary::create(tmp);
  if (!held) {
    (*pool)->close();
    return fail("attachments companion copy failed: " + held.error());
  }
  auto digest = export_database_file_digest(ctx, *pool, tmp);
  (*pool)->close();
  if (!digest) {
    remove_quiet(tmp);
    return fail("attachments companion copy failed: " + digest.error());
  }
  // Passing *held on keeps the lock alive after this function returns. Without it another run's
  // sweep could delete the file before the caller has renamed it.
  if (temporary) return std::optional<AttachmentsCompanion>{AttachmentsCompanion{tmp, name, *digest, *held}};
  fs::rename(tmp, path, ec);
  if (ec) {
    remove_quiet(tmp);
    return fail("Failed to finalize attachments companion: " + ec.message());
  }
  sync_directory(path.parent_path());
  return std::optional<AttachmentsCompanion>{AttachmentsCompanion{path, name, *digest}};
}

// A backup without a companion is a success with nothing done, so the caller need not ask first.
Status copy_attachments_companion(const fs::path& existing, const fs::path& copy) {
  const auto from = companion_path_for(existing);
  std::error_code ec;
  if (!fs::exists(from, ec)) return ok();
  if (auto c = copy_file_private(from, companion_path_for(copy)); !c)
    return fail("Failed to copy imaging originals: " + c.error());
  return ok();
}

// Builds backup, manifest and optional companion under temporary names in the destination folder
// and renames them at the end, so a run cut short leaves no half-written file under the backup's
// final name. `schema_version` is copied into the manifest as given, retention 0 turns pruning
// off, and the hook is told of each stage as it is reached.
Result<DestinationBackup> write_destination_backup(const AppContext& ctx, const PoolHandle& pool, const fs::path& folder,
                                                   std::string_view source_db, std::uint32_t retention,
                                                   const AppContext* progress, std::uint32_t schema_version,
                                                   bool with_companion, const BackupFaultHook& hook,
                                                   std::string_view op) {
  std::error_code ec;
  emit_backup_progress(progress, op, "Validating destination");
  const auto status = fs::status(folder, ec);
  if (ec || !fs::exists(status)) return fail("Destination folder does not exist: " + folder.string(), ErrorKind::NotFound);
  if (!fs::is_directory(status)) return fail("Destination is not a folder: " + folder.string());
  {
    // Writing a real file is the test, as it catches a read-only folder and a full disk before the
    // long integrity check begins. The flush matters because a small write stays in the stream's
    // buffer, and a full disk shows only when it is sent out.
    const auto probe = folder / kWriteProbeName;
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return fail("Destination not writable: " + std::string(std::strerror(errno)));
    out << "ok";
    out.flush();
    if (!out) {
      out.close();
      remove_quiet(probe);
      return fail("Destination not writable: write failed");
    }
    out.close();
    remove_quiet(probe);
  }

  // Done before this run creates files of its own. Other runs still at work are not disturbed,
  // because they hold locks on their temporary files.
  sweep_backup_leftovers(folder);

  emit_backup_progress(progress, op, "Verifying source integrity");
  RETURN_IF_ERROR(check_database_integrity(pool));

  // One reading of the clock serves both the file name and created_at, so the two cannot disagree.
  const auto now = ctx.clock->wall();
  const std::string filename = std::string(kBackupPrefix) + format_backup_timestamp(now) + ".db";
  const fs::path final_path = folder / filename;
  const fs::path manifest_path = manifest_path_for(final_path);
  // Both temporary files share this part, which makes the files of one run recognisable as a pair.
  const std::string uuid = uuid_hex();
  const fs::path tmp = folder / (filename + "." + uuid + ".tmp");
  const fs::path tmp_manifest = folder / (manifest_path.filename().string() + "." + uuid + ".tmp");
  const std::string created_at = format_backup_created_at(now);

  emit_backup_progress(progress, op, "Vacuuming to destination");
  // Both temporary files are made and locked before the long export, so a folder that refuses the
  // second one is noticed early. The pointers live to the end of the function and keep the locks
  // until after the renames.
  auto held = HeldTemporary::create(tmp);
  if (!held) return fail("VACUUM INTO failed: " + held.error());
  auto held_manifest = HeldTemporary::create(tmp_manifest);
  if (!held_manifest) {
    remove_quiet(tmp);
    return fail("Failed to write manifest: " + held_manifest.error());
  }
  // With no hook an empty function is passed on, and export_unflushed then installs no progress
  // handler at all.
  auto digest = export_database_file_digest(
      ctx, pool, tmp, [&] { emit_backup_progress(progress, op, "Computing checksum"); },
      hook ? std::function<void()>([&] { hit(hook, "exporting"); }) : std::function<void()>());
  if (!digest) {
    remove_quiet(tmp_manifest);
    remove_quiet(tmp);
    return fail("VACUUM INTO failed: " + digest.error());
  }
  hit(hook, "exported");
  // Size and digest are taken from the temporary file; the rename leaves the content alone, so
  // they describe the final file as well.
  const auto size = fs::file_size(tmp, ec);
  if (ec) return fail("Failed to stat temp backup: " + ec.message());

  std::optional<AttachmentsCompanion> companion;
  if (with_companion) {
    emit_backup_progress(progress, op, "Backing up imaging");
    auto c = backup_attachments_companion(ctx, final_path, /*temporary=*/true);
    if (!c) {
      remove_quiet(tmp);
      return fail("attachments companion backup failed: " + c.error());
    }
    companion = std::move(*c);
    hit(hook, "companion_written");
  }
  // Captures by reference, so it follows companion->path when that changes at the rename. The
  // second companion line covers the final name, since a failure can come on either side of that
  // rename.
  auto drop_all = [&] {
    remove_quiet(tmp);
    remove_quiet(tmp_manifest);
    if (companion) remove_quiet(companion->path);
    if (companion) remove_quiet(companion_path_for(final_path));
  };

  BackupManifest m{filename, created_at, size, *digest, std::string(source_db), std::string(app_version()),
                   schema_version, std::nullopt, std::nullopt};
  if (companion) {
    m.attachments_filename = companion->filename;
    m.attachments_sha256 = companion->sha256;
  }
  emit_backup_progress(progress, op, "Writing manifest");
  // Written through the descriptor that holds the lock, and flushed, so the manifest is complete
  // on disk before it receives its final name.
  if (auto w = (*held_manifest)->write_all(manifest_text(m)); !w) {
    drop_all();
    return fail("Failed to write manifest: " + w.error());
  }
  hit(hook, "manifest_written");

  // All three final names are checked, because the renames below would silently replace whatever
  // is there. A clash is possible, as the names have a resolution of one second.
  if (fs::exists(final_path, ec) || fs::exists(manifest_path, ec) ||
      (companion && fs::exists(companion_path_for(final_path), ec))) {
    // drop_all is not used here: it would also delete the file under the companion's final name,
    // which in this case belongs to another backup.
    remove_quiet(tmp);
    remove_quiet(tmp_manifest);
    if (companion) remove_quiet(companion->path);
    if (companion && fs::exists(companion_path_for(final_path), ec))
      return fail("attachments companion backup failed: An attachments companion already exists at " +
                  companion_path_for(final_path).string());
    return fail("A backup with this timestamp already exists: " + final_path.string());
  }

  // The companion and the manifest go into place before the backup itself, so a backup under its
  // final name always has what it needs to be verified.
  emit_backup_progress(progress, op, "Finalizing backup");
  if (companion) {
    fs::rename(companion->path, companion_path_for(final_path), ec);
    if (ec) {
      drop_all();
      return fail("Failed to finalize backup: " + ec.message());
    }
    // From here on the companion is under its final name, and a later drop_all has to look for it
    // there.
    companion->path = companion_path_for(final_path);
    hit(hook, "companion_renamed");
  }
  fs::rename(tmp_manifest, manifest_path, ec);
  if (ec) {
    drop_all();
    return fail("Failed to finalize backup manifest: " + ec.message());
  }
  hit(hook, "manifest_renamed");
  fs::rename(tmp, final_path, ec);
  if (ec) {
    drop_all();
    // The manifest has already been renamed and drop_all knows just its temporary name, so it is
    // removed by hand. A manifest without its backup would describe nothing.
    remove_quiet(manifest_path);
    return fail("Failed to finalize backup: " + ec.message());
  }
  // The three files share one folder, so a single sync covers all three renames.
  sync_directory(folder);
  hit(hook, "backup_renamed");

  std::uint64_t pruned = 0;
  // Runs once the new backup is in place, so old ones are not given up for a run that failed. The
  // new backup counts towards the number kept. A failed prune is logged and leaves the backup a
  // success.
  if (retention > 0) {
    emit_backup_progress(progress, op, "Pruning old backups");
    if (auto p = prune_old_backups(folder, retention, source_db); p) pruned = *p;
    else std::cerr << "[backup] prune_old_backups failed: " << p.error() << "\n";
  }

  return DestinationBackup{filename, final_path.string(), size, *digest, manifest_path.string(), created_at, pruned};
}

// Removes what ended runs left in the folder and answers how many files went. Temporary files are
// judged by their lock, manifests and companions by whether their backup exists and by their age.
std::size_t sweep_backup_leftovers(const fs::path& folder) {
  std::error_code ec;
  std::size_t removed = 0;
  // File times have a clock of their own, so the age is measured with that same clock.
  const auto now_fs = fs::file_time_type::clock::now();
  // The names are gathered first because files are deleted in the loop below, and whether a
  // running directory_iterator notices such changes is unspecified.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& path : entries) {
    const auto name = path.filename().string();
    // The folder may be shared with anything else, so a file without one of the program's own
    // prefixes is left alone.
    if (!name.starts_with(kBackupPrefix) && !name.starts_with(kPreRestorePrefix) && !name.starts_with(kImportedPrefix))
      continue;
    if (name.ends_with(".tmp")) {
      // A running backup holds its temporary files locked; one nobody holds belongs to a run that ended.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps the open from waiting
      // on a named pipe. Whatever cannot be opened is skipped.
      if (fd < 0) continue;
      struct stat st {};
      // The lock attempt also fails against a run in this same process, because flock ties the
      // lock to the open file and not to the process. The file is deleted while the lock is held,
      // so nobody can take it up in between.
      const bool idle = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (idle && ::unlink(path.c_str()) == 0) ++removed;
      ::close(fd);
      continue;
    }
    // "X.db.manifest.json" and "X.db.attachments" both lead back to "X.db"; if that file is
    // missing, the side file is an orphan.
    bool orphan = false;
    for (std::string_view suffix : {".db.manifest.json", ".db.attachments"}) {
      if (name.ends_with(suffix) && !fs::exists(folder / (name.substr(0, name.size() - suffix.size()) + ".db"), ec))
        orphan = true;
    }
    if (!orphan) continue;
    std::error_code tec;
    const auto mtime = fs::last_write_time(path, tec);
    // A running backup renames its companion and manifest before the backup itself, so for a
    // moment they look like orphans. An hour's grace keeps them from being swept then.
    if (!tec && now_fs - mtime < std::chrono::seconds(3600)) continue;
    if (fs::remove(path, tec) && !tec) ++removed;
  }
  if (removed > 0) sync_directory(folder);
  return removed;
}

// Keeps the `retention` newest backups of one source database and deletes the others with their
// side files. Zero is refused, as it would delete all of them, the newest included.
Result<std::uint64_t> prune_old_backups(const fs::path& folder, std::uint32_t retention, std::string_view source_db) {
  if (retention == 0) return fail("retention must be >= 1");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("Failed to read destination: " + ec.message());
  struct Candidate {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Candidate> candidates;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("Failed to read destination: " + ec.message());
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    const auto name = it->path().filename().string();
    if (!name.starts_with(kBackupPrefix) || !lower(name).ends_with(".db")) continue;
    // Only this database's own backups count: a shared folder may hold other databases' backups.
    auto m = read_manifest_beside(it->path());
    // A backup with no readable manifest is neither counted nor deleted, because nothing shows
    // which database it came from.
    if (!m || !*m || (*m)->source_db != source_db) continue;
    auto mtime = fs::last_write_time(it->path(), tec);
    if (tec) mtime = fs::file_time_type{};
    candidates.push_back({it->path(), mtime});
  }
  // Newest first by modification time; stable, so files with equal times keep the order in which
  // the folder listed them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  std::uint64_t removed = 0;
  // With retention 3 and five candidates, indexes 3 and 4 go. With three or fewer the loop does
  // not run.
  for (std::size_t i = retention; i < candidates.size(); ++i) {
    std::error_code rec;
    // The backup goes first and its side files follow only if that worked, so a backup that could
    // not be deleted keeps the manifest it is verified by. If the program stops in between, the
    // side files are orphans that sweep_backup_leftovers finds later.
    if (!fs::remove(candidates[i].path, rec) || rec) continue;
    remove_quiet(manifest_path_for(candidates[i].path));
    remove_quiet(companion_path_for(candidates[i].path));
    ++removed;
  }
  if (removed > 0) sync_directory(folder);
  return removed;
}

// ---------------------------------------------------------------------------------------------------
// Restore

Result<std::string> stage_restore(const AppContext& ctx, const ActiveDatabase& active, const DatabasePool& pools,
                                  std::string_view filename, bool acknowledge_unverified) {
  // Nothing in the live database is replaced here. The work is to check the backup, keep a copy of
  // the present state and leave the marker that apply_pending_restore_files acts on.
  emit_backup_progress(&ctx, "restore", "Verifying backup");
  // Has to come before the name is joined to the backup folder below.
  RETURN_IF_ERROR(validate_backup_filename(filename));
  ASSIGN_OR_RETURN(auto dir, backups_dir(ctx));
  const fs::path backup = dir / std::string(filename);
  std::error_code ec;
  if (!fs::exists(backup, ec)) return fail("Backup file not found: " + std::string(filename));
  const auto current = current_backup_schema_version();
  ASSIGN_OR_RETURN(auto manifest, read_manifest_beside(backup));
  ASSIGN_OR_RETURN(auto active_name, active_file_name(ctx, active));
  auto newer = [&](std::uint64_t v) {
    return "Cannot restore: this backup was made with Kalvoro schema v" + std::to_string(v) +
           " (this app supports up to v" + std::to_string(current) +
           "). Update Kalvoro first, then retry the restore.";
  };
  if (manifest) {
    // Compared before hashing, so a backup that is too new is refused without reading the whole
    // file.
    if (manifest_schema_newer(manifest->schema_version)) return fail(newer(manifest->schema_version));
    ASSIGN_OR_RETURN(auto digest, sha256_file(backup));
    if (!iequals(digest, manifest->sha256))
      return fail("Backup integrity check failed. Expected SHA-256 " + manifest->sha256 + ", got " + digest +
                  ". The file has been modified since backup.");
    // An empty name on either side means the origin is not known, and the comparison is skipped.
    if (!manifest->source_db.empty() && !active_name.empty() && manifest->source_db != active_name)
      return fail("Cannot restore: backup was made from organization '" + manifest->source_db +
                  "', but the active organization is '" + active_name +
                  "'. Switch to the matching organization in Settings before restoring.");
  } else if (!acknowledge_unverified) {
    // Without a manifest and without an acknowledgement, only "personal.db" or a nameless database
    // goes on. The error begins with a fixed code, so a caller can recognise this case, ask the
    // user and call again with the acknowledgement.
    const auto name = trim(active_name);
    if (!name.empty() && name != "personal.db")
      return fail(std::string(kUnverifiedProvenanceCode) +
                  ": This backup was made by an older version and carries no provenance record, so Kalvoro "
                  "cannot confirm it belongs to the current organization. Restoring it would overwrite the "
                  "current organization's data.");
  }
  // The file itself must open with this device's key and hold a schema this program can run.
  auto version = backup_user_version(ctx, backup, manifest ? std::optional<std::uint64_t>(manifest->schema_version)
                                                         : std::nullopt);
  if (!version) return fail("Cannot restore: the backup cannot be opened with this device's key: " + version.error());
  // Checked even when the manifest has passed: the manifest is a separate text file, while this
  // number comes from the database that would be installed.
  if (*version > static_cast<std::int64_t>(current)) return fail(newer(static_cast<std::uint64_t>(*version)));

  ASSIGN_OR_RETURN(auto db_path, active_database_path(ctx, active));
  const auto now = ctx.clock->wall();
  const std::string safety_name = std::string(kPreRestorePrefix) + format_backup_timestamp(now) + ".db";
  const fs::path safety = dir / safety_name;
  // With no live database there is nothing to keep, and the restore goes on without a safety copy.
  if (fs::exists(db_path, ec)) {
    emit_backup_progress(&ctx, "restore", "Creating safety backup");
    ASSIGN_OR_RETURN(auto pool, pools.take());
    remove_quiet(safety);
    const auto tmp = dir / (safety_name + "." + uuid_hex() + ".tmp");
    auto held = HeldTemporary::create(tmp);
    if (!held) return fail("Failed to create safety backup: " + held.error());
    // Exports without the integrity check that write_backup_file makes, so a damaged live database
    // is not refused for that reason alone; replacing one is a use of restore.
    if (auto e = export_database_file(ctx, pool, tmp); !e) {
      remove_quiet(tmp);
      return fail("Failed to create safety backup: " + e.error());
    }
    fs::rename(tmp, safety, ec);
    if (ec) {
      remove_quiet(tmp);
      return fail("Failed to create safety backup: " + ec.message());
    }
    sync_directory(dir);
    // Uses the same fallback name as the marker below, so the safety copy's recorded source
    // matches the target when the restore is undone with it.
    const std::string source = active_name.empty() ? "personal.db" : active_name;
    if (auto m = write_backup_manifest(safety, safety_name, source, format_backup_created_at(now), std::nullopt); !m)
      std::cerr << "[restore] safety copy written to " << safety.string()
                << " but its provenance manifest could not be stamped (" << m.error()
                << "); undoing this restore will ask you to confirm where the backup came from.\n";
  }
  const std::string target = active_name.empty() ? "personal.db" : active_name;
  // Written last, because the marker's existence is what makes the restore happen. Line one is the
  // backup's path and line two the database to replace, for example "personal.db". The atomic
  // write means the next start finds both lines or no new marker.
  if (auto w = write_file_atomic(ctx.paths.data_dir / kRestoreMarkerName, backup.string() + "\n" + target + "\n"); !w)
    return fail("Failed to create restore marker: " + w.error());
  return "Restore prepared from " + std::string(filename) + ". Please restart the application to complete the restore.";
}

namespace {

// "personal.db" becomes "personal.restoring" in the same folder, which lets the finished copy take
// the target's place by a rename.
fs::path restoring_path(const fs::path& p) {
  auto r = p;
  r.replace_extension("restoring");
  return r;
}

// Moves what the database's log holds into the file and removes its side files; fails when any is
// left, so that an old log can never be replayed over the restored file.
Status settle_side_files(const AppContext& ctx, const fs::path& db) {
  // Folding comes before the removal: deleting the log first would throw away committed changes,
  // and the current database has to stay whole in case the restore is refused after this step.
  std::error_code ec;
  if (fs::exists(db, ec)) RETURN_IF_ERROR(fold_log_before_copy(ctx, db));
  remove_database_side_files(db);
  for (const char* side : {"-journal", "-wal", "-shm"})
    if (fs::exists(db.string() + side, ec)) return fail("could not remove " + db.string() + side);
  return ok();
}

}  // namespace

// Repeats the checks of stage_restore, since the backup may have changed before the restart. Up to
// the rename a problem refuses the restore and the current data stays; after it, a problem with
// the attachments becomes a warning in the outcome. The marker goes last, so a run cut short
// starts over from the same backup at the next start.
Result<std::optional<RestoreOutcome>> apply_pending_restore_files(const AppContext& ctx, const BackupFaultHook& hook) {
  if (ctx.paths.data_dir.empty()) return fail("Failed to get app data dir: no application data directory");
  const auto marker = ctx.paths.data_dir / kRestoreMarkerName;
  std::error_code ec;
  if (!fs::exists(marker, ec)) return std::optional<RestoreOutcome>{};
  auto text = read_text(marker);
  if (!text) return fail("Failed to read restore marker: " + text.error());
  std::istringstream lines(*text);
  std::string first, second;
  // A marker with one line leaves `second` empty, and the target is then "personal.db".
  std::getline(lines, first);
  std::getline(lines, second);
  const fs::path backup = trim(first);
  std::string target_name = trim(second);
  if (target_name.empty()) target_name = "personal.db";

  fs::path staged;
  // Dropping the marker keeps a restore that cannot succeed from being tried again at each start.
  // `staged` is captured by reference and is empty until the copy gets its name, so early refusals
  // delete no such file. The sync keeps the marker from coming back after a power loss.
  auto refuse = [&](Error message) -> Result<std::optional<RestoreOutcome>> {
    remove_quiet(marker);
    if (!staged.empty()) remove_quiet(staged);
    sync_directory(ctx.paths.data_dir);
    return fail(std::move(message));
  };
  // The name comes from a text file and is joined to the data folder, so anything that could point
  // outside is refused. The length test also turns away a bare ".db".
  if (target_name.find('/') != std::string::npos || target_name.find('\\') != std::string::npos ||
      target_name.find("..") != std::string::npos || target_name.size() <= 3 || !lower(target_name).ends_with(".db"))
    return refuse("Invalid restore target filename in marker: " + target_name);
  const fs::path target = ctx.paths.data_dir / target_name;
  if (!fs::exists(backup, ec))
    return refuse("Pending restore aborted: backup source not found at " + backup.string());

  // Stays empty for a backup with no manifest or with a manifest that names no companion; the
  // merge then has no digest to compare with.
  std::optional<std::string> expected_companion;
  auto manifest = read_manifest_beside(backup, " at restore time");
  if (!manifest) return refuse(manifest.error());
  const auto current = current_backup_schema_version();
  if (*manifest) {
    const auto& m = **manifest;
    if (manifest_schema_newer(m.schema_version))
      return refuse("Pending restore aborted: backup schema v" + std::to_string(m.schema_version) + " exceeds app v" +
                    std::to_string(current) + ". Update Kalvoro and retry.");
    auto digest = sha256_file(backup);
    if (!digest) return refuse(digest.error());
    if (!iequals(*digest, m.sha256))
      return refuse("Pending restore aborted: backup SHA-256 mismatch. Expected " + m.sha256 + ", got " + *digest +
                    ". Refusing to apply a modified backup.");
    if (!m.source_db.empty() && m.source_db != target_name)
      return refuse("Pending restore aborted: backup was made from organization '" + m.source_db +
                    "', target slot is '" + target_name + "'. Cross-org restore refused.");
    expected_companion = m.attachments_sha256;
  }
  {
    auto pool = open_backup_database(ctx, backup);
    if (!pool) return refuse("Pending restore aborted: cannot open backup for verification: " + pool.error());
    auto checked = check_database_integrity(*pool);
    std::int64_t version = 0;
    if (checked) {
      // The connection lives only inside this if and is back before the pool closes. The pool in
      // turn is closed before the file is folded and copied below.
      if (auto c = (*pool)->acquire(); c) {
        if (auto v = judged_backup_version(c->get(), *manifest ? std::optional<std::uint64_t>((**manifest).schema_version)
                                                               : std::nullopt))
          version = *v;
      }
    }
    (*pool)->close();
    if (!checked) return refuse("Pending restore aborted: " + checked.error());
    if (version > static_cast<std::int64_t>(current))
      return refuse("Pending restore aborted: backup schema v" + std::to_string(version) + " exceeds app v" +
                    std::to_string(current) + ". Update Kalvoro and retry.");
  }

  staged = restoring_path(target);
  // A run that was cut short may have left a staged copy; it is dropped so that this one starts
  // clean.
  remove_quiet(staged);
  if (auto folded = fold_log_before_copy(ctx, backup); !folded)
    return refuse("Failed to stage restore: " + folded.error());
  if (auto c = copy_file_private(backup, staged); !c) return refuse("Failed to stage restore: " + c.error());
  hit(hook, "staged");
  // Encryption is applied to the staged copy, not to the backup, so the backup is not converted by
  // this step.
  if (auto e = ensure_database_encrypted(ctx, staged); !e)
    return refuse("Pending restore aborted: could not prepare the backup for this app's encryption (" + e.error() +
                  "). Your existing data was left untouched.");
  // Side files are found by the name of their database, so any left by the step above would not
  // follow the rename and would stay behind.
  remove_database_side_files(staged);
  fsync_file(staged);
  hit(hook, "prepared");
  // Placed directly before the rename: a "-wal" file left under the target's name would be taken
  // for the log of the restored database.
  if (auto s = settle_side_files(ctx, target); !s)
    return refuse("Pending restore aborted: the current database's log could not be settled (" + s.error() +
                  "). Your existing data was left untouched.");
  hit(hook, "side_files_settled");
  // Replaces the old database in one step, so the target name stands for a whole database before
  // and after, old or new.
  fs::rename(staged, target, ec);
  if (ec) return refuse("Failed to finalize restore: " + ec.message());
  staged.clear();
  sync_directory(ctx.paths.data_dir);
  hit(hook, "installed");

  // The database is already installed, so nothing below fails the restore. An error in the merge
  // and a companion that the manifest promised but that is missing each get a warning code; a
  // backup that recorded none is only logged.
  RestoreOutcome outcome;
  auto merged = merge_attachments_companion(ctx, companion_path_for(backup), ctx.paths.data_dir / kAttachmentsFileName,
                                            expected_companion);
  if (!merged) {
    outcome.warning_code = "restore_imaging_failed";
    outcome.warning_detail = merged.error();
    std::cerr << "[restore] clinical restore succeeded but the attachments companion could not be applied ("
              << merged.error() << "); the live imaging store was left untouched.\n";
  } else if (*merged) {
    std::cout << "Attachments (full-resolution imaging) restored from companion\n";
  } else if (expected_companion) {
    outcome.warning_code = "restore_imaging_missing";
    std::cerr << "[restore] the backup manifest recorded an attachments companion but no companion file was found "
                 "beside the backup; clinical data was restored WITHOUT the full-resolution imaging originals.\n";
  } else {
    std::cerr << "[restore] backup carried no attachments companion; clinical data restored, but full-resolution "
                 "imaging originals were not (older backup format, or the source device had no imaging).\n";
  }
  hit(hook, "merged");
  // Had the program stopped before this point, the next start would repeat the restore; the merge
  // adds just the rows that are missing, so repeating it does not double any attachment.
  remove_quiet(marker);
  sync_directory(ctx.paths.data_dir);
  return std::optional<RestoreOutcome>{outcome};
}

// Copies attachments the live store lacks and leaves existing rows as they are. False means there
// was no companion, true that a merge ran, even one that added nothing. `store` is the live file;
// the companion is read through a staged copy, so encrypting and opening it leave the backup's
// file alone.
Result<bool> merge_attachments_companion(const AppContext& ctx, const fs::path& companion, const fs::path& store,
                                         const std::optional<std::string>& expected_sha256) {
  std::error_code ec;
  if (!fs::exists(companion, ec)) return false;
  if (expected_sha256) {
    ASSIGN_OR_RETURN(auto digest, sha256_file(companion));
    if (!iequals(digest, *expected_sha256))
      return fail("attachments companion SHA-256 mismatch (expected " + *expected_sha256 + ", got " + digest +
                  "); refusing to swap it in");
  }
  const auto staged = restoring_path(store);
  remove_quiet(staged);
  if (auto c = copy_file_private(companion, staged); !c) {
    remove_quiet(staged);
    return fail("failed to stage attachments companion: " + c.error());
  }
  auto cleanup = [&] {
    remove_quiet(staged);
    remove_database_side_files(staged);
  };
  if (auto e = ensure_database_encrypted(ctx, staged); !e) {
    cleanup();
    return fail("could not prepare the attachments companion for this app's encryption: " + e.error());
  }
  // Opened after the encryption step, which may rewrite the file.
  auto from = open_attachments_database(ctx, staged);
  if (!from) {
    cleanup();
    return fail(from.error());
  }
  auto into = open_attachments_database(ctx, store);
  if (!into) {
    (*from)->close();
    cleanup();
    return fail(into.error());
  }
  std::uint64_t written = 0;
  // A lambda, so that its many early returns all come back to the one place that closes both pools
  // and deletes the staged copy. Its two connections are given back when it returns, ahead of that
  // closing.
  auto run = [&]() -> Status {
    auto src = (*from)->acquire();
    if (!src) return fail(src.error());
    auto dst = (*into)->acquire();
    if (!dst) return fail(dst.error());
    // Reads just the key columns into a set, so the image data is not loaded to find out what is
    // missing. A row with org "o1" and id "a7" becomes {"o1", "a7"}.
    auto keys = [](Connection& c, std::string_view sql) -> Result<std::set<std::vector<std::string>>> {
      std::set<std::vector<std::string>> out;
      ASSIGN_OR_RETURN(auto st, c.prepare(sql));
      for (;;) {
        ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        std::vector<std::string> k;
        for (int i = 0; i < st.column_count(); ++i) k.push_back(st.text(i));
        out.insert(std::move(k));
      }
      return out;
    };
    auto live = keys(dst->get(), "SELECT org_id, id FROM attachments");
    if (!live) return fail("failed to read the live attachments index: " + live.error());
    auto theirs = keys(src->get(), "SELECT org_id, id FROM attachments");
    if (!theirs) return fail("failed to read the companion attachments index: " + theirs.error());
    for (const auto& k : *theirs) {
      // The key alone decides: an attachment present under the same org and id is kept, whatever
      // data the companion has for it.
      if (live->contains(k)) continue;
      // Rows are fetched one at a time by key, so memory holds the data of one attachment and not
      // of the whole companion. No transaction is opened around the loop, so rows written before a
      // failure stay, and a further merge would skip them.
      auto st = (*src)->prepare(
          "SELECT org_id, id, sha256, mime_type, byte_size, data FROM attachments WHERE org_id = ? AND id = ?");
      if (!st) return fail("failed to read attachment " + k[1] + " from the companion: " + st.error());
      st->bind_all(k[0], k[1]);
      auto row = st->step();
      if (!row) return fail("failed to read attachment " + k[1] + " from the companion: " + row.error());
      if (!*row) continue;
      auto ins = (*dst)->prepare(
          "INSERT OR IGNORE INTO attachments (org_id, id, sha256, mime_type, byte_size, data) VALUES (?, ?, ?, ?, ?, ?)");
      if (!ins) return fail("failed to write attachment " + k[1] + " into the live store: " + ins.error());
      // Parameters count from 1 and columns from 0. Passing the values through unchanged keeps
      // their storage class, so the data stays a blob.
      for (int i = 0; i < 6; ++i) ins->bind(i + 1, st->value(i));
      if (auto r = ins->run(); !r) return fail("failed to write attachment " + k[1] + " into the live store: " + r.error());
      ++written;
    }
    // Shared attachments have no org, so their key is the id alone and k[0] is the whole key.
    // Otherwise this pass works like the one above.
    auto live_shared = keys(dst->get(), "SELECT id FROM attachments_shared");
    if (!live_shared) return fail("failed to read the live shared attachments index: " + live_shared.error());
    auto their_shared = keys(src->get(), "SELECT id FROM attachments_shared");
    if (!their_shared) return fail("failed to read the companion shared attachments index: " + their_shared.error());
    std::uint64_t shared_written = 0;
    for (const auto& k : *their_shared) {
      if (live_shared->contains(k)) continue;
      auto st = (*src)->prepare("SELECT id, sha256, mime_type, byte_size, data FROM attachments_shared WHERE id = ?");
      if (!st) return fail("failed to read attachment " + k[0] + " from the companion: " + st.error());
      st->bind_all(k[0]);
      auto row = st->step();
      if (!row) return fail("failed to read attachment " + k[0] + " from the companion: " + row.error());
      if (!*row) continue;
      auto ins = (*dst)->prepare(
          "INSERT OR IGNORE INTO attachments_shared (id, sha256, mime_type, byte_size, data) VALUES (?, ?, ?, ?, ?)");
      if (!ins) return fail("failed to write attachment " + k[0] + " into the live store: " + ins.error());
      for (int i = 0; i < 5; ++i) ins->bind(i + 1, st->value(i));
      if (auto r = ins->run(); !r) return fail("failed to write attachment " + k[0] + " into the live store: " + r.error());
      ++written;
      ++shared_written;
    }
    // Set only when this merge brought in shared rows; a store that received none keeps the
    // version it had.
    if (shared_written > 0) RETURN_IF_ERROR((*dst)->exec("PRAGMA user_version = 1"));
    return ok();
  };
  // The pools are closed before the cleanup, because `from` still has the staged file open and
  // closing it may touch the side files that cleanup deletes.
  auto result = run();
  (*from)->close();
  (*into)->close();
  cleanup();
  if (!result) return fail(result.error());
  std::cout << "[restore] merged " << written
            << " attachment(s) from the backup companion into the device attachments store (existing imaging left in "
               "place)\n";
  return true;
}

}  // namespace kalvoro::db
