#pragma once
// The practice branding: one "singleton" row of `branding` describing how the practice presents
// itself and the defaults it applies (tax, currency, patient identifier type).
//
// Where it lives: the organization-level fields live in the active database's row, so that billing
// and patients, which read that row, see what was saved; with no organization selected that is
// personal.db. The acquisition folder names a folder on this workstation, so it always lives in
// personal.db. An organization database without a row starts from a copy of personal.db's row.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::branding {

using Json = nlohmann::ordered_json;

// Colours of the dashboard's six summary cards.
struct CardColors {
  std::string patients;
  std::string today;
  std::string week;
  std::string completed;
  std::string revenue;
  std::string profit;
  KALVORO_JSON_RECORD(CardColors, patients, today, week, completed, revenue, profit)
  bool operator==(const CardColors&) const = default;
};

CardColors default_card_colors();

struct Branding {
  std::string practice_name;
  std::optional<std::string> tagline;
  std::optional<std::string> logo_path;
  std::string primary_color;
  std::optional<std::string> secondary_color;
  std::optional<std::string> accent_color;
  std::optional<std::string> contact_email;
  std::optional<std::string> contact_phone;
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> postal_code;
  std::optional<std::string> country;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> website;
  std::optional<std::string> tax_id;
  std::optional<std::string> invoice_footer;
  std::optional<double> default_tax_rate;
  std::optional<std::string> default_tax_name;
  std::optional<std::string> default_patient_id_type;
  std::optional<std::string> default_currency;
  CardColors card_colors = default_card_colors();
  std::optional<std::string> text_color_mode;
  std::optional<std::string> text_color;
  std::optional<std::string> tax_base;
  std::optional<std::string> tax_rounding;
  std::optional<std::string> regimen_fiscal;
  std::optional<std::string> fiscal_name;
  std::optional<std::string> acquisition_folder;
  std::optional<std::string> invoice_thank_you;

  static constexpr std::string_view json_name = "Branding";
  static constexpr std::string_view table_name = "branding";
  // Everything but the name and primary colour may be left out, in the object form and at the end
  // of the array form alike.
  static constexpr auto json_fields() {
    using json::field;
    using json::kDefaulted;
    return std::tuple{field("practice_name", &Branding::practice_name),
                      field("tagline", &Branding::tagline, kDefaulted),
                      field("logo_path", &Branding::logo_path, kDefaulted),
                      field("primary_color", &Branding::primary_color),
                      field("secondary_color", &Branding::secondary_color, kDefaulted),
                      field("accent_color", &Branding::accent_color, kDefaulted),
                      field("contact_email", &Branding::contact_email, kDefaulted),
                      field("contact_phone", &Branding::contact_phone, kDefaulted),
                      field("address", &Branding::address, kDefaulted),
                      field("city", &Branding::city, kDefaulted),
                      field("state", &Branding::state, kDefaulted),
                      field("postal_code", &Branding::postal_code, kDefaulted),
                      field("country", &Branding::country, kDefaulted),
                      field("phone", &Branding::phone, kDefaulted),
                      field("email", &Branding::email, kDefaulted),
                      field("website", &Branding::website, kDefaulted),
                      field("tax_id", &Branding::tax_id, kDefaulted),
                      field("invoice_footer", &Branding::invoice_footer, kDefaulted),
                      field("default_tax_rate", &Branding::default_tax_rate, kDefaulted),
                      field("default_tax_name", &Branding::default_tax_name, kDefaulted),
                      field("default_patient_id_type", &Branding::default_patient_id_type, kDefaulted),
                      field("default_currency", &Branding::default_currency, kDefaulted),
                      field("card_colors", &Branding::card_colors, kDefaulted),
                      field("text_color_mode", &Branding::text_color_mode, kDefaulted),
                      field("text_color", &Branding::text_color, kDefaulted),
                      field("tax_base", &Branding::tax_base, kDefaulted),
                      field("tax_rounding", &Branding::tax_rounding, kDefaulted),
                      field("regimen_fiscal", &Branding::regimen_fiscal, kDefaulted),
                      field("fiscal_name", &Branding::fiscal_name, kDefaulted),
                      field("acquisition_folder", &Branding::acquisition_folder, kDefaulted),
                      field("invoice_thank_you", &Branding::invoice_thank_you, kDefaulted)};
  }
  bool operator==(const Branding&) const = default;
};

// Empty name and primary colour, the default card colours, everything else unset.
Branding default_branding();

// The record as one JSON object with all 31 keys in field order (unset ones null).
Json branding_to_json(const Branding& b);
// The compact text of the card colours, as the `card_colors` column holds it.
std::string card_colors_text(const CardColors& c);

// The two readers; both refuse repeated keys, skip unknown ones and take the array form. Errors
// read from text carry "at line L column C".
Result<Branding> branding_from_text(std::string_view text);
Result<Branding> branding_from_json(const Json& value);

// The `card_colors` column as colours; NULL or "" is the defaults, anything unreadable too (with a
// line on standard error). Never fails.
CardColors parse_card_colors(const std::optional<std::string>& text);
// The same as the column codec of the record helpers (db/record.hpp).
Status read_column(const Statement& st, int column, CardColors& out);
void bind_column(Statement& st, int index, const CardColors& colors);

// The live "singleton" row, or none.
Result<std::optional<Branding>> read_branding(Connection& db);
Result<std::optional<Branding>> read_branding(const PoolHandle& pool);

// Writes the record as the "singleton" row (revived when soft-deleted); `created_at` only counts for
// a new row. No sync bookkeeping: callers add it where the write is the user's.
Status upsert_branding(Connection& db, const Branding& b, std::string_view now);

// A pool of one connection on personal.db, opened for this one call.
Result<PoolHandle> open_branding_database(const AppContext& ctx);

// Where a call reads and writes: `active` holds the organization-level fields; `personal` is
// personal.db's own pool while an organization is active (the workstation's acquisition folder),
// null when personal.db is the active database itself.
struct BrandingStores {
  PoolHandle active;
  PoolHandle personal;

  bool organization() const { return personal != nullptr; }
  const PoolHandle& workstation() const { return personal ? personal : active; }
};

// The branding as the screens see it: the active row (an organization without one first gets a copy
// of personal.db's row), with this workstation's acquisition folder. While personal.db holds no row,
// a legacy "branding.json" in the data directory is imported into it once and renamed
// "branding.json.migrated".
Result<std::optional<Branding>> load_branding(const AppContext& ctx, const BrandingStores& stores);

// Lays the fields of `patch` (an object keyed by field name) over the stored record and writes it
// back with its sync bookkeeping, in one transaction per database file. An empty object writes
// nothing.
Status update_branding_fields(const AppContext& ctx, const BrandingStores& stores, const Json& patch);

// Carries the cloud organization's name into `practice_name` when the cloud's change is newer than
// the name this device holds. True when the name was taken over (or already was the branding's);
// false, writing nothing, while personal.db is the active database.
Result<bool> apply_remote_org_name(const AppContext& ctx, const BrandingStores& stores, std::string_view name,
                                   std::string_view remote_name_updated_at);

}  // namespace kalvoro::db::branding
