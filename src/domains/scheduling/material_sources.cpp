#include "domains/scheduling/material_sources.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {

namespace {

constexpr double kTolerance = std::numeric_limits<double>::epsilon();

const NaturalKeySpec* const kSpecs[] = {&kAppointmentServicesKey, &kServiceMaterialsKey};

std::string cause_condition(int first_param) {
  return fmt::format("(s.source_kind = ?{} AND s.source_id = ?{})", first_param, first_param + 1);
}

}  // namespace

std::string material_source_cause_filter_sql() {
  std::string out;
  for (const auto* spec : kSpecs) {
    if (!spec->source_kind) continue;
    if (!out.empty()) out += " OR ";
    out += fmt::format("(s.source_kind = '{}' AND substr(s.source_id, 1, {}) = '{}')", *spec->source_kind,
                       spec->id_prefix.size(), spec->id_prefix);
  }
  return out.empty() ? "0" : "(" + out + ")";
}

Result<std::vector<std::string>> upsert_material_source(WriteTransaction& tx, std::string_view appointment_id,
                                                        std::string_view planned_id, std::string_view item_id,
                                                        const MaterialCause& cause, double quantity) {
  Connection& db = tx.db();
  const AppContext& ctx = tx.context();
  std::vector<std::string> ids;
  if (!std::isfinite(quantity) || quantity <= 0) return ids;
  const std::string now = utc_timestamp_now(*ctx.clock);
  const std::string id = fmt::format("ams-{}-{}-{}", cause.kind, cause.id, planned_id);
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT quantity FROM appointment_material_sources WHERE id = ? AND "
                                "COALESCE(is_deleted, 0) = 0"));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (found) {
    const double held = st.real(0);
    st.reset();
    RETURN_IF_ERROR(db.execute("UPDATE appointment_material_sources SET quantity = ?, updated_at = ? WHERE id = ?",
                               held + quantity, now, id));
  } else {
    RETURN_IF_ERROR(db.execute(
        "INSERT OR REPLACE INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, "
        "source_id, quantity, is_deleted, is_sample, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?)",
        id, appointment_id, planned_id, item_id, cause.kind, cause.id, quantity, now, now));
  }
  ids.push_back(id);
  return ids;
}

Result<double> sum_material_source_quantity(Connection& db, std::string_view planned_id, const MaterialCause& cause) {
  return query_scalar<double>(db,
                                    "SELECT COALESCE(SUM(quantity), 0.0) FROM appointment_material_sources WHERE "
                                    "planned_id = ? AND source_kind = ? AND source_id = ? AND COALESCE(is_deleted, 0) = 0",
                                    0.0, planned_id, cause.kind, cause.id);
}

Status log_material_source_change(WriteTransaction& tx, const std::vector<std::string>& ids) {
  Connection& db = tx.db();
  for (const auto& id : ids) {
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                  "SELECT id, appointment_id, planned_id, item_id, source_kind, source_id, quantity, "
                                  "created_at FROM appointment_material_sources WHERE id = ?"));
    st.bind(1, id);
    ASSIGN_OR_RETURN(bool found, st.step());
    if (!found) continue;
    nlohmann::ordered_json data{{"id", st.text(0)},          {"appointment_id", st.text(1)},
                                {"planned_id", st.text(2)},  {"item_id", st.text(3)},
                                {"source_kind", st.text(4)}, {"source_id", st.text(5)},
                                {"quantity", st.real(6)},    {"created_at", st.text(7)}};
    st.reset();
    RETURN_IF_ERROR(tx.updated("appointment_material_sources", id, data));
  }
  return ok();
}

Result<ReleasedSources> release_material_sources(WriteTransaction& tx, std::string_view planned_id,
                                                 const std::vector<MaterialCause>& causes, double amount,
                                                 bool charge_other_causes) {
  Connection& db = tx.db();
  const AppContext& ctx = tx.context();
  ReleasedSources out;
  if (!std::isfinite(amount) || amount <= 0) return out;
  const std::string now = utc_timestamp_now(*ctx.clock);
  std::string named;
  std::string priority;
  for (std::size_t k = 0; k < causes.size(); ++k) {
    const std::string cond = cause_condition(static_cast<int>(3 + 2 * k));
    named += (k ? " OR " : "") + cond;
    priority += fmt::format(" WHEN {} THEN {}", cond, k);
  }
  const std::string cause_filter = causes.empty() ? "0" : "(" + named + ")";
  const std::string others = charge_other_causes ? "NOT " + material_source_cause_filter_sql() : "0";
  const std::string order =
      causes.empty() ? "" : fmt::format("CASE{} ELSE {} END ASC, ", priority, causes.size());
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format(
                                "SELECT s.id, s.quantity FROM appointment_material_sources s WHERE s.planned_id = ?1 "
                                "AND COALESCE(s.is_deleted, 0) = 0 AND s.quantity > ?2 AND ({} OR {}) ORDER BY {}"
                                "s.created_at ASC, s.id ASC",
                                cause_filter, others, order)));
  st.bind(1, planned_id);
  st.bind(2, kTolerance);
  for (std::size_t k = 0; k < causes.size(); ++k) {
    st.bind(static_cast<int>(3 + 2 * k), causes[k].kind);
    st.bind(static_cast<int>(4 + 2 * k), causes[k].id);
  }
  std::vector<std::pair<std::string, double>> rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    rows.emplace_back(st.text(0), st.real(1));
  }
  double remaining = amount;
  for (const auto& [id, held] : rows) {
    if (remaining <= 0) break;
    const double take = std::min(remaining, held);
    double left = held - take;
    if (left <= kTolerance) left = 0;
    RETURN_IF_ERROR(db.execute("UPDATE appointment_material_sources SET quantity = ?, updated_at = ? WHERE id = ?",
                               left, now, id));
    out.ids.push_back(id);
    remaining -= take;
  }
  out.released = amount - std::max(0.0, remaining);
  return out;
}

Result<std::optional<std::string>> rederive_planned_quantity(Connection& db, std::string_view planned_id) {
  const std::string live_sources = fmt::format(
      // Provenance rows that name a hidden duplicate service line do not count.
      "FROM appointment_material_sources s WHERE s.planned_id = p.id AND COALESCE(s.is_deleted, 0) = 0 AND {}",
      natural_key_source_predicate());
  auto st = db.prepare(fmt::format(
      "UPDATE appointment_materials_planned AS p SET quantity_planned = COALESCE((SELECT SUM(s.quantity) {0}), 0.0) "
      // A plan with provenance rows follows them even when none of them counts any more (its only
      // service line was removed); a plan without any predates provenance and is left as it is.
      "WHERE p.id = ?1 AND COALESCE(p.is_deleted, 0) = 0 AND EXISTS (SELECT 1 FROM appointment_material_sources s0 "
      "WHERE s0.planned_id = p.id AND COALESCE(s0.is_deleted, 0) = 0) "
      "AND ABS(p.quantity_planned - COALESCE((SELECT SUM(s.quantity) {0}), 0.0)) > ?2 RETURNING item_id",
      live_sources));
  if (!st) return fail(st.error());
  st->bind_all(planned_id, std::numeric_limits<double>::epsilon());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  std::optional<std::string> item = st->opt_text(0);
  if (auto done = st->run(); !done) return fail(done.error());
  return item;
}

Status rederive_plans_for_source(Connection& db, const NaturalKeySpec& spec, std::string_view line_id) {
  if (!spec.source_kind) return ok();
  ASSIGN_OR_RETURN(auto key, db.prepare(fmt::format("SELECT {}, {} FROM {} WHERE id = ?", spec.parent_column,
                                                    spec.child_column, spec.table_name)));
  key.bind(1, line_id);
  ASSIGN_OR_RETURN(bool held, key.step());
  std::vector<std::string> planned;
  auto collect = [&](Statement& st) -> Status {
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return ok();
      planned.push_back(st.text(0));
    }
  };
  if (held) {
    const auto parent = key.opt_text(0);
    const auto child = key.opt_text(1);
    key.reset();
    ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format(
                                  "SELECT DISTINCT s.planned_id FROM appointment_material_sources s JOIN {0} j ON "
                                  "j.id = s.source_id WHERE s.source_kind = ?1 AND j.{1} IS ?2 AND j.{2} IS ?3 AND "
                                  "substr(j.id, 1, {3}) = ?4 ORDER BY s.planned_id",
                                  spec.table_name, spec.parent_column, spec.child_column, spec.id_prefix.size())));
    st.bind_all(*spec.source_kind, parent, child, spec.id_prefix);
    RETURN_IF_ERROR(collect(st));
  } else {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT DISTINCT planned_id FROM appointment_material_sources WHERE "
                                         "source_kind = ? AND source_id = ? ORDER BY planned_id"));
    st.bind_all(*spec.source_kind, line_id);
    RETURN_IF_ERROR(collect(st));
  }
  std::vector<std::string> items;
  for (const auto& p : planned) {
    ASSIGN_OR_RETURN(auto item, rederive_planned_quantity(db, p));
    if (item && std::find(items.begin(), items.end(), *item) == items.end()) items.push_back(*item);
  }
  for (const auto& item : items) RETURN_IF_ERROR(recompute_reserved_quantity(db, item));
  return ok();
}

}  // namespace kalvoro::db
