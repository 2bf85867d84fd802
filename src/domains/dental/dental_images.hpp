#pragma once
// Dental images (radiographs and photographs). The original's bytes live in the organization's
// attachment store, kept once per content; the row holds what the image shows, its size, a small
// thumbnail and the attachment id. Rows are written once and later only soft-deleted; the original
// is reclaimed when no live image or document refers to it any more.
#include <cstdint>
#include <functional>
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

namespace kalvoro::db::dental_images {

inline constexpr std::uint64_t kMaxOriginalBytes = 104'857'600;  // 100 MiB
inline constexpr std::uint64_t kMaxThumbnailBytes = 2'097'152;   // 2 MiB
inline constexpr std::string_view kOriginalName = "Image original";
inline constexpr std::string_view kThumbnailName = "Image thumbnail";

// The decoded size of a base64 text of `length` bytes, estimated as ceil(length / 4) * 3 (padding
// not subtracted), refused when above `limit`. Runs before any decoding.
Status check_base64_size(std::string_view name, std::uint64_t length, std::uint64_t limit);

// Standard alphabet, canonical form only: "=" padding required, no white space, zero unused bits.
// Failures: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}.", "Invalid padding".
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

// What the page sends to store one image; keys it does not name are ignored.
struct StoreDentalImageInput {
  std::string patient_id;
  std::optional<std::string> appointment_id;
  std::optional<std::string> tooth_fdi_list;
  std::string image_type;
  std::optional<bool> is_diagnostic;
  std::optional<std::string> mime_type;
  std::optional<std::string> original_format;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> note;
  std::string original_b64;
  std::string thumbnail_b64;
  KALVORO_JSON_RECORD(StoreDentalImageInput, patient_id, appointment_id, tooth_fdi_list, image_type, is_diagnostic,
                      mime_type, original_format, width, height, note, original_b64, thumbnail_b64)
};

// One listed image; `thumbnail_b64` is the stored thumbnail in standard base64 (null when this
// device holds none).
struct DentalImage {
  std::string id;
  std::string patient_id;
  std::optional<std::string> appointment_id;
  std::optional<std::string> tooth_fdi_list;
  std::string image_type;
  std::int64_t is_diagnostic = 0;
  std::string captured_at;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> sha256;
  std::optional<std::string> attachment_id;
  std::optional<std::string> note;
  std::optional<std::string> thumbnail_b64;
  KALVORO_JSON_RECORD(DentalImage, id, patient_id, appointment_id, tooth_fdi_list, image_type, is_diagnostic,
                      captured_at, width, height, mime_type, byte_size, sha256, attachment_id, note, thumbnail_b64)
};

// Where a test makes a store fail after the original is held: "insert" or "bookkeeping".
using StoreFault = std::function<Status(std::string_view step)>;

// Checks both sizes, decodes both texts (the input's texts are released once decoded), stores the
// original (once per content) and writes the row with its bookkeeping in one transaction. A failure
// leaves no row, and removes the original when this call alone added it. Answers the new id.
Result<std::string> store_dental_image(const AppContext& ctx, const PoolHandle& pool, StoreDentalImageInput input,
                                       std::string id, const StoreFault& fault = {});

// The patient's live images, newest first, ties by id descending.
Result<std::vector<DentalImage>> get_dental_images(Connection& db, std::string_view patient_id);

// The original's bytes in standard base64, or none when this device does not hold them.
Result<std::optional<std::string>> get_dental_image_original(const AppContext& ctx, const PoolHandle& pool,
                                                             std::string_view attachment_id);

// Soft-deletes the image (again, when already deleted; an unknown id fails), then removes its
// original when no live image or document refers to it. The clean-up never fails the delete.
Status delete_dental_image(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

}  // namespace kalvoro::db::dental_images
