/*
 * Keeps the service catalogue: categories, services and the recipe of inventory items each service
 * uses, with the cost and capacity worked out from that recipe. Reads take a plain connection.
 * Writes open a transaction from the pool, change the row, report the change to that transaction
 * with the encoded record, and commit last, so an early return commits nothing. Recipe rows are
 * keyed by service and item, and duplicates of a pair may be stored: reads show the visible row,
 * while the conflict list reports those set aside.
 */
#include "domains/billing/services.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/number_bounds.hpp"
#include "core/ids.hpp"
#include "domains/billing/billing.hpp"
#include "sync/natural_key.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::services {

namespace {

// A NULL flag counts as live. The column has no table prefix, so this fits queries where one table
// has `is_deleted`; joins spell the test out with an alias.
constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

// Text of nothing but whitespace gives an empty string, which lets the conflict check treat blank
// and missing notes alike.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

Result<WriteTransaction> begin(const AppContext& ctx, const PoolHandle& pool) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  return tx;
}

Status commit(WriteTransaction& tx) {
  if (auto r = tx.commit(); !r) return fail("Failed to commit transaction: " + r.error());
  return ok();
}

// Visible recipe rows joined with their live items, for one service or (with no id) for every
// active service, in recipe order within each service.
Result<std::vector<ServiceMaterialView>> read_views(Connection& db, std::optional<std::string_view> service_id) {
  // Only the single-service form holds a placeholder, so the bind below must run under the same
  // condition.
  const std::string scope =
      service_id ? std::string("sm.service_id = ?")
                 : fmt::format("sm.service_id IN (SELECT id FROM services WHERE is_active = 1 AND {})", kLive);
  // The inner join drops a recipe row whose item is missing or deleted, so that row adds no cost
  // and sets no limit on capacity.
  ASSIGN_OR_RETURN(
      auto st,
      db.prepare_cached(fmt::format(
          "SELECT sm.id, sm.service_id, sm.item_id, i.name, i.unit, CAST(i.cost_per_unit AS REAL), "
          "CAST(i.quantity_in_stock AS REAL), CAST(COALESCE(i.reserved_quantity, 0) AS REAL), "
          "CAST(sm.quantity_needed AS REAL), sm.notes FROM service_materials sm JOIN inventory_items i ON i.id = "
          "sm.item_id AND (i.is_deleted = 0 OR i.is_deleted IS NULL) WHERE {} AND {} ORDER BY sm.service_id, "
          "sm.created_at, sm.id",
          scope, natural_key_visible_predicate(kServiceMaterialsKey, "sm"))));
  if (service_id) st.bind(1, *service_id);
  std::vector<ServiceMaterialView> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ServiceMaterialView v;
    v.id = st.text(0);
    v.service_id = st.text(1);
    v.item_id = st.text(2);
    v.item_name = st.text(3);
    v.item_unit = st.text(4);
    v.item_cost_per_unit = st.real(5);
    v.item_quantity_in_stock = st.real(6);
    v.item_reserved_quantity = st.real(7);
    v.quantity_needed = st.real(8);
    v.notes = st.opt_text(9);
    // Cost of this item for one performance of the service: 4 units at 2.5 each give 10.
    v.line_cost = v.item_cost_per_unit * v.quantity_needed;
    out.push_back(std::move(v));
  }
  return out;
}

// Joins a service to its recipe and derives the figures that are not stored. Cost and capacity are
// taken from `materials` before it is moved into the result; moving it earlier would leave them
// computed from an emptied list.
ServiceWithMaterials with_materials(const Service& s, std::vector<ServiceMaterialView> materials) {
  ServiceWithMaterials w;
  w.id = s.id;
  w.name = s.name;
  w.description = s.description;
  w.category = s.category;
  w.default_duration = s.default_duration;
  w.base_price = s.base_price.value_or(0.0);
  w.is_active = s.is_active;
  for (const auto& m : materials) w.total_material_cost += m.line_cost;
  const auto cap = service_capacity(materials);
  w.capacity = cap.capacity;
  w.limiting_factor = cap.limiting_item;
  w.materials = std::move(materials);
  w.created_at = s.created_at;
  w.updated_at = s.updated_at;
  return w;
}

}  // namespace

// ---- Categories ------------------------------------------------------------------------------

Result<std::vector<ServiceCategory>> list_service_categories(Connection& db) {
  return query_records<ServiceCategory>(
      db, fmt::format("SELECT {} FROM service_categories WHERE is_active = 1 AND {} ORDER BY name",
                      record_columns<ServiceCategory>(), kLive));
}

// Does not ask for `is_active`, so a deactivated category that the list leaves out can still be
// read by its id. No match gives an empty optional, not an error.
Result<std::optional<ServiceCategory>> get_service_category(Connection& db, std::string_view id) {
  return query_record<ServiceCategory>(
      db, fmt::format("SELECT {} FROM service_categories WHERE id = ? AND {}", record_columns<ServiceCategory>(), kLive),
      id);
}

Result<ServiceCategory> create_service_category(const AppContext& ctx, const PoolHandle& pool,
                                                const CreateServiceCategoryInput& input, std::string id,
                                                std::string now) {
  auto c = record::from_input<ServiceCategory>(input);
  // The default colour is filled in before the insert, so the stored row and the reported record
  // both carry it.
  if (!c.color) c.color = std::string(kDefaultCategoryColor);
  c.id = std::move(id);
  c.is_active = 1;
  c.created_at = now;
  c.updated_at = std::move(now);
  ASSIGN_OR_RETURN(auto tx, begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), c));
  RETURN_IF_ERROR(tx.created("service_categories", c.id, json::encode(c)));
  RETURN_IF_ERROR(commit(tx));
  return c;
}

Result<ServiceCategory> update_service_category(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                                const UpdateServiceCategoryInput& input, std::string now) {
  ASSIGN_OR_RETURN(auto tx, begin(ctx, pool));
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto stored,
                   query_record<ServiceCategory>(
                       db, fmt::format("SELECT {} FROM service_categories WHERE id = ?", record_columns<ServiceCategory>()),
                       id));
  if (!stored) return fail(std::string("Service category not found"));
  ServiceCategory c = std::move(*stored);
  // Kept before the merge overwrites the name, since the services to rename are found by the old
  // one.
  const std::string old_name = c.name;
  record::merge_update(c, input);
  c.updated_at = now;
  RETURN_IF_ERROR(update_record(db, c));
  RETURN_IF_ERROR(tx.updated("service_categories", c.id, json::encode(c)));
  if (c.name != old_name) {
    // Services hold the category's name, so they follow a rename; an exact match only.
    ASSIGN_OR_RETURN(auto carrying,
                     query_records<Service>(db,
                                            fmt::format("SELECT {} FROM services WHERE category = ? AND {}",
                                                        record_columns<Service>(), kLive),
                                            old_name));
    // Services are changed one at a time because each needs its own change report. The copy in
    // memory gets the same name and time as the row, so the encoded record matches what was
    // stored. Inactive services are renamed too, as the query filters on deletion only.
    for (auto& s : carrying) {
      RETURN_IF_ERROR(db.execute("UPDATE services SET category = ?, updated_at = ? WHERE id = ?", c.name, now, s.id));
      s.category = c.name;
      s.updated_at = now;
      RETURN_IF_ERROR(tx.updated("services", s.id, json::encode(s)));
    }
  }
  RETURN_IF_ERROR(commit(tx));
  return c;
}

// Leaves the services alone: they hold the category as text and keep that name after it is gone.
Status delete_service_category(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, begin(ctx, pool));
  RETURN_IF_ERROR(tx.deleted("service_categories", id));
  return commit(tx);
}

// ---- Services --------------------------------------------------------------------------------

std::optional<std::string> validate_service_fields(std::optional<std::int32_t> default_duration, double base_price) {
  // The finite test is needed beside the sign test because NaN is not less than 0 and would pass.
  // A price of 0 is allowed; a duration may be absent, but 0 minutes is refused.
  if (!std::isfinite(base_price) || base_price < 0)
    return fmt::format("Base price must be a finite, non-negative number (got {}).", shortest_decimal(base_price));
  if (auto big = above_bound(base_price, kMaxMoney, "Base price")) return big;
  if (default_duration && *default_duration <= 0)
    return fmt::format("Default duration must be a positive number of minutes (got {}).", *default_duration);
  return std::nullopt;
}

Result<std::vector<Service>> list_services(Connection& db) {
  return query_records<Service>(db, fmt::format("SELECT {} FROM services WHERE is_active = 1 AND {} ORDER BY category, "
                                                "name",
                                                record_columns<Service>(), kLive));
}

// One shared definition for both installing the index and searching it, so the two cannot drift
// apart.
const search::IndexDef& service_search_index() {
  static const search::IndexDef index{"service_search", "services", "{0}.name", {"name"}, {}, "name"};
  return index;
}

Result<std::vector<Service>> search_services(Connection& db, const std::string& query,
                                             std::optional<std::int64_t> limit) {
  search::ListShape list;
  list.table = "services";
  list.alias = "s";
  list.select = record_columns<Service>("s");
  list.where = "s.is_active = 1 AND (s.is_deleted = 0 OR s.is_deleted IS NULL)";
  // This order has the same columns as `idx_services_list`, the index named for the walk below and
  // created in install_service_search. Change the order, the index name and its columns together.
  list.order = "s.category, s.name";
  list.walk_index = "idx_services_list";
  ASSIGN_OR_RETURN(auto st, search::search_statement(db, service_search_index(), list, {.query = query, .fields = {"s.name"}}, limit));
  return read_records<Service>(st);
}

Status install_service_search(Connection& db) {
  RETURN_IF_ERROR(db.exec("CREATE INDEX IF NOT EXISTS idx_services_list ON services(category, name)"));
  return search::install_index(db, service_search_index());
}

Result<std::vector<ServiceWithMaterials>> list_services_with_materials(Connection& db) {
  ASSIGN_OR_RETURN(auto list, list_services(db));
  // Every recipe in one read, instead of one query per service and per item.
  ASSIGN_OR_RETURN(auto views, read_views(db, std::nullopt));
  std::map<std::string, std::vector<ServiceMaterialView>, std::less<>> by_service;
  // The views arrive sorted by service and then in recipe order, and appending keeps that order
  // within each group.
  for (auto& v : views) by_service[v.service_id].push_back(std::move(v));
  std::vector<ServiceWithMaterials> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    auto it = by_service.find(s.id);
    // The result follows the order of list_services, by category and name, not the map's. A
    // service without a recipe gets an empty list. Moving out of the map is fine because each
    // service id is looked up once.
    out.push_back(with_materials(s, it == by_service.end() ? std::vector<ServiceMaterialView>{} : std::move(it->second)));
  }
  return out;
}

Result<std::optional<ServiceWithMaterials>> get_service(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto s, query_record<Service>(db,
                                                 fmt::format("SELECT {} FROM services WHERE id = ? AND {}",
                                                             record_columns<Service>(), kLive),
                                                 id));
  // An unknown or deleted id is an empty result, not an error. An inactive service is still
  // returned, with its recipe.
  if (!s) return std::optional<ServiceWithMaterials>{};
  ASSIGN_OR_RETURN(auto materials, list_service_materials(db, id));
  return std::optional<ServiceWithMaterials>{with_materials(*s, std::move(materials))};
}

Result<Service> create_service(const AppContext& ctx, const PoolHandle& pool, const CreateServiceInput& input,
                               std::string id, std::string now) {
  auto s = record::from_input<Service>(input);
  // A missing price becomes 0 before the check dereferences it. The check runs before the
  // transaction begins, so refused input never opens one.
  if (!s.base_price) s.base_price = 0.0;
  if (auto bad = validate_service_fields(s.default_duration, *s.base_price)) return fail(*bad);
  s.id = std::move(id);
  s.is_active = 1;
  s.created_at = now;
  s.updated_at = std::move(now);
  ASSIGN_OR_RETURN(auto tx, begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), s));
  RETURN_IF_ERROR(tx.created("services", s.id, json::encode(s)));
  RETURN_IF_ERROR(commit(tx));
  return s;
}

Result<Service> update_service(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                               const UpdateServiceInput& input, std::string now) {
  ASSIGN_OR_RETURN(auto tx, begin(ctx, pool));
  ASSIGN_OR_RETURN(auto stored,
                   query_record<Service>(tx.db(), fmt::format("SELECT {} FROM services WHERE id = ?", record_columns<Service>()),
                                         id));
  if (!stored) return fail(std::string("Service not found"));
  Service s = std::move(*stored);
  record::merge_update(s, input);
  if (!s.base_price) s.base_price = 0.0;
  // Checked after the merge, so the rules apply to the whole row about to be stored, including
  // values the input left unchanged.
  if (auto bad = validate_service_fields(s.default_duration, *s.base_price)) return fail(*bad);
  s.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(tx.db(), s));
  RETURN_IF_ERROR(tx.updated("services", s.id, json::encode(s)));
  RETURN_IF_ERROR(commit(tx));
  return s;
}

Status delete_service(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, begin(ctx, pool));
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto deleted, query_scalar<std::optional<std::int64_t>>(
                                     db, "SELECT is_deleted FROM services WHERE id = ?", std::nullopt, id));
  if (deleted && *deleted == 1) return ok();  // already removed: nothing to do, no error
  // Collects every undeleted recipe row, including duplicates that the visible reads hide, so none
  // outlives the service. They are removed in the same transaction as the service and before it;
  // no survivor is named because the whole recipe goes.
  ASSIGN_OR_RETURN(auto ids, query_column<std::string>(
                                 db, "SELECT id FROM service_materials WHERE service_id = ? AND COALESCE(is_deleted, 0) = 0",
                                 id));
  RETURN_IF_ERROR(remove_by_natural_key(db, ctx, kServiceMaterialsKey, ids, std::nullopt));
  RETURN_IF_ERROR(tx.deleted("services", id));
  return commit(tx);
}

// ---- Recipes and capacity --------------------------------------------------------------------

std::optional<std::string> validate_quantity_needed(double quantity) {
  // Zero is refused here, unlike for a price, because service_capacity divides by this quantity.
  if (!std::isfinite(quantity) || quantity <= 0)
    return fmt::format("Quantity needed must be a finite, positive number (got {}).", shortest_decimal(quantity));
  return above_bound(quantity, kMaxCount, "Quantity needed");
}

Result<std::vector<ServiceMaterialView>> list_service_materials(Connection& db, std::string_view service_id) {
  return read_views(db, service_id);
}

// Tells how many times the service can be performed with the unreserved stock, and which item runs
// out first. With 10 in stock, 3 reserved and 2 needed, 7 / 2 is 3.5, so that item allows 3. With
// no usable materials both fields stay empty, which means no limit is known rather than 0.
ServiceCapacity service_capacity(const std::vector<ServiceMaterialView>& materials) {
  ServiceCapacity out;
  for (const auto& m : materials) {
    // Written as a negation so that NaN is skipped along with zero and negative quantities.
    if (!(m.quantity_needed > 0)) continue;
    double free = m.item_quantity_in_stock - m.item_reserved_quantity;
    // Stock reserved beyond what is held counts as none, as does a NaN difference, so the capacity
    // never goes below 0.
    if (!(free > 0)) free = 0;
    const double ratio = std::floor(free / m.quantity_needed);
    std::int32_t cap;
    // NaN and values beyond the 32-bit range are settled before the cast, since converting them to
    // an integer is undefined in C++.
    if (std::isnan(ratio)) cap = 0;
    else if (ratio >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
      cap = std::numeric_limits<std::int32_t>::max();
    else cap = static_cast<std::int32_t>(ratio);
    // Strictly less, so when two items allow the same number the earlier one in recipe order is
    // named.
    if (!out.capacity || cap < *out.capacity) {
      out.capacity = cap;
      out.limiting_item = m.item_name;
    }
  }
  return out;
}

// The array always has two places, count then item name, with null for an absent value: a service
// without materials gives [null, null].
Json capacity_json(const ServiceCapacity& capacity) {
  Json out = Json::array();
  out.push_back(capacity.capacity ? Json(*capacity.capacity) : Json(nullptr));
  out.push_back(capacity.limiting_item ? Json(*capacity.limiting_item) : Json(nullptr));
  return out;
}

Result<ServiceMaterial> add_service_material(const AppContext& ctx, const PoolHandle& pool,
                                             const AddServiceMaterialInput& input, std::string now) {
  ServiceMaterial m = record::from_input<ServiceMaterial>(input);
  m.id = new_prefixed_id(ctx, "sk");
  if (auto bad = validate_quantity_needed(m.quantity_needed)) return fail(*bad);
  m.created_at = std::move(now);
  ASSIGN_OR_RETURN(auto tx, begin(ctx, pool));
  Connection& db = tx.db();
  // The guard and the insert are one statement: a pair that already has a live row here, shown or
  // set aside, is not added twice.
  RETURN_IF_ERROR(db.execute(
      "INSERT INTO service_materials (id, service_id, item_id, quantity_needed, notes, created_at) SELECT ?, ?, ?, ?, "
      "?, ? WHERE NOT EXISTS (SELECT 1 FROM service_materials WHERE service_id = ? AND item_id = ? AND "
      "COALESCE(is_deleted, 0) = 0)",
      m.id, m.service_id, m.item_id, m.quantity_needed, m.notes, m.created_at, m.service_id, m.item_id));
  // Zero changed rows means the guard found a live row for the pair. This must be read straight
  // after the insert, before another write on the connection replaces the count.
  if (db.changes() == 0) return fail(std::string("This item is already added to the service"));
  RETURN_IF_ERROR(tx.created("service_materials", m.id, json::encode(m)));
  RETURN_IF_ERROR(commit(tx));
  return m;
}

Result<ServiceMaterial> update_service_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                                const UpdateServiceMaterialInput& input) {
  ASSIGN_OR_RETURN(auto tx, begin(ctx, pool));
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto stored, query_record<ServiceMaterial>(
                                    db,
                                    fmt::format("SELECT {} FROM service_materials WHERE id = ? AND {}",
                                                record_columns<ServiceMaterial>(), kLive),
                                    id));
  if (!stored) return fail(std::string("Service material not found"));
  // A duplicate that was set aside is live but not shown, so editing it would change nothing the
  // user sees; it is refused with a message instead. The duplicate test takes no alias argument,
  // so keep the name `h` for the table here.
  ASSIGN_OR_RETURN(auto set_aside,
                   db.query_value(fmt::format("SELECT 1 FROM service_materials h WHERE h.id = ? AND {}",
                                              natural_key_duplicate_sql(kServiceMaterialsKey)),
                                  id));
  if (set_aside)
    return fail(std::string(
        "This item was also added to this service on another device. Refresh to see the current materials."));
  ServiceMaterial m = std::move(*stored);
  record::merge_update(m, input);
  if (auto bad = validate_quantity_needed(m.quantity_needed)) return fail(*bad);
  // Writes just the quantity and the notes. If the update input gains another field, add it here
  // too, or the reported record will differ from the stored row.
  RETURN_IF_ERROR(
      db.execute("UPDATE service_materials SET quantity_needed = ?, notes = ? WHERE id = ?", m.quantity_needed, m.notes, m.id));
  RETURN_IF_ERROR(tx.updated("service_materials", m.id, json::encode(m)));
  RETURN_IF_ERROR(commit(tx));
  return m;
}

Status remove_service_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, begin(ctx, pool));
  Connection& db = tx.db();
  // Looked up before anything is removed, because the survivor of the pair is passed on to the
  // removal below.
  ASSIGN_OR_RETURN(auto rows, live_rows_by_natural_key(db, kServiceMaterialsKey, id));
  if (!rows) return ok();  // missing or already removed: nothing changes
  // Every live row of the pair goes, so no twin set aside earlier shows up once this one is gone.
  ASSIGN_OR_RETURN(auto all, query_column<std::string>(
                                 db,
                                 "SELECT o.id FROM service_materials o JOIN service_materials r ON r.id = ? AND "
                                 "o.service_id = r.service_id AND o.item_id = r.item_id WHERE COALESCE(o.is_deleted, 0) = 0",
                                 id));
  RETURN_IF_ERROR(remove_by_natural_key(db, ctx, kServiceMaterialsKey, all, rows->survivor));
  return commit(tx);
}

// Lists the set-aside duplicates of a service whose quantity or notes differ from what the visible
// rows show. Duplicates that say the same are left out, as nothing would be lost by ignoring them.
Result<std::vector<ServiceMaterialConflict>> get_service_material_conflicts(Connection& db,
                                                                            std::string_view service_id) {
  struct SetAside {
    std::string id, item_id;
    double quantity;
    std::optional<std::string> notes, item_name;
  };
  // Read in full first, so the statement is finished before the loop below prepares one for each
  // row.
  std::vector<SetAside> rows;
  {
    // A left join keeps a duplicate whose item no longer exists; it is reported with an empty
    // name.
    ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format(
                                  "SELECT h.id, h.item_id, CAST(h.quantity_needed AS REAL), h.notes, i.name FROM "
                                  "service_materials h LEFT JOIN inventory_items i ON i.id = h.item_id WHERE "
                                  "h.service_id = ? AND {} ORDER BY i.name, h.id",
                                  natural_key_duplicate_sql(kServiceMaterialsKey))));
    st.bind(1, service_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      rows.push_back(SetAside{st.text(0), st.text(1), st.real(2), st.opt_text(3), st.opt_text(4)});
    }
  }
  std::vector<ServiceMaterialConflict> out;
  for (const auto& h : rows) {
    ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format(
                                  "SELECT a.id, CAST(a.quantity_needed AS REAL), a.notes FROM service_materials a "
                                  "WHERE a.service_id = ? AND a.item_id = ? AND {} ORDER BY a.id",
                                  natural_key_visible_predicate(kServiceMaterialsKey, "a"))));
    st.bind_all(service_id, h.item_id);
    std::vector<std::string> ids;
    std::vector<double> quantities;
    std::vector<std::string> notes;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      ids.push_back(st.text(0));
      quantities.push_back(st.real(1));
      notes.push_back(trim(st.opt_text(2).value_or("")));
    }
    // With no visible row for the pair there is nothing to compare against, so no conflict is
    // reported.
    if (ids.empty()) continue;
    const std::string own_notes = trim(h.notes.value_or(""));
    bool quantity_match = false, notes_match = false;
    // The tolerance absorbs rounding in decimal fractions: 0.1 + 0.2 and 0.3 count as equal.
    // Quantity and notes are matched separately, so with several visible rows they may match
    // different ones.
    for (double q : quantities) quantity_match = quantity_match || std::abs(q - h.quantity) <= 1e-9;
    for (const auto& n : notes) notes_match = notes_match || n == own_notes;
    if (quantity_match && notes_match) continue;
    // The first flag is true when the first visible row's id lacks the "sk-" prefix, the last when
    // the notes differ. With 2 shown and 3 set aside under equal notes, the entry carries both
    // quantities and a false last flag.
    out.push_back(ServiceMaterialConflict{h.item_id, h.item_name.value_or(""), quantities,
                                          !ids.front().starts_with("sk-"), h.id, h.quantity, !notes_match});
  }
  return out;
}

}  // namespace kalvoro::db::services
