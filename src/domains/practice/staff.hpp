#pragma once
// The staff register: one row per person working in the practice. Other rows point at staff ids,
// and the access model finds the signed-in member's role through the live, active staff row whose
// e-mail matches theirs, so every write here is followed by an access refresh in the command layer.
// Each write is one BEGIN IMMEDIATE transaction with its stamps, change-log row and audit row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::staff {

// One row of `staff` without the replication columns. The create input takes the names (required)
// and the optional texts and rate; the update input keeps the names, the role and the active flag
// when absent or null, and clears the other fields on null.
#define KALVORO_STAFF_FIELDS(F)               \
  F(Key, std::string, id)                     \
  F(Required, std::string, first_name)        \
  F(Required, std::string, last_name)         \
  F(Clearable, std::string, email)            \
  F(Clearable, std::string, phone)            \
  F(Optional, std::string, role)              \
  F(Clearable, std::string, specialty)        \
  F(Clearable, std::string, license_number)   \
  F(Clearable, std::string, hire_date)        \
  F(Clearable, double, hourly_rate)           \
  F(Editable, std::int32_t, is_active)        \
  F(Clearable, std::string, notes)            \
  F(Created, std::string, created_at)         \
  F(Stamp, std::string, updated_at)

struct StaffMember {
  KALVORO_ROW(StaffMember, "staff", KALVORO_STAFF_FIELDS)
};
struct CreateStaffInput {
  KALVORO_CREATE_INPUT(CreateStaffInput, KALVORO_STAFF_FIELDS)
};
struct UpdateStaffInput {
  KALVORO_UPDATE_INPUT(UpdateStaffInput, KALVORO_STAFF_FIELDS)
};

// The role a member gets when the input names none.
inline constexpr std::string_view kDefaultRole = "assistant";

// Adds an active member under `id`. `now` is the write's RFC 3339 time; the row's created_at and
// updated_at take it in the table's "YYYY-MM-DD HH:MM:SS" default form.
Result<StaffMember> create_staff_member(const AppContext& ctx, const PoolHandle& pool, const CreateStaffInput& input,
                                        std::string id, std::string_view now);

// Merges the input over the live row and rewrites every column, reading and writing in one
// transaction; updated_at becomes `now` even when nothing else changed. The not-found error
// (kNoRowsError) when no live row has this id.
Result<StaffMember> update_staff_member(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                        const UpdateStaffInput& input, std::string now);

// Soft-deletes the row (again, when it already is). The not-found error when no row has this id.
Status delete_staff_member(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

enum class StaffList {
  Live,    // every live row, active or not
  Active,  // live rows with is_active = 1
};

struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 25;
};
inline constexpr std::int64_t kMaxPageLimit = 500;

// A list ordered by first name, then last name (bytes), then id; optionally one page of it.
Result<std::vector<StaffMember>> list_staff(Connection& db, StaffList list,
                                            const std::optional<PageRequest>& page = std::nullopt);
Result<std::int64_t> count_staff(Connection& db, StaffList list);

// Live, active rows whose role equals `role` exactly (case and blanks count).
Result<std::vector<StaffMember>> staff_by_role(Connection& db, std::string_view role);

// The live row, or the not-found error.
Result<StaffMember> get_staff_member(Connection& db, std::string_view id);

// The index the ordered lists read; installed whenever a database opens.
Status install_staff_indexes(const PoolHandle& pool);

}  // namespace kalvoro::db::staff
