#pragma once
// What a visit derives from the completion rows, used lines and stock movements that arrive from
// other devices: the visit counts as completed as soon as any completion of it is known, the stock
// its plans reserve follows, and each arriving movement is placed before it moves the stock. Every
// operation runs on the replication transaction's connection.
#include <optional>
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
// reservations recomputed; with two or more completions, the later ones are set aside.
Status reconcile_visit_completions(Connection& db, std::string_view appointment_id, std::string_view now);

// Keeps what the counting completion recorded and sets aside what the later ones did: their live used
// lines and stock movements are soft-deleted and the stock they moved is put right (totals, lots,
// what later withdrawals took, the stock-before of later receipts), then the reservations of the items
// involved are recomputed. `excluded` is a movement being applied that has not touched the stock yet.
// Every device derives the same result from the same rows, so nothing here is logged for peers.
Status settle_visit_completions(Connection& db, std::string_view appointment_id, std::string_view counting,
                                std::optional<std::string_view> excluded, std::string_view now);

// After a peer's completion row or used line landed: the visit it belongs to is reconciled. `kind` is
// an entity type or a table name; other kinds, a used line without a completion and rows not held
// here are left alone.
Status reconcile_visit_of_synced_row(Connection& db, std::string_view kind, std::string_view row_id,
                                     std::string_view now);

// Places a movement that arrived from a peer: a receipt movement is settled with its order's other
// receipts; a later completion's movement is set aside without touching the stock; a counting
// completion's movement first settles the visit; anything else is applied to the stock.
Status set_aside_stray_completion_movements(Connection& db, std::string_view movement_id, std::string_view now);

}  // namespace kalvoro::db::visits
