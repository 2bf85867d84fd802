#include "domains/practice/auth.hpp"

#include <crypt.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kalvoro::db::auth {

std::optional<std::string> validate_password(std::string_view password) {
  std::size_t count = 0;
  bool upper = false, lower = false, number = false, nul = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto length = static_cast<std::int32_t>(password.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;  // arguments arrive as JSON text, so this is only a safeguard
    ++count;
    upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
    lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
    auto type = u_charType(c);
    number = number || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    nul = nul || c == 0;
  }
  if (count < 8) return "Password must be at least 8 characters long";
  if (count > 128) return "Password must be at most 128 characters long";
  if (!upper) return "Password must contain at least one uppercase letter";
  if (!lower) return "Password must contain at least one lowercase letter";
  if (!number) return "Password must contain at least one number";
  // The C hashing interface ends the text at a NUL, which would silently hash a shorter password.
  if (nul) return "Password must not contain a NUL character";
  return std::nullopt;
}

Result<std::string> hash_password(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos) return fail(std::string("the password contains a NUL character"));
  // bcrypt reads at most 72 bytes; handing over exactly those keeps long multi-byte passwords
  // inside the library's own passphrase limit without changing the hash.
  std::string phrase(password.substr(0, 72));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting)) {
    return fail(std::string("could not make a salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  if (!hashed || hashed[0] == '*') return fail(std::string("bcrypt failed: ") + std::strerror(errno));
  return std::string(hashed);
}

Result<std::string> validate_and_hash_password(std::string_view password, int cost) {
  if (auto broken = validate_password(password)) return fail(*broken);
  auto hashed = hash_password(password, cost);
  if (!hashed) return fail("Failed to hash password: " + hashed.error());
  return hashed;
}

namespace {

// Stored lists that do not read as an array of strings show as none.
std::vector<std::string> permission_list(const std::optional<std::string>& text) {
  if (!text) return {};
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : parsed) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Only a number other than 1 reads as deactivated; NULL (and any text) count as active.
bool active_flag(Statement& st, int column) {
  switch (sqlite3_column_type(st.handle(), column)) {
    case SQLITE_INTEGER:
      return st.int64(column) == 1;
    case SQLITE_FLOAT:
      return st.real(column) == 1.0;
    default:
      return true;
  }
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

constexpr std::string_view kUserColumns =
    "SELECT id, username, email, staff_id, role, permissions, is_active, last_login, failed_login_attempts, "
    "locked_until, created_at, updated_at FROM users";

}  // namespace

Result<std::vector<UserInfo>> get_users(Connection& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare(std::string(kUserColumns) +
                                       " WHERE (is_deleted = 0 OR is_deleted IS NULL) ORDER BY username"));
  std::vector<UserInfo> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(UserInfo{st.text(0), st.text(1), st.opt_text(2), st.opt_text(3), st.text(4),
                           permission_list(st.opt_text(5)), active_flag(st, 6), st.opt_text(7)});
  }
}

Result<Json> read_user_json(Connection& db, std::string_view id) {
  auto st = db.prepare(std::string(kUserColumns) + " WHERE id = ?");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(std::string(kNoRows));
  Json u = Json::object();
  u["id"] = st->text(0);
  u["username"] = st->text(1);
  u["email"] = opt(st->opt_text(2));
  u["staff_id"] = opt(st->opt_text(3));
  u["role"] = st->text(4);
  u["permissions"] = opt(st->opt_text(5));
  u["is_active"] = opt(st->opt_int64(6));
  u["last_login"] = opt(st->opt_text(7));
  u["failed_login_attempts"] = opt(st->opt_int64(8));
  u["locked_until"] = opt(st->opt_text(9));
  u["created_at"] = st->text(10);
  u["updated_at"] = st->text(11);
  return u;
}

Status update_user(WriteTransaction& tx, std::string_view id, const UpdateUserInput& input, std::string_view now) {
  Connection& db = tx.db();
  std::optional<std::string> permissions;
  if (input.permissions) permissions = Json(*input.permissions).dump();
  std::optional<std::int64_t> active;
  if (input.is_active) active = *input.is_active ? 1 : 0;
  RETURN_IF_ERROR(db.execute(
      "UPDATE users SET email = COALESCE(?, email), staff_id = COALESCE(?, staff_id), role = COALESCE(?, role), "
      "permissions = COALESCE(?, permissions), is_active = COALESCE(?, is_active), updated_at = ? WHERE id = ?",
      input.email, input.staff_id, input.role, permissions, active, now, id));
  ASSIGN_OR_RETURN(auto row, read_user_json(db, id));
  RETURN_IF_ERROR(tx.updated("users", id, row));
  return ok();
}

Status delete_user(WriteTransaction& tx, std::string_view id) {
  Connection& db = tx.db();
  // The admin count and the delete share one transaction, so two screens cannot each remove one of
  // the last two admins.
  ASSIGN_OR_RETURN(auto admins, db.query_value("SELECT COUNT(*) FROM users WHERE role = 'admin' AND is_active = 1 AND "
                                               "(is_deleted = 0 OR is_deleted IS NULL)"));
  std::int64_t admin_count = admins && std::holds_alternative<std::int64_t>(*admins) ? std::get<std::int64_t>(*admins) : 0;
  ASSIGN_OR_RETURN(auto role, db.query_value("SELECT role FROM users WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)", id));
  bool is_admin = role && std::holds_alternative<std::string>(*role) && std::get<std::string>(*role) == "admin";
  if (is_admin && admin_count < 2) return fail(std::string(kLastAdmin));
  RETURN_IF_ERROR(tx.deleted("users", id));
  // A session row left behind has no one to serve; failing to remove it does not keep the user.
  (void)db.execute("DELETE FROM sessions WHERE user_id = ?", id);
  return ok();
}

Result<bool> store_password_hash(WriteTransaction& tx, std::string_view user_id, std::string_view hash,
                                 std::string_view now) {
  Connection& db = tx.db();
  RETURN_IF_ERROR(db.execute("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", hash, now, user_id));
  bool changed = db.changes() > 0;
  RETURN_IF_ERROR(db.execute("DELETE FROM sessions WHERE user_id = ?", user_id));
  if (changed) {
    // The stamps of the changed fields are made from these values, so they must be the stored ones.
    Json change = Json::object();
    change["password_hash"] = std::string(hash);
    change["updated_at"] = std::string(now);
    RETURN_IF_ERROR(tx.updated("users", user_id, change));
  }
  return changed;
}

}  // namespace kalvoro::db::auth
