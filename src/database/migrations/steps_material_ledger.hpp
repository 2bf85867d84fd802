#pragma once
// The visit material ledger as steps 74 and 91 found it: a copy of the stock rules of that time,
// so that those steps do the same on an old file whatever the stock rules become later.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::migrations::frozen {

// Sets a live planned row with live provenance rows to the sum of the ones that count (a hidden
// duplicate service line does not); answers the row's item when the row changed.
Result<std::optional<std::string>> rederive_planned_quantity(Connection& db, std::string_view planned_id);

// An item's reserved quantity from the live plans and uses of its open appointments: per
// appointment MAX(0, planned - MAX(0, used)).
Status recompute_reserved_quantity(Connection& db, std::string_view item_id);

}  // namespace kalvoro::db::migrations::frozen
