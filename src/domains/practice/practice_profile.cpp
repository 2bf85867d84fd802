/*
 * Reads and saves the practice's single profile row. Each save builds an upsert that touches only
 * the columns it was given, along with a JSON object naming those same columns. Both go to
 * write_profile, which runs the upsert and records the change inside one transaction. Reading
 * never creates the row: while no live one exists, callers receive a default profile built in
 * memory.
 */
#include "domains/practice/practice_profile.hpp"

#include <array>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::practice_profile {
namespace {

constexpr std::string_view kTable = "practice_profile";
// Compared exactly and with case, so "fdi" is accepted and "FDI" is refused.
constexpr std::array<std::string_view, 3> kSchemes = {"fdi", "palmer", "universal"};

// Looks for the id alone, whatever is_deleted holds, because this is the same condition on which
// the upsert chooses between inserting and updating.
Result<bool> row_exists(Connection& db) {
  auto v = db.query_value("SELECT 1 FROM practice_profile WHERE id = ?", kProfileId);
  if (!v) return fail(v.error());
  return v->has_value();
}

// One upsert of the singleton and its bookkeeping, in one transaction. `sql` binds the id first,
// then `values`; `changed` holds the columns the caller set, as the replication sees them.
Status write_profile(const AppContext& ctx, const PoolHandle& pool, std::string_view sql,
                     const std::vector<std::optional<std::string>>& values, const nlohmann::json& changed) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(tx.error());
  // Has to come before the upsert, after which the row exists in either case and a creation could
  // no longer be told from an update.
  auto existed = row_exists(tx->db());
  if (!existed) return fail(existed.error());
  auto st = tx->db().prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, kProfileId);
  // SQLite numbers parameters from 1 and the id takes the first, so values[0] goes to parameter 2
  // and values[1] to parameter 3. The order of the values must follow the placeholders in the SQL.
  for (std::size_t i = 0; i < values.size(); ++i) st->bind(static_cast<int>(i + 2), values[i]);
  if (auto r = st->run(); !r) return fail(r.error());
  auto stamped = *existed ? tx->updated(kTable, kProfileId, changed) : tx->created(kTable, kProfileId, changed);
  if (!stamped) return fail(stamped.error());
  return tx->commit();
}

// A save of one list column, whose text is stored as given.
Status save_text_column(const AppContext& ctx, const PoolHandle& pool, std::string_view column, std::string_view text) {
  // A column name cannot be bound as a parameter, so it is formatted into the SQL; the callers
  // here pass fixed literals, and it must never come from input. The text itself is bound.
  auto sql = fmt::format(
      "INSERT INTO practice_profile (id, {0}, updated_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET {0} = excluded.{0}, updated_at = datetime('now')",
      column);
  nlohmann::json changed = nlohmann::json::object();
  changed[std::string(column)] = std::string(text);
  return write_profile(ctx, pool, sql, {std::string(text)}, changed);
}

}  // namespace

Result<PracticeProfile> read_practice_profile(Connection& db) {
  auto st = db.prepare(
      "SELECT id, specialties, tooth_numbering, dental_image_types, document_categories FROM practice_profile "
      "WHERE id = ? AND is_deleted = 0");
  if (!st) return fail(st.error());
  st->bind(1, kProfileId);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return PracticeProfile{std::string(kProfileId), std::nullopt, "fdi", std::nullopt, std::nullopt};
  return PracticeProfile{st->text(0), st->opt_text(1), st->opt_text(2), st->opt_text(3), st->opt_text(4)};
}

std::string specialties_text(const std::vector<std::string>& list) {
  // An indent of -1 gives the compact form. The replace handler turns invalid UTF-8 into the
  // replacement character, where the default handler would throw.
  return nlohmann::json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status save_practice_profile(const AppContext& ctx, const PoolHandle& pool,
                             const std::optional<std::vector<std::string>>& specialties,
                             const std::optional<std::string>& tooth_numbering) {
  if (!specialties && !tooth_numbering) return ok();
  // Collects the update half of the upsert, naming only the given columns. With just
  // tooth_numbering "palmer", it becomes "tooth_numbering = excluded.tooth_numbering, updated_at =
  // datetime('now')", and the specialties of an existing row survive although NULL is bound for
  // them.
  std::string assignments;
  nlohmann::json changed = nlohmann::json::object();
  std::optional<std::string> text;
  if (specialties) {
    text = specialties_text(*specialties);
    assignments += "specialties = excluded.specialties, ";
    changed["specialties"] = *text;
  }
  if (tooth_numbering) {
    assignments += "tooth_numbering = excluded.tooth_numbering, ";
    changed["tooth_numbering"] = *tooth_numbering;
  }
  // Always the last assignment and written without a comma, so it closes the list whichever
  // columns came before it.
  assignments += "updated_at = datetime('now')";
  auto sql =
      "INSERT INTO practice_profile (id, specialties, tooth_numbering, updated_at) VALUES (?, ?, ?, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET " +
      assignments;
  // The "fdi" fallback reaches the table only when the row is inserted; on an existing row the
  // conflict clause does not assign a scheme that was not given.
  return write_profile(ctx, pool, sql, {text, tooth_numbering.value_or("fdi")}, changed);
}

Status save_tooth_numbering(const AppContext& ctx, const PoolHandle& pool, std::string_view numbering) {
  bool known = false;
  for (auto s : kSchemes) known = known || s == numbering;
  if (!known) return fail(fmt::format("unknown tooth numbering: {}", numbering));
  return save_text_column(ctx, pool, "tooth_numbering", numbering);
}

Status save_dental_image_types(const AppContext& ctx, const PoolHandle& pool, std::string_view types_json) {
  return save_text_column(ctx, pool, "dental_image_types", types_json);
}

Status save_document_categories(const AppContext& ctx, const PoolHandle& pool, std::string_view categories_json) {
  return save_text_column(ctx, pool, "document_categories", categories_json);
}

}  // namespace kalvoro::db::practice_profile
