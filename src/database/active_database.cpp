/*
 * Turns an organization id into a database file name and then into keyed connection options, and
 * guards the two shared states behind a mutex each. The states are set separately: replacing the
 * pool does not change the recorded organization or path, so a caller that switches databases has
 * to update both. An id goes into the file name as it stands, which is why it has to pass the
 * check first.
 */
#include "database/active_database.hpp"

#include "core/app_context.hpp"
#include "database/encryption.hpp"

namespace kalvoro::db {

std::string database_file_name(const std::optional<std::string>& organization_id) {
  if (!organization_id) return "personal.db";
  return *organization_id + ".db";
}

Status check_organization_id(std::string_view id) {
  if (id.empty() || id.size() > 128)
    return fail("Invalid organization id: it must be 1 to 128 characters long.", ErrorKind::Invalid);
  for (unsigned char c : id) {
    bool okc = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!okc) return fail("Invalid organization id: only letters, digits, '-' and '_' are allowed.", ErrorKind::Invalid);
  }
  // "personal" would produce personal.db, the very file used when there is no organization.
  if (id == "personal" || id == "attachments")
    return fail("Invalid organization id: \"" + std::string(id) + "\" is reserved.", ErrorKind::Invalid);
  return ok();
}

nlohmann::ordered_json DatabaseInfo::to_json() const {
  nlohmann::ordered_json j;
  j["organization_id"] = organization_id ? nlohmann::ordered_json(*organization_id) : nlohmann::ordered_json(nullptr);
  j["db_path"] = db_path;
  return j;
}

std::optional<DatabaseInfo> ActiveDatabase::get() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void ActiveDatabase::set(DatabaseInfo info) {
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}

Result<PoolHandle> DatabasePool::take() const {
  std::lock_guard lock(mutex_);
  if (!pool_) return fail(std::string(kDatabaseNotOpenError));
  return pool_;
}

PoolHandle DatabasePool::replace(PoolHandle pool) {
  std::lock_guard lock(mutex_);
  // The old pool is handed back still open, because nothing here closes it; that is left to the
  // caller.
  return std::exchange(pool_, std::move(pool));
}

std::optional<DatabaseInfo> current_organization_id(const ActiveDatabase& active) { return active.get(); }

Result<std::filesystem::path> active_database_path(const AppContext& ctx, const ActiveDatabase& active) {
  if (ctx.paths.data_dir.empty()) return fail("Failed to get app data dir: no application data directory is known");
  auto info = active.get();
  // Nothing opened yet and an open database without an organization both end up as personal.db.
  std::optional<std::string> org = info ? info->organization_id : std::nullopt;
  return ctx.paths.data_dir / database_file_name(org);
}

Result<ConnectOptions> sqlite_connect_options(const AppContext& ctx, std::string_view url) {
  auto options = parse_connection_url(url);
  if (!options) return options;
  // The key lookup needs the file path, so the URL is parsed first.
  auto key = load_database_key_for_file(ctx, options->path);
  if (!key) return fail(key.error());
  return set_key_pragma(std::move(*options), std::move(*key));
}

}  // namespace kalvoro::db
