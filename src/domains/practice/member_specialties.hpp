#pragma once
// Each member's own specialties and professional licence number, one row per cloud account user
// id. The two columns are written by separate calls, each leaving the other alone and bringing a
// soft-deleted row back; each write is one BEGIN IMMEDIATE transaction with its bookkeeping.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::member_specialties {

struct MemberSpecialty {
  std::string user_id;
  std::optional<std::string> specialties;
  std::optional<std::string> license_number;
  KALVORO_JSON_RECORD(MemberSpecialty, user_id, specialties, license_number)
};

// Reads by position a row selected as (id, specialties, license_number).
MemberSpecialty member_specialty_from_row(const Statement& st);

// The live row of the member, or none.
Result<std::optional<MemberSpecialty>> get_member_specialty(Connection& db, std::string_view user_id);
// Every live row, in the database's order.
Result<std::vector<MemberSpecialty>> list_member_specialties(Connection& db);

// Stores the list as compact JSON ([] when empty); a new row has no licence number.
Status set_member_specialty(const AppContext& ctx, const PoolHandle& pool, std::string_view user_id,
                            const std::vector<std::string>& specialties);
// Stores the number trimmed of Unicode white space; absent or blank clears it. A new row has no
// specialties.
Status set_member_license(const AppContext& ctx, const PoolHandle& pool, std::string_view user_id,
                          const std::optional<std::string>& license_number);

}  // namespace kalvoro::db::member_specialties
