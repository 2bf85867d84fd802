#pragma once
// Visit completion records: the completion row a finished visit leaves, its journal of used lines,
// the rule that one completion counts (the smallest id), and the view of what later completions of
// the same visit recorded. Every operation runs on the caller's connection, normally inside its
// BEGIN IMMEDIATE transaction.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::visits {

inline constexpr std::string_view kVisitAlreadyCompleted =
    "This visit was already completed on this computer or on another one.";

// The distinct completion ids of the visit, from the completion rows, the used lines and the
// visit's stock movements (deleted rows included), in no particular order.
Result<std::vector<std::string>> list_visit_completion_ids(Connection& db, std::string_view appointment_id);

// The smallest of `ids` by byte order, or none when empty.
std::optional<std::string> counting_completion_of(const std::vector<std::string>& ids);

// The visit's counting completion (its smallest completion id), or none.
Result<std::optional<std::string>> find_counting_completion(Connection& db, std::string_view appointment_id);

// Fails with kVisitAlreadyCompleted when the visit has any completion id.
Status ensure_visit_not_completed(Connection& db, std::string_view appointment_id);

// Inserts the completion row and its "create" change.
Status insert_visit_completion(WriteTransaction& tx, std::string_view completion_id, std::string_view appointment_id,
                               std::string_view time);

struct CompletionLineData {
  std::optional<std::string> item_id;
  double quantity_used = 0;
  double unit_cost = 0;
  int is_other_expense = 0;
  std::optional<std::string> other_expense_description;
};

// Appends one snapshot of a used line to the completion (new "vcl" id) with its "create" change.
Status insert_visit_completion_line(WriteTransaction& tx, std::string_view completion_id, std::string_view appointment_id,
                                    std::string_view used_id, const CompletionLineData& line, bool removed,
                                    std::string_view time);

struct SetAsideLine {
  std::string used_id;
  std::optional<std::string> item_id;
  std::optional<std::string> item_name;
  std::optional<std::string> item_unit;
  double quantity_used = 0;
  double unit_cost = 0;
  bool is_other_expense = false;
  std::optional<std::string> other_expense_description;
  KALVORO_JSON_RECORD(SetAsideLine, used_id, item_id, item_name, item_unit, quantity_used, unit_cost,
                      is_other_expense, other_expense_description)
};

struct VisitCompletionConflict {
  std::string kept_completion_id;
  std::vector<SetAsideLine> set_aside;
  KALVORO_JSON_RECORD(VisitCompletionConflict, kept_completion_id, set_aside)
};

// None unless the visit has two or more completions; then the counting one and the lines that the
// later completions still hold in place (latest snapshot of each used line, removed ones left out),
// ordered by completion, then by first snapshot.
Result<std::optional<VisitCompletionConflict>> get_visit_completion_conflict(Connection& db,
                                                                            std::string_view appointment_id);

}  // namespace kalvoro::db::visits
