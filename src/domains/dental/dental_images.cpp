/*
 * Validates, stores, lists and soft-deletes patient images whose original bytes sit in the
 * attachment store while the thumbnail sits in the database row. Storing runs size checks, strict
 * decoding, the attachment write and then one transaction for row and bookkeeping. Bytes and rows
 * are not covered by one transaction, so store and delete share the store's reference lock:
 * storing holds it across its commit, deleting takes it after its own commit to count references.
 * A failed store cleans up while still holding that lock.
 */
#include "domains/dental/dental_images.hpp"

#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/time.hpp"
#include "database/attachments.hpp"
#include "domains/documents/documents.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::dental_images {

namespace {

constexpr std::string_view kTable = "dental_images";

// 0..63 for a symbol of the standard alphabet, -1 otherwise.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Local wall-clock time to the second: when an image was taken in.
std::string captured_now(const AppContext& ctx) {
  // Zero-padded fields make text order equal time order, which the captured_at sort in
  // get_dental_images relies on.
  const CivilDateTime c = to_local(ctx.clock->wall());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.date.year, c.date.month, c.date.day, c.hour, c.minute,
                     c.second);
}

// Removes an original that a failed store had just added, unless it was already held or something
// refers to it. Never fails.
void drop_unreferenced_image_attachment(const PoolHandle& pool, SqlAttachmentStore& store,
                                        const StoredAttachment& stored) {
  documents::delete_attachment_if_unreferenced(pool, store, stored);
}

}  // namespace

Status check_base64_size(std::string_view name, std::uint64_t length, std::uint64_t limit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Adding 3 rounds up to a whole group of four, and saturating first keeps a huge length from
  // wrapping to a small estimate. Length 10 gives 13 / 4 = 3 groups, so 9 bytes.
  const std::uint64_t padded = length > kMax - 3 ? kMax : length + 3;
  const std::uint64_t estimate = padded / 4 * 3;
  if (estimate > limit)
    return fail(fmt::format("{} is too large: up to {} bytes (limit {} bytes)", name, estimate, limit));
  return ok();
}

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  // The symbols before the first "=", then the padding.
  std::size_t data_len = text.find('=');
  if (data_len == std::string_view::npos) data_len = text.size();
  // Checking the symbols here lets the decoding loop below use symbol_value without testing for
  // -1.
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  // "AB=C" blames the "=" (61) at offset 2, because C is a valid symbol; "AB=!" blames the "!"
  // (33) at offset 3.
  for (std::size_t i = data_len; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') continue;
    // Something after the padding: the "=" is out of place unless this symbol is not one at all.
    if (symbol_value(c) < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
    return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>('='), data_len));
  }
  const std::size_t rest = data_len % 4;
  // One leftover symbol carries 6 bits, too few for a byte, so no padding could complete it.
  if (rest == 1) return fail(fmt::format("Invalid input length: {}", data_len));
  const std::size_t pad = text.size() - data_len;
  // Two leftover symbols need two "=" and three need one; a text whose symbols fill whole groups
  // must have none.
  if (pad != (rest == 0 ? 0 : 4 - rest)) return fail(std::string("Invalid padding"));
  if (rest != 0) {
    const std::size_t last = data_len - 1;
    const int v = symbol_value(static_cast<unsigned char>(text[last]));
    // Two symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 for two bytes,
    // leaving 2. "QQ==" passes, as Q is 16 and its low four bits are zero, while "QR==" fails at
    // offset 1, as R is 17. Without this, several texts would decode to the same bytes.
    const int unused_mask = rest == 2 ? 0x0F : 0x03;
    if ((v & unused_mask) != 0)
      return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Bits already written stay above the pending ones and are masked off or shifted out of the
    // 32-bit buffer. For "QUJD", Q (16) and U (20) give 1044 with 12 bits pending; 1044 >> 4 is
    // 65, and 4 bits wait for the next symbol.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

Result<std::string> store_dental_image(const AppContext& ctx, const PoolHandle& pool, StoreDentalImageInput in,
                                       std::string id, const StoreFault& fault) {
  ASSIGN_OR_RETURN(auto store, open_attachment_store(ctx, pool));
  // Both limits are checked on text lengths before either decode, so an oversized thumbnail is
  // refused before memory is spent on the original.
  RETURN_IF_ERROR(check_base64_size(kOriginalName, in.original_b64.size(), kMaxOriginalBytes));
  RETURN_IF_ERROR(check_base64_size(kThumbnailName, in.thumbnail_b64.size(), kMaxThumbnailBytes));
  auto original = decode_base64_strict(in.original_b64);
  if (!original) return fail(fmt::format("invalid original base64: {}", original.error()));
  // Swapping with an empty temporary frees the memory, which clear() need not do.
  std::string().swap(in.original_b64);
  auto thumbnail = decode_base64_strict(in.thumbnail_b64);
  if (!thumbnail) return fail(fmt::format("invalid thumbnail base64: {}", thumbnail.error()));
  std::string().swap(in.thumbnail_b64);

  // Held from the store to the commit, so a delete cannot take bytes this image is about to name.
  auto lock = store->lock_references();
  // From here on a failure may leave bytes without a row, so the remaining steps run inside the
  // lambda and their errors meet at one clean-up.
  ASSIGN_OR_RETURN(auto stored, store->store(*original, in.mime_type));
  std::vector<std::uint8_t>().swap(*original);

  auto written = [&]() -> Status {
    auto check = [&](std::string_view step) -> Status { return fault ? fault(step) : ok(); };
    ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
    const std::string captured_at = captured_now(ctx);
    const std::int64_t diagnostic = in.is_diagnostic.value_or(false) ? 1 : 0;
    const auto byte_size = static_cast<std::int64_t>(stored.size);
    RETURN_IF_ERROR(check("insert"));
    {
      ASSIGN_OR_RETURN(auto st, tx.db().prepare_cached(
                                    "INSERT INTO dental_images (id, patient_id, appointment_id, tooth_fdi_list, "
                                    "image_type, is_diagnostic, width, height, mime_type, original_format, byte_size, "
                                    "sha256, thumbnail, attachment_id, note, captured_at) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
      // bind_all fills parameters 1 to 12; the last four are numbered by hand, so a column added
      // before them shifts those numbers.
      st.bind_all(id, in.patient_id, in.appointment_id, in.tooth_fdi_list, in.image_type, diagnostic, in.width,
                  in.height, in.mime_type, in.original_format, byte_size, stored.sha256);
      st.bind(13, std::span<const std::uint8_t>(*thumbnail));
      st.bind(14, stored.id);
      st.bind(15, in.note);
      st.bind(16, captured_at);
      RETURN_IF_ERROR(st.run());
    }
    RETURN_IF_ERROR(check("bookkeeping"));
    // Mirrors the inserted columns apart from the id, which is passed separately, and the
    // thumbnail, which is left out.
    nlohmann::json data{{"patient_id", in.patient_id},
                        {"appointment_id", json::encode(in.appointment_id)},
                        {"tooth_fdi_list", json::encode(in.tooth_fdi_list)},
                        {"image_type", in.image_type},
                        {"is_diagnostic", diagnostic},
                        {"width", json::encode(in.width)},
                        {"height", json::encode(in.height)},
                        {"mime_type", json::encode(in.mime_type)},
                        {"original_format", json::encode(in.original_format)},
                        {"byte_size", byte_size},
                        {"sha256", stored.sha256},
                        {"attachment_id", stored.id},
                        {"note", json::encode(in.note)},
                        {"captured_at", captured_at}};
    ASSIGN_OR_RETURN(auto version, tx.created(kTable, id, data));
    (void)version;
    return tx.commit();
  }();
  if (!written) {
    drop_unreferenced_image_attachment(pool, *store, stored);
    return fail(written.error());
  }
  return id;
}

Result<std::vector<DentalImage>> get_dental_images(Connection& db, std::string_view patient_id) {
  // captured_at counts whole seconds, so images stored within the same second tie and the id gives
  // them a fixed order.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT id, patient_id, appointment_id, tooth_fdi_list, image_type, is_diagnostic, "
                                "captured_at, width, height, mime_type, byte_size, sha256, attachment_id, note, "
                                "thumbnail FROM dental_images WHERE patient_id = ? AND is_deleted = 0 "
                                "ORDER BY captured_at DESC, id DESC"));
  st.bind(1, patient_id);
  std::vector<DentalImage> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    DentalImage img;
    img.id = st.text(0);
    img.patient_id = st.text(1);
    img.appointment_id = st.opt_text(2);
    img.tooth_fdi_list = st.opt_text(3);
    img.image_type = st.text(4);
    img.is_diagnostic = st.int64(5);
    img.captured_at = st.text(6);
    img.width = st.opt_int64(7);
    img.height = st.opt_int64(8);
    img.mime_type = st.opt_text(9);
    img.byte_size = st.opt_int64(10);
    img.sha256 = st.opt_text(11);
    img.attachment_id = st.opt_text(12);
    img.note = st.opt_text(13);
    if (!st.is_null(14)) img.thumbnail_b64 = base64_encode(st.blob(14));
    out.push_back(std::move(img));
  }
  return out;
}

Result<std::optional<std::string>> get_dental_image_original(const AppContext& ctx, const PoolHandle& pool,
                                                             std::string_view attachment_id) {
  ASSIGN_OR_RETURN(auto store, open_attachment_store(ctx, pool));
  ASSIGN_OR_RETURN(auto bytes, store->read(attachment_id));
  if (!bytes) return std::optional<std::string>{};
  return std::optional<std::string>{base64_encode(*bytes)};
}

Status delete_dental_image(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto store, open_attachment_store(ctx, pool));
  std::optional<std::string> attachment_id;
  {
    ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
    // No is_deleted filter: deleting again finds the attachment again and gives the clean-up
    // another try.
    ASSIGN_OR_RETURN(auto st, tx.db().prepare_cached("SELECT attachment_id FROM dental_images WHERE id = ?"));
    st.bind(1, id);
    ASSIGN_OR_RETURN(bool row, st.step());
    if (row) attachment_id = st.opt_text(0);
    // The SELECT stopped on its first row; resetting ends it before the write and the commit.
    st.reset();
    ASSIGN_OR_RETURN(auto version, tx.deleted(kTable, id));
    (void)version;
    RETURN_IF_ERROR(tx.commit());
  }
  if (!attachment_id) return ok();
  auto lock = store->lock_references();
  // Counted after the commit, so this row no longer counts as live, and under the lock, so a
  // concurrent store has either committed its row already or will store its bytes after the
  // removal.
  if (documents::count_clinical_attachment_references(pool, *attachment_id)) return ok();
  if (auto removed = store->remove(*attachment_id); !removed)
    std::cerr << fmt::format("[dental_images] reclaiming bytes for {} failed: {}\n", *attachment_id, removed.error());
  return ok();
}

}  // namespace kalvoro::db::dental_images
