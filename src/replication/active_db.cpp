/*
 * Supplies LAN sync with its device id and with connections to the active database. The id is kept
 * in a small file in the data directory: a valid one already there wins over the id the page
 * offers, and a damaged one stops adoption instead of being replaced. Lookups prefer the id in the
 * running coordinator's configuration and fall back to the file, then to the program context.
 * Pools are opened from freshly resolved connection options and probed before they are handed out.
 */
#include "replication/active_db.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/atomic_file.hpp"
#include "database/active_database.hpp"

namespace kalvoro::local_sync {

Status check_lan_device_id(std::string_view id) {
  bool good = !id.empty() && id.size() <= 128;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) good = false;
  }
  if (good) return ok();
  // The rejected text is capped at 128 bytes and its control characters become '?', so "a\nb" is
  // shown as "a?b" and the message stays on one line.
  std::string shown(id.substr(0, 128));
  for (auto& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return fail("deviceId must be 1 to 128 letters, digits, '.', '_' or '-' (got " + shown + ")");
}

Result<std::optional<std::string>> read_lan_device_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kLanDeviceIdFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means that no id was kept yet. Other failures, including a symbolic link
    // refused by O_NOFOLLOW, are errors, so adoption does not go on to write a new id.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("Failed to read the LAN device id " + path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  std::string text;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    char buf[256];
    // Reading stops once more than 256 bytes are held, so text cannot grow past 512 bytes however
    // large the file is.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= 256;) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!regular) return fail("Failed to read the LAN device id " + path.string() + ": not a regular file");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // An empty file fails this check as well, and so counts as damaged rather than as having no id.
  if (!check_lan_device_id(text)) {
    return fail("The LAN device id kept in " + path.string() + " is damaged; it was left as it is");
  }
  return std::optional<std::string>(std::move(text));
}

Result<std::string> adopt_lan_device_id(const std::filesystem::path& data_dir, std::string_view page_id) {
  ASSIGN_OR_RETURN(auto kept, read_lan_device_id(data_dir));
  // The kept id is returned before page_id is even checked, so an invalid page id matters only on
  // first adoption.
  if (kept) return *kept;
  RETURN_IF_ERROR(check_lan_device_id(page_id));
  RETURN_IF_ERROR(ensure_private_dir(data_dir));
  const auto path = data_dir / kLanDeviceIdFileName;
  // The line break added here is stripped again by read_lan_device_id; mode 0600 limits the file
  // to its owner.
  if (auto s = write_file_atomically(path, std::string(page_id) + "\n", 0600); !s) {
    return fail("Failed to keep the LAN device id in " + path.string() + ": " + s.error());
  }
  return std::string(page_id);
}

db::PoolOptions command_pool_options() {
  db::PoolOptions o;
  o.max_connections = 1;
  o.min_connections = 0;
  o.acquire_timeout = std::chrono::seconds(5);
  o.max_lifetime = std::chrono::seconds(1800);
  o.idle_timeout = std::chrono::seconds(600);
  o.test_before_acquire = true;
  return o;
}

db::PoolOptions loop_pool_options(std::size_t max_connections) {
  // Starting from the command settings keeps the lifetime, idle time and connection test the same;
  // only the connection count and the wait for one, 30 s instead of 5 s, differ.
  db::PoolOptions o = command_pool_options();
  o.max_connections = max_connections;
  o.acquire_timeout = std::chrono::seconds(30);
  return o;
}

Result<db::ConnectOptions> active_connect_options(const LanSyncHost& app) {
  if (!app.context || !app.active_database) return fail(std::string("Failed to get app data dir: the program is not set up"));
  ASSIGN_OR_RETURN(auto path, db::active_database_path(*app.context, *app.active_database));
  return db::sqlite_connect_options(*app.context, db::connection_url(path, db::OpenMode::ReadWrite));
}

Result<db::PoolHandle> open_active_db_pool(const LanSyncHost& app) {
  ASSIGN_OR_RETURN(auto options, active_connect_options(app));
  auto pool = db::Pool::open(std::move(options), command_pool_options());
  if (!pool) return fail("Failed to connect to database: " + pool.error());
  // The first connection must read the file: a key that does not open it fails here, not later.
  auto conn = (*pool)->acquire();
  Status usable = conn ? (*conn)->exec("SELECT count(*) FROM sqlite_master") : Status(fail(conn.error()));
  // This pool has a single connection, so the probe's must go back before the pool is returned, or
  // the first user could wait out the 5 s limit.
  if (conn) conn->release();
  if (!usable) {
    (*pool)->close();
    return fail("Failed to connect to database: " + usable.error());
  }
  return pool;
}

asio::awaitable<std::string> get_sync_device_id(std::shared_ptr<ManagedCoordinator> coordinator,
                                                std::shared_ptr<const LanSyncHost> app) {
  std::optional<std::string> id;
  {
    // The coordinator is locked before its state, and the id is copied out so that both guards end
    // with this block, before the file is read.
    auto pending = coordinator->read();
    auto c = co_await std::move(pending);
    auto pending_state = c->state->read();
    auto s = co_await std::move(pending_state);
    if (s->config) id = s->config->device_id;
  }
  if (id) co_return *id;
  if (app && app->context) {
    // A read failure is treated like a missing id here: the context's own id is used, and the
    // caller sees no error.
    if (auto kept = read_lan_device_id(app->context->paths.data_dir); kept && *kept) co_return **kept;
    co_return app->context->device_id;
  }
  co_return std::string();
}

bool database_matches_sync_organization(const LanSyncHost& app, std::string_view organization_id) {
  if (!app.active_database) return false;
  auto info = app.active_database->get();
  // A database with no organization recorded matches nothing, not even an empty organization_id.
  return info && info->organization_id && *info->organization_id == organization_id;
}

}  // namespace kalvoro::local_sync
