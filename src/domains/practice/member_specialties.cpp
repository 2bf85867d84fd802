/*
 * Reads and upserts member rows keyed by user id, hiding soft-deleted ones from the readers. Both
 * setters normalize their value first, then hand write_column an upsert for one column together
 * with a JSON record of that column. write_column looks up what the row was before, runs the
 * upsert, and records the change as a creation, update or restore, committing only when every step
 * succeeded.
 */
#include "domains/practice/member_specialties.hpp"

#include "core/text_fold.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "core/app_context.hpp"
#include "domains/practice/practice_profile.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::member_specialties {
namespace {

constexpr std::string_view kTable = "member_specialties";
constexpr std::string_view kSelect = "SELECT id, specialties, license_number FROM member_specialties";

enum class Prior { None, Live, Deleted };

// Tells an absent row from a live or soft-deleted one, because each is recorded as a different
// kind of change. Only an integer 0 in is_deleted counts as live; any other stored value, NULL
// included, reads as deleted.
Result<Prior> prior_row(Connection& db, std::string_view user_id) {
  auto v = db.query_value("SELECT is_deleted FROM member_specialties WHERE id = ?", user_id);
  if (!v) return fail(v.error());
  if (!v->has_value()) return Prior::None;
  auto* n = std::get_if<std::int64_t>(&**v);
  return n && *n == 0 ? Prior::Live : Prior::Deleted;
}

// Upserts one column of the member's row (reviving it) and records the change, in one transaction.
Status write_column(const AppContext& ctx, const PoolHandle& pool, std::string_view user_id, std::string_view sql,
                    const std::optional<std::string>& value, const nlohmann::json& changed) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(tx.error());
  // Must be read before the upsert runs: the upsert sets is_deleted to 0, so afterwards a new, a
  // live and a revived row would all look alike.
  auto prior = prior_row(tx->db(), user_id);
  if (!prior) return fail(prior.error());
  auto st = tx->db().prepare(sql);
  if (!st) return fail(st.error());
  // The id goes to the first placeholder and the value to the second, so any SQL passed in must
  // keep that order. An empty optional is stored as NULL.
  st->bind_all(user_id, value);
  if (auto r = st->run(); !r) return fail(r.error());
  Result<std::int64_t> stamped = 0;
  switch (*prior) {
    case Prior::None: stamped = tx->created(kTable, user_id, changed); break;
    case Prior::Live: stamped = tx->updated(kTable, user_id, changed); break;
    case Prior::Deleted: stamped = tx->restored(kTable, user_id, changed); break;
  }
  if (!stamped) return fail(stamped.error());
  return tx->commit();
}

}  // namespace

// Depends on the column order of kSelect; a column added or moved there must be matched here.
MemberSpecialty member_specialty_from_row(const Statement& st) {
  return MemberSpecialty{st.text(0), st.opt_text(1), st.opt_text(2)};
}

Result<std::optional<MemberSpecialty>> get_member_specialty(Connection& db, std::string_view user_id) {
  auto st = db.prepare(std::string(kSelect) + " WHERE id = ? AND is_deleted = 0");
  if (!st) return fail(st.error());
  st->bind(1, user_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<MemberSpecialty>{};
  return std::optional<MemberSpecialty>{member_specialty_from_row(*st)};
}

Result<std::vector<MemberSpecialty>> list_member_specialties(Connection& db) {
  auto st = db.prepare(std::string(kSelect) + " WHERE is_deleted = 0");
  if (!st) return fail(st.error());
  std::vector<MemberSpecialty> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back(member_specialty_from_row(*st));
  }
}

Status set_member_specialty(const AppContext& ctx, const PoolHandle& pool, std::string_view user_id,
                            const std::vector<std::string>& specialties) {
  // The same text goes into the column and into the change record, so both carry identical JSON.
  auto text = practice_profile::specialties_text(specialties);
  return write_column(ctx, pool, user_id,
                      "INSERT INTO member_specialties (id, specialties, updated_at) VALUES (?, ?, datetime('now')) "
                      "ON CONFLICT(id) DO UPDATE SET specialties = excluded.specialties, is_deleted = 0, "
                      "updated_at = datetime('now')",
                      text, nlohmann::json{{"specialties", text}});
}

Status set_member_license(const AppContext& ctx, const PoolHandle& pool, std::string_view user_id,
                          const std::optional<std::string>& license_number) {
  std::optional<std::string> number;
  if (license_number) {
    // For example, " AB 12 " is stored as "AB 12", while "   " trims to nothing and leaves the
    // number absent. An absent number still appears in the change record, as an explicit null, so
    // that clearing it counts as a change to the column.
    auto trimmed = trim_unicode_space(*license_number);
    if (!trimmed.empty()) number = std::move(trimmed);
  }
  return write_column(ctx, pool, user_id,
                      "INSERT INTO member_specialties (id, license_number, updated_at) VALUES (?, ?, datetime('now')) "
                      "ON CONFLICT(id) DO UPDATE SET license_number = excluded.license_number, is_deleted = 0, "
                      "updated_at = datetime('now')",
                      number, nlohmann::json{{"license_number", number ? nlohmann::json(*number) : nlohmann::json(nullptr)}});
}

}  // namespace kalvoro::db::member_specialties
