#pragma once
// What a visit derives from the completion rows, used lines and stock movements that arrive from
// other devices: the visit counts as completed as soon as any completion of it is known, the stock
// its plans reserve follows, and each arriving movement is placed before it moves the stock. Every
// operation runs on the replication transaction's connection.
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::visits {

// Recomputes the reservation of every item planned on the visit, removed plans included.
Status refresh_planned_item_reservations(Connection& db, std::string_view appointment_id);

// A scheduled or confirmed visit with any completion (a completion row, a used line or a visit
// movement naming one, removed ones included) becomes completed; the status field's stamp then hashes
// the derived value. Answers whether the status changed.
Result<bool> derive_completed_status(Connection& db, std::string_view appointment_id);

// The visit's completions as they now stand: its status derived and, when that changed it, its
// reservations recomputed.
Status reconcile_visit_completions(Connection& db, std::string_view appointment_id);

// After a peer's completion row or used line landed: the visit it belongs to is reconciled. `kind` is
// an entity type or a table name; other kinds, a used line without a completion and rows not held
// here are left alone.
Status reconcile_visit_of_synced_row(Connection& db, std::string_view kind, std::string_view row_id);

// Places a movement that arrived from a peer: its effect on the stock is applied.
Status set_aside_stray_completion_movements(Connection& db, std::string_view movement_id, std::string_view now);

}  // namespace kalvoro::db::visits
