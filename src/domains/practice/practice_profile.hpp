#pragma once
// The practice profile: one row ("singleton") that says which specialties the practice has, how
// teeth are numbered, and the imaging types and document categories it files under. The three lists
// are JSON texts the page composes and reads; only the tooth-numbering scheme of
// `save_tooth_numbering` is checked. Every save is one BEGIN IMMEDIATE transaction with its stamps,
// change-log row and audit row.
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

namespace kalvoro::db::practice_profile {

inline constexpr std::string_view kProfileId = "singleton";

struct PracticeProfile {
  std::string id;
  std::optional<std::string> specialties;
  std::optional<std::string> tooth_numbering;
  std::optional<std::string> dental_image_types;
  std::optional<std::string> document_categories;
  KALVORO_JSON_RECORD(PracticeProfile, id, specialties, tooth_numbering, dental_image_types, document_categories)
};

// The live row as stored (a NULL scheme stays absent), or the default profile: "singleton", "fdi",
// no lists. Nothing is written.
Result<PracticeProfile> read_practice_profile(Connection& db);

// A list of strings as compact JSON: ["a","b"], [] when empty.
std::string specialties_text(const std::vector<std::string>& list);

// Writes the given columns (absent: left as they are; on a new row NULL specialties and "fdi").
// Neither given: nothing happens at all.
Status save_practice_profile(const AppContext& ctx, const PoolHandle& pool,
                             const std::optional<std::vector<std::string>>& specialties,
                             const std::optional<std::string>& tooth_numbering);

// Only "fdi", "palmer" or "universal", exactly; anything else is refused before the database is
// touched with "unknown tooth numbering: <value>".
Status save_tooth_numbering(const AppContext& ctx, const PoolHandle& pool, std::string_view numbering);

// The texts are stored as given, JSON or not.
Status save_dental_image_types(const AppContext& ctx, const PoolHandle& pool, std::string_view types_json);
Status save_document_categories(const AppContext& ctx, const PoolHandle& pool, std::string_view categories_json);

}  // namespace kalvoro::db::practice_profile
