/*
 * Stores a visit's completion rows and line snapshots and reads them back.
 * list_visit_completion_ids is the base: the choice of the counting completion, the
 * already-completed check and the conflict view all start from the ids it returns. The two insert
 * functions write a row first and log it through tx.appended second, on the caller's transaction,
 * so after an error the caller must not commit. The conflict view replays the snapshots of the
 * completions that do not count and keeps the last state of each used line.
 */
#include "domains/scheduling/visit_completion.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::visits {

// A completion exists here as soon as one of the three tables names it, so a visit with no
// completion row but with a stock movement under c1 still yields c1. UNION drops duplicates, which
// lets callers read size() as the number of distinct completions. Deleted rows must stay in:
// settle_visit_completions marks set-aside lines deleted, and their ids still have to be found
// afterwards.
Result<std::vector<std::string>> list_visit_completion_ids(Connection& db, std::string_view appointment_id) {
  auto failed = [&](const std::string& e) {
    return fail(fmt::format("reading the completions of visit {}: {}", appointment_id, e));
  };
  auto st = db.prepare_cached(
      "SELECT id FROM visit_completions WHERE appointment_id = ?1 "
      "UNION SELECT completion_id FROM appointment_materials_used WHERE appointment_id = ?1 AND completion_id IS "
      "NOT NULL "
      "UNION SELECT completion_id FROM inventory_transactions WHERE reference_type = 'appointment' AND "
      "reference_id = ?1 AND completion_id IS NOT NULL");
  if (!st) return failed(st.error());
  st->bind(1, appointment_id);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return failed(row.error());
    if (!*row) return out;
    out.push_back(st->text(0));
  }
}

// The result depends on the set of ids and not on their order, so two computers holding the same
// ids choose the same completion. The comparison is textual: of "a9" and "a10" it picks "a10".
std::optional<std::string> counting_completion_of(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  return *std::min_element(ids.begin(), ids.end());
}

Result<std::optional<std::string>> find_counting_completion(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto ids, list_visit_completion_ids(db, appointment_id));
  return counting_completion_of(ids);
}

// The check takes no lock of its own, so its answer holds only while the caller's transaction
// keeps other writers out.
Status ensure_visit_not_completed(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto ids, list_visit_completion_ids(db, appointment_id));
  if (!ids.empty()) return fail(std::string(kVisitAlreadyCompleted));
  return ok();
}

Status insert_visit_completion(WriteTransaction& tx, std::string_view completion_id, std::string_view appointment_id,
                               std::string_view time) {
  if (auto r = tx.db().execute("INSERT INTO visit_completions (id, appointment_id, created_at, updated_at, is_deleted) "
                               "VALUES (?, ?, ?, ?, 0)",
                               completion_id, appointment_id, time, time);
      !r)
    return fail(fmt::format("recording the completion of visit {}: {}", appointment_id, r.error()));
  if (auto r = tx.appended("visit_completions", completion_id); !r)
    return fail(fmt::format("logging the completion of visit {}: {}", appointment_id, r.error()));
  return ok();
}

// Each call adds a row and never updates one, so a used line recorded twice has two rows with the
// same used_id. get_visit_completion_conflict takes the greatest id as the latest state, so ids
// made later must also sort later.
Status insert_visit_completion_line(WriteTransaction& tx, std::string_view completion_id, std::string_view appointment_id,
                                    std::string_view used_id, const CompletionLineData& line, bool removed,
                                    std::string_view time) {
  const std::string id = new_prefixed_id(tx.context(), "vcl");
  if (auto r = tx.db().execute("INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, item_id, "
                               "quantity_used, unit_cost, is_other_expense, other_expense_description, removed, "
                               "created_at, updated_at, is_deleted) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                               id, completion_id, appointment_id, used_id, line.item_id, line.quantity_used,
                               line.unit_cost, line.is_other_expense, line.other_expense_description, removed ? 1 : 0,
                               time, time);
      !r)
    return fail(fmt::format("recording line {} of visit {}: {}", used_id, appointment_id, r.error()));
  if (auto r = tx.appended("visit_completion_lines", id); !r)
    return fail(fmt::format("logging line {} of visit {}: {}", used_id, appointment_id, r.error()));
  return ok();
}

Result<std::optional<VisitCompletionConflict>> get_visit_completion_conflict(Connection& db,
                                                                            std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto ids, list_visit_completion_ids(db, appointment_id));
  // This is a success holding no conflict, not an error.
  if (ids.size() < 2) return std::optional<VisitCompletionConflict>{};
  // After sorting, the front is the same id that counting_completion_of would give, and rank holds
  // each completion's place: c1, c2, c3 become 0, 1, 2.
  std::sort(ids.begin(), ids.end());
  std::map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < ids.size(); ++i) rank[ids[i]] = i;

  auto failed = [&](const std::string& e) {
    return fail(fmt::format("reading what visit {} recorded: {}", appointment_id, e));
  };
  // The LEFT JOIN keeps lines without an item, such as other expenses; their name and unit come
  // back null.
  auto st = db.prepare(
      "SELECT l.id, l.completion_id, l.used_id, l.item_id, l.quantity_used, l.unit_cost, l.is_other_expense, "
      "l.other_expense_description, l.removed, i.name, i.unit FROM visit_completion_lines l LEFT JOIN "
      "inventory_items i ON i.id = l.item_id WHERE l.appointment_id = ?");
  if (!st) return failed(st.error());
  st->bind(1, appointment_id);
  struct Group {
    std::string first_id;
    std::string latest_id;
    std::string latest_completion;
    bool removed = false;
    SetAsideLine line;
  };
  std::map<std::string, Group> groups;
  for (;;) {
    auto row = st->step();
    if (!row) return failed(row.error());
    if (!*row) break;
    const std::string completion = st->text(1);
    // The counting completion's lines are not in conflict. An id found only in the journal has no
    // rank, and skipping it here keeps rank.at from throwing in the sort below.
    if (completion == ids.front() || !rank.contains(completion)) continue;
    const std::string line_id = st->text(0);
    const std::string used_id = st->text(2);
    auto [it, fresh] = groups.try_emplace(used_id);
    Group& g = it->second;
    // The query sets no order, so the first and latest ids are found by comparison. The fresh test
    // is needed for first_id, because no id sorts below the empty string it starts with. Rows
    // vcl2, vcl1, vcl3 end with first vcl1 and latest vcl3.
    if (fresh || line_id < g.first_id) g.first_id = line_id;
    if (fresh || line_id > g.latest_id) {
      g.latest_id = line_id;
      g.latest_completion = completion;
      g.removed = st->int64(8) != 0;
      g.line = SetAsideLine{used_id,         st->opt_text(3), st->opt_text(9),     st->opt_text(10),
                            st->real(4),     st->real(5),     st->int64(6) == 1, st->opt_text(7)};
    }
  }
  std::vector<const Group*> kept;
  // Only the latest snapshot decides: a line added and later removed disappears, although its
  // earlier snapshot is still stored. The pointers stay valid because groups is not changed after
  // this.
  for (const auto& [used, g] : groups)
    if (!g.removed) kept.push_back(&g);
  std::sort(kept.begin(), kept.end(), [&](const Group* a, const Group* b) {
    const auto ra = rank.at(a->latest_completion), rb = rank.at(b->latest_completion);
    if (ra != rb) return ra < rb;
    return a->first_id < b->first_id;
  });
  VisitCompletionConflict out{ids.front(), {}};
  for (const Group* g : kept) out.set_aside.push_back(g->line);
  return std::optional<VisitCompletionConflict>{std::move(out)};
}

}  // namespace kalvoro::db::visits
