/*
 * Reads and writes the staff rows. Deleted members stay in the table, so the reads that return or
 * count members filter on is_deleted. A create or update changes the row and then reports its full
 * JSON on the same WriteTransaction before the commit, so the row and its report are stored
 * together or not at all.
 */
#include "domains/practice/staff.hpp"

#include <fmt/format.h>

#include "core/number_bounds.hpp"
#include "core/app_context.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::staff {

namespace {

// A NULL is_deleted counts as live, which a plain is_deleted = 0 would miss.
constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

std::string_view list_filter(StaffList list) {
  return list == StaffList::Active ? "(is_deleted = 0 OR is_deleted IS NULL) AND is_active = 1" : kLive;
}

// "2026-12-17T23:40:05.123+00:00" as the table's default stores a time: "2026-12-17 23:40:05".
std::string table_time(std::string_view rfc3339) {
  // The offset is cut off, not applied, so the time must already be in UTC for the stored text to
  // be UTC. A shorter text is kept whole.
  std::string out(rfc3339.substr(0, 19));
  if (out.size() > 10 && out[10] == 'T') out[10] = ' ';
  return out;
}

}  // namespace

Result<StaffMember> get_staff_member(Connection& db, std::string_view id) {
  // The text does not depend on the arguments, so it is built once, on the first call.
  static const std::string sql =
      fmt::format("SELECT {} FROM staff WHERE id = ? AND {}", record_columns<StaffMember>(), kLive);
  ASSIGN_OR_RETURN(auto row, query_record<StaffMember>(db, sql, id));
  if (!row) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  return std::move(*row);
}

Result<StaffMember> create_staff_member(const AppContext& ctx, const PoolHandle& pool, const CreateStaffInput& in,
                                        std::string id, std::string_view now) {
  auto s = record::from_input<StaffMember>(in);
  s.id = std::move(id);
  if (!s.role) s.role = std::string(kDefaultRole);  // an empty role is kept as given
  // The rate is checked before a transaction is opened, so a refused one costs no write lock.
  if (auto bad = check_money(s.hourly_rate, "Hourly rate")) return fail(*bad);
  s.is_active = 1;
  s.created_at = table_time(now);
  s.updated_at = s.created_at;
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), s));
  RETURN_IF_ERROR(tx.created("staff", s.id, json::encode(s)));
  RETURN_IF_ERROR(tx.commit());
  return s;
}

Result<StaffMember> update_staff_member(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                        const UpdateStaffInput& in, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Read inside the transaction: a concurrent update or delete cannot slip between the read and the
  // rewrite, so the fields this input leaves out keep their current values.
  ASSIGN_OR_RETURN(auto s, get_staff_member(tx.db(), id));
  // The merge works on the complete current row, which is why update_record can then write every
  // column without losing a field the input left out.
  record::merge_update(s, in);
  if (auto bad = check_money(s.hourly_rate, "Hourly rate")) return fail(*bad);
  s.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(tx.db(), s));
  RETURN_IF_ERROR(tx.updated("staff", s.id, json::encode(s)));
  RETURN_IF_ERROR(tx.commit());
  return s;
}

Status delete_staff_member(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Rows already deleted are counted too, so a repeated delete succeeds and only an unknown id
  // gives the not-found error.
  ASSIGN_OR_RETURN(auto known, query_scalar<std::int64_t>(tx.db(), "SELECT COUNT(*) FROM staff WHERE id = ?", 0, id));
  if (known == 0) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  // This call does the soft delete as well as the reporting; no other statement here touches the
  // row.
  RETURN_IF_ERROR(tx.deleted("staff", id));
  return tx.commit();
}

Result<std::vector<StaffMember>> list_staff(Connection& db, StaffList list, const std::optional<PageRequest>& page) {
  // The id breaks ties between equal names, so pages never overlap.
  const std::string sql = fmt::format("SELECT {} FROM staff WHERE {} ORDER BY first_name, last_name, id{}",
                                      record_columns<StaffMember>(), list_filter(list),
                                      page ? " LIMIT ? OFFSET ?" : "");
  // The values are bound in the order of the placeholders, limit first: limit 25 and offset 50
  // give rows 51 to 75. Their ranges are not checked here, so the caller must do that.
  if (page) return query_records<StaffMember>(db, sql, page->limit, page->offset);
  return query_records<StaffMember>(db, sql);
}

Result<std::int64_t> count_staff(Connection& db, StaffList list) {
  // Shares list_filter with list_staff, so the total counts by the same rule as the rows it goes
  // with.
  return query_scalar<std::int64_t>(db, fmt::format("SELECT COUNT(*) FROM staff WHERE {}", list_filter(list)), 0);
}

Result<std::vector<StaffMember>> staff_by_role(Connection& db, std::string_view role) {
  static const std::string sql =
      fmt::format("SELECT {} FROM staff WHERE role = ? AND {} ORDER BY first_name, last_name, id",
                  record_columns<StaffMember>(), list_filter(StaffList::Active));
  return query_records<StaffMember>(db, sql, role);
}

Status install_staff_indexes(const PoolHandle& pool) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  // The columns match the ORDER BY of the lists, so rows can be read in order without a sort. IF
  // NOT EXISTS lets this run at every opening.
  return conn.get().execute("CREATE INDEX IF NOT EXISTS idx_staff_name ON staff(first_name, last_name, id)");
}

}  // namespace kalvoro::db::staff
