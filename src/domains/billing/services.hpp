#pragma once
// The service catalogue: categories, services and each service's recipe of inventory items, with
// the material cost and how many times a service can still be performed from the stock that open
// appointments have not reserved.
//
// A service names its category by the category's name; renaming a category rewrites that text in
// its services in the same transaction. Recipe rows are natural-key rows (service, item): rows two
// devices added for the same pair while apart stay, one shows and the others are set aside and
// reported as conflicts.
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
#include "store/substring_search.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::services {

using json::Json;

inline constexpr std::string_view kDefaultCategoryColor = "#6366f1";

#define KALVORO_SERVICE_CATEGORY_FIELDS(F) \
  F(Key, std::string, id)                  \
  F(Required, std::string, name)           \
  F(Clearable, std::string, description)   \
  F(Clearable, std::string, color)         \
  F(Editable, std::int32_t, is_active)     \
  F(Created, std::string, created_at)      \
  F(Stamp, std::string, updated_at)

struct ServiceCategory {
  KALVORO_ROW(ServiceCategory, "service_categories", KALVORO_SERVICE_CATEGORY_FIELDS)
};
struct CreateServiceCategoryInput {
  KALVORO_CREATE_INPUT(CreateServiceCategoryInput, KALVORO_SERVICE_CATEGORY_FIELDS)
};
struct UpdateServiceCategoryInput {
  KALVORO_UPDATE_INPUT(UpdateServiceCategoryInput, KALVORO_SERVICE_CATEGORY_FIELDS)
};

// `base_price` is always set on a stored row (the column is NOT NULL); a create without it stores 0
// and an update without it keeps the stored price.
#define KALVORO_SERVICE_FIELDS(F)               \
  F(Key, std::string, id)                       \
  F(Required, std::string, name)                \
  F(Clearable, std::string, description)        \
  F(Clearable, std::string, category)           \
  F(Clearable, std::int32_t, default_duration)  \
  F(Optional, double, base_price)               \
  F(Editable, std::int32_t, is_active)          \
  F(Created, std::string, created_at)           \
  F(Stamp, std::string, updated_at)

struct Service {
  KALVORO_ROW(Service, "services", KALVORO_SERVICE_FIELDS)
};
struct CreateServiceInput {
  KALVORO_CREATE_INPUT(CreateServiceInput, KALVORO_SERVICE_FIELDS)
};
struct UpdateServiceInput {
  KALVORO_UPDATE_INPUT(UpdateServiceInput, KALVORO_SERVICE_FIELDS)
};

// Notes of an update: absent or null keeps the stored text.
#define KALVORO_SERVICE_MATERIAL_FIELDS(F)  \
  F(Key, std::string, id)                   \
  F(Fixed, std::string, service_id)         \
  F(Fixed, std::string, item_id)            \
  F(Required, double, quantity_needed)      \
  F(Optional, std::string, notes)           \
  F(Created, std::string, created_at)

struct ServiceMaterial {
  KALVORO_ROW(ServiceMaterial, "service_materials", KALVORO_SERVICE_MATERIAL_FIELDS)
};
struct AddServiceMaterialInput {
  KALVORO_CREATE_INPUT(AddServiceMaterialInput, KALVORO_SERVICE_MATERIAL_FIELDS)
};
struct UpdateServiceMaterialInput {
  KALVORO_UPDATE_INPUT(UpdateServiceMaterialInput, KALVORO_SERVICE_MATERIAL_FIELDS)
};

// A visible recipe row with its live item.
struct ServiceMaterialView {
  std::string id;
  std::string service_id;
  std::string item_id;
  std::string item_name;
  std::string item_unit;
  double item_cost_per_unit = 0;
  double item_quantity_in_stock = 0;
  double item_reserved_quantity = 0;
  double quantity_needed = 0;
  double line_cost = 0;
  std::optional<std::string> notes;
  KALVORO_JSON_RECORD(ServiceMaterialView, id, service_id, item_id, item_name, item_unit, item_cost_per_unit,
                      item_quantity_in_stock, item_reserved_quantity, quantity_needed, line_cost, notes)
};

struct ServiceCapacity {
  std::optional<std::int32_t> capacity;
  std::optional<std::string> limiting_item;
  bool operator==(const ServiceCapacity&) const = default;
};

struct ServiceWithMaterials {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::int32_t> default_duration;
  double base_price = 0;
  std::optional<std::int32_t> is_active;
  std::vector<ServiceMaterialView> materials;
  double total_material_cost = 0;
  std::optional<std::int32_t> capacity;
  std::optional<std::string> limiting_factor;
  std::string created_at;
  std::string updated_at;
  KALVORO_JSON_RECORD(ServiceWithMaterials, id, name, description, category, default_duration, base_price, is_active,
                      materials, total_material_cost, capacity, limiting_factor, created_at, updated_at)
};

struct ServiceMaterialConflict {
  std::string item_id;
  std::string item_name;
  std::vector<double> kept_quantities;
  bool kept_is_legacy = false;
  std::string set_aside_id;
  double set_aside_quantity = 0;
  bool notes_differ = false;
  KALVORO_JSON_RECORD(ServiceMaterialConflict, item_id, item_name, kept_quantities, kept_is_legacy, set_aside_id,
                      set_aside_quantity, notes_differ)
};

// ---- Categories ------------------------------------------------------------------------------

Result<std::vector<ServiceCategory>> list_service_categories(Connection& db);
Result<std::optional<ServiceCategory>> get_service_category(Connection& db, std::string_view id);
Result<ServiceCategory> create_service_category(const AppContext& ctx, const PoolHandle& pool,
                                                const CreateServiceCategoryInput& input, std::string id,
                                                std::string now);
// A new name reaches the live services that carry the old one, in the same transaction.
Result<ServiceCategory> update_service_category(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                                const UpdateServiceCategoryInput& input, std::string now);
Status delete_service_category(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// ---- Services --------------------------------------------------------------------------------

// Nothing, or the message of the first failed check (price, then duration).
std::optional<std::string> validate_service_fields(std::optional<std::int32_t> default_duration, double base_price);

Result<std::vector<Service>> list_services(Connection& db);
// The listed services whose name holds `query` in lower case, in the list's order, at most `limit`.
Result<std::vector<Service>> search_services(Connection& db, const std::string& query,
                                             std::optional<std::int64_t> limit);
const search::IndexDef& service_search_index();
Status install_service_search(Connection& db);
Result<std::vector<ServiceWithMaterials>> list_services_with_materials(Connection& db);
Result<std::optional<ServiceWithMaterials>> get_service(Connection& db, std::string_view id);
Result<Service> create_service(const AppContext& ctx, const PoolHandle& pool, const CreateServiceInput& input,
                               std::string id, std::string now);
Result<Service> update_service(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                               const UpdateServiceInput& input, std::string now);
// Retires the service with every live recipe row, set-aside ones included.
Status delete_service(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// ---- Recipes and capacity --------------------------------------------------------------------

std::optional<std::string> validate_quantity_needed(double quantity);
Result<std::vector<ServiceMaterialView>> list_service_materials(Connection& db, std::string_view service_id);
ServiceCapacity service_capacity(const std::vector<ServiceMaterialView>& materials);
// [capacity, limiting item] or [null, null].
Json capacity_json(const ServiceCapacity& capacity);

Result<ServiceMaterial> add_service_material(const AppContext& ctx, const PoolHandle& pool,
                                             const AddServiceMaterialInput& input, std::string now);
Result<ServiceMaterial> update_service_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                                const UpdateServiceMaterialInput& input);
// Removes every live row of the row's (service, item) pair; a missing or removed row changes nothing.
Status remove_service_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id);
Result<std::vector<ServiceMaterialConflict>> get_service_material_conflicts(Connection& db,
                                                                            std::string_view service_id);

}  // namespace kalvoro::db::services
