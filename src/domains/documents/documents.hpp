#pragma once
// Documents: files the practice keeps, usually for one patient. A row of `documents` names its bytes
// in the attachment store by `attachment_id`; a legacy row (no attachment) still has a plain file in
// the device's "documents" folder until the opening sweep moves it.
//
// Also here: which stored bytes are still needed (reference counts over the clinical tables, the
// tombstone test) and the reclaiming of bytes nothing refers to any more.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "database/attachments.hpp"
#include "database/opening_services.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::documents {

#define KALVORO_DOCUMENT_FIELDS(F)           \
  F(Key, std::string, id)                    \
  F(FixedOpt, std::string, patient_id)       \
  F(FixedOpt, std::string, record_id)        \
  F(FixedOpt, std::string, appointment_id)   \
  F(Fixed, std::string, filename)            \
  F(Fixed, std::string, original_filename)   \
  F(Fixed, std::string, file_type)           \
  F(Fixed, std::int64_t, file_size)          \
  F(FixedOpt, std::string, mime_type)        \
  F(Clearable, std::string, category)        \
  F(Clearable, std::string, description)     \
  F(Created, std::string, uploaded_at)       \
  F(FixedOpt, std::string, attachment_id)    \
  F(FixedOpt, std::string, sha256)

struct Document {
  KALVORO_ROW(Document, "documents", KALVORO_DOCUMENT_FIELDS)
};

inline constexpr std::int64_t kMaxDocumentBytes = 104'857'600;  // 100 MiB

inline constexpr std::string_view kDocumentNotFound = "Document not found";
inline constexpr std::string_view kEmptyContents = "This document was stored with no contents, so there is nothing to open.";
inline constexpr std::string_view kUnsafeStoredName = "Document has an unsafe stored filename; refusing to read.";
inline constexpr std::string_view kStoreUnavailable = "The encrypted document store could not be opened on this device.";
inline constexpr std::string_view kLegacyFileMissing = "Failed to read file: the stored document file is missing.";
inline constexpr std::string_view kNotOnThisDevice = "This document's contents are not on this device yet.";
inline constexpr std::string_view kEmptyUpload = "The selected file is empty, so there is nothing to store.";
inline constexpr std::string_view kUnsafeUploadName = "Refusing to store a document under an unsafe filename.";

// ---------------------------------------------------------------------------------------------
// Names and types of uploaded files.

// The text after the last "." (the whole name without one), its ASCII letters and digits only, at
// most 10, lower case; "bin" when nothing is left.
std::string sanitize_file_extension(std::string_view file_name);
// "pdf", "image", "document", "spreadsheet", "text", "dicom" or "other".
std::string document_file_type(std::string_view extension, const std::optional<std::string>& mime_type);
// "<id>_<up to 50 letters, digits, '-' or '_' of the original name>.<extension>".
std::string stored_document_file_name(std::string_view id, std::string_view original_filename,
                                      std::string_view extension);

// ---------------------------------------------------------------------------------------------
// References to stored bytes. A reference is a live row of dental_images, documents or
// chat_messages naming the attachment. A count that cannot be read answers true (never delete).

bool count_attachment_references(const PoolHandle& pool, std::string_view attachment_id,
                                 std::optional<std::string_view> leave_out_document = std::nullopt);
// The same over dental images and documents only.
bool count_clinical_attachment_references(const PoolHandle& pool, std::string_view attachment_id,
                                          std::optional<std::string_view> leave_out_document = std::nullopt);
// SQL that holds when the attachment `expr` was removed by a clinical delete: named only by deleted
// documents or dental images. Chat messages play no part.
std::string attachment_tombstone_predicate(std::string_view expr);
Result<bool> is_attachment_tombstoned(const PoolHandle& pool, std::string_view attachment_id);
// Undoes a fresh store whose referring row could not be written: removes the bytes unless they were
// there before or something refers to them.
void delete_attachment_if_unreferenced(const PoolHandle& pool, SqlAttachmentStore& store, const StoredAttachment& stored);

// What opening a database uses of the store: open it, and reclaim unreferenced bytes.
AttachmentStoreService attachment_store_service();

// ---------------------------------------------------------------------------------------------
// Reads and writes.

struct DocumentFilter {
  std::optional<std::string> patient_id;
  std::optional<std::string> category;
  // Part of the original name or the description, ignoring ASCII case.
  std::optional<std::string> search;
};
struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 24;
};
inline constexpr std::int64_t kMaxPageLimit = 500;
inline constexpr std::size_t kMaxSearchLength = 200;

// Live rows, newest upload first (ties by id), optionally one page.
Result<std::vector<Document>> list_documents(Connection& db, const DocumentFilter& filter,
                                             const std::optional<PageRequest>& page = std::nullopt);
Result<std::int64_t> count_documents(Connection& db, const DocumentFilter& filter);

// The live row, or "Document not found".
Result<Document> get_document(Connection& db, std::string_view id);

// Absent or null keeps; a category text (empty too) replaces; an empty description clears it.
Result<Document> update_document(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                 const std::optional<std::string>& category, const std::optional<std::string>& description);

// Soft-deletes (again, when already deleted; an unknown id does nothing), then reclaims the bytes and
// the legacy file that nothing else needs. The clean-up never fails the delete.
Status delete_document(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// The bytes of a live document: from the store, else from its legacy file.
Result<std::vector<std::uint8_t>> document_data(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

struct UploadInput {
  std::optional<std::string> patient_id;
  std::optional<std::string> record_id;
  std::optional<std::string> appointment_id;
  std::string original_filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> category;
  std::optional<std::string> description;
};

// Where a test makes the upload fail after the bytes are stored: "insert", "bookkeeping", "commit".
using UploadFault = std::function<Status(std::string_view step)>;

// Stores the bytes (once per organization) and writes the row with its bookkeeping in one
// transaction. `byte_count` is the file's size as sent, checked before `bytes` is looked at (the
// caller may leave `bytes` empty for a file it refused to decode). A failure after the store leaves
// no row and removes bytes that this upload alone added.
Result<Document> upload_document(const AppContext& ctx, const PoolHandle& pool, const UploadInput& input,
                                 std::int64_t byte_count, std::span<const std::uint8_t> bytes, std::string id,
                                 const UploadFault& fault = {});

// The indexes the lists and the reference counts are served by; created when missing.
Status install_document_indexes(const PoolHandle& pool);

}  // namespace kalvoro::db::documents
