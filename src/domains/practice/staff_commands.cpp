/*
 * Registers the staff commands and hands each call to the functions in db::staff. The two list
 * commands share one helper that answers a plain array or a page with its total. The writes get
 * their id and time from here, run in a transaction of their own inside db::staff, and pass their
 * result through refreshed on the way out.
 */
#include "domains/practice/staff_commands.hpp"

#include "core/ids.hpp"
#include "domains/practice/staff.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace staff = db::staff;
using staff::StaffMember;

// Without `page` a list answers the whole array; with it, {"staff": [...], "total": n}.
struct StaffPage {
  std::vector<StaffMember> staff;
  // Counts all rows of the list, not those on the page: 60 members read 25 at a time give 60 on
  // each page, even on one past the end.
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(StaffPage, staff, total)
};
using StaffList = std::variant<std::vector<StaffMember>, StaffPage>;

struct ListArgs {
  std::optional<PageArg> page;
  KALVORO_ARGS(ListArgs, page)
};
struct RoleArgs {
  std::string role;
  KALVORO_ARGS(RoleArgs, role)
};
struct CreateArgs {
  staff::CreateStaffInput input;
  KALVORO_ARGS(CreateArgs, input)
};
struct UpdateArgs {
  std::string id;
  staff::UpdateStaffInput input;
  KALVORO_ARGS(UpdateArgs, id, input)
};

// The two StaffList names differ: the result is the variant above, while staff::StaffList is the
// enum that picks live or active rows.
Result<StaffList> list(db::Connection& db, staff::StaffList which, const std::optional<PageArg>& page) {
  if (!page) {
    ASSIGN_OR_RETURN(auto rows, staff::list_staff(db, which));
    return StaffList{std::move(rows)};
  }
  // list_staff binds limit and offset unchecked, so the page is tested here, before any query
  // runs.
  RETURN_IF_ERROR(check_page(*page, staff::kMaxPageLimit));
  ASSIGN_OR_RETURN(auto rows, staff::list_staff(db, which, staff::PageRequest{page->offset, page->limit}));
  ASSIGN_OR_RETURN(auto total, staff::count_staff(db, which));
  return StaffList{StaffPage{std::move(rows), total}};
}

// A staff write can give the signed-in member another role: their access is worked out again once
// the write has committed. A failed write changes nothing and recomputes nothing.
template <class R>
R refreshed(CommandContext& ctx, R result) {
  // The write has already returned when this runs, as it is evaluated as the argument. The result
  // goes back unchanged, so the caller still sees the row or the error.
  if (result) refresh_access_role(ctx.app());
  return result;
}

}  // namespace

void register_staff_commands(CommandRegistry& registry) {
  registry.command("get_staff_members", [](db::Connection& db, ListArgs a) {
    return list(db, staff::StaffList::Live, a.page);
  });
  registry.command("get_active_staff", [](db::Connection& db, ListArgs a) {
    return list(db, staff::StaffList::Active, a.page);
  });
  registry.command("get_staff_member", [](db::Connection& db, IdArgs a) { return staff::get_staff_member(db, a.id); });
  registry.command("get_staff_by_role", [](db::Connection& db, RoleArgs a) { return staff::staff_by_role(db, a.role); });

  registry.command("create_staff_member", [](Writer& w, CommandContext& ctx, CreateArgs a) {
    // The id is made here, so the caller of the command cannot choose it.
    return refreshed(ctx, staff::create_staff_member(w.app(), w.pool, a.input, new_uuid_v4(), w.now));
  });
  registry.command("update_staff_member", [](Writer& w, CommandContext& ctx, UpdateArgs a) {
    return refreshed(ctx, staff::update_staff_member(w.app(), w.pool, a.id, a.input, w.now));
  });
  // There is no row to return, so this answers a bare Status, which refreshed tests in the same
  // way as a Result.
  registry.command("delete_staff_member", [](Writer& w, CommandContext& ctx, IdArgs a) -> Status {
    return refreshed(ctx, staff::delete_staff_member(w.app(), w.pool, a.id));
  });
}

}  // namespace kalvoro::main
