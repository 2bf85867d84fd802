#pragma once
// Attachment bytes moved between two connected devices. Rows carry an attachment's id and digest;
// the device that lacks the bytes asks its peer for each id its live rows name, the peer answers
// with the file cut into chunks (or "not found"), and the receiver checks the joined bytes against
// the digest its own rows hold before anything reaches its store. A peer's chunks are taken only
// for ids this connection asked for, and what one connection may hold unfinished is capped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/attachments.hpp"
#include "replication/transfer_chunks.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

// Unfinished transfers one connection may hold at once, and their decoded bytes together: two
// attachments at the largest size a transfer may have.
inline constexpr std::size_t kMaxUnfinishedAttachments = 64;
inline constexpr std::uint64_t kMaxUnfinishedAttachmentBytes = 2 * kMaxAttachmentBytes;

// The ids that live documents, dental images and (not removed) chat files name but this
// organization's store lacks, in the database's order.
Result<std::vector<std::string>> list_missing_attachments(const db::PoolHandle& clinical,
                                                          const db::SqlAttachmentStore& store);

// The missing ids as one connection keeps asking for them: the first look reads every row as
// `list_missing_attachments` does; each later one reads only rows inserted since (by their row
// number in each table) and rows the change log names since, keeps the ids still missing from the
// last look, and asks the store about all of them in batches. A look on another database starts
// over. Used by one task at a time.
class MissingAttachments {
 public:
  Result<std::vector<std::string>> look(const db::PoolHandle& clinical, const db::SqlAttachmentStore& store);

  // Looks that read every row so far.
  std::size_t full_looks() const { return full_looks_; }
  // Test seam: each statement a look prepares on the clinical database, before it runs.
  std::function<void(std::string_view sql)> on_clinical_query;

  // The highest row number of the change log and of the three tables naming attachments.
  struct Marks {
    std::int64_t changes = 0, dental_images = 0, documents = 0, chat_messages = 0;
    bool operator==(const Marks&) const = default;
  };

 private:
  std::weak_ptr<db::Pool> database_;  // the clinical pool the marks belong to
  Marks marks_;
  std::vector<std::string> missing_;
  std::size_t full_looks_ = 0;
};

// The attachment as chunks in index order; none when the store does not hold it. The older shared
// rows are served only for ids this database names: any organization could otherwise read them
// by guessing ids.
Result<std::optional<std::vector<AttachmentChunkPayload>>> serve_attachment(const db::SqlAttachmentStore& store,
                                                                            const db::PoolHandle& clinical,
                                                                            std::string_view attachment_id);

// A complete transfer checked against the digest the receiver's own rows trust (the sender's
// only where those rows carry none), then inserted; a row already held stays as it is.
Status store_received_attachment(const AttachmentAssembly& transfer, const db::PoolHandle& clinical,
                                 db::SqlAttachmentStore& store);

// One connection's attachments in flight: the ids it asked for and the transfers begun.
class AttachmentInbox {
 public:
  explicit AttachmentInbox(std::uint64_t byte_cap = kMaxUnfinishedAttachmentBytes) : byte_cap_(byte_cap) {}

  // Ids already being received are not asked for again.
  bool receiving(const std::string& attachment_id) const { return transfers_.contains(attachment_id); }
  void asked(const std::string& attachment_id) { asked_.insert(attachment_id); }
  // The peer does not hold it: the request and any partial bytes are forgotten.
  void not_found(const std::string& attachment_id);

  enum class Outcome {
    NotAsked,  // dropped: this connection never asked for the id (or no longer waits for it)
    TooMany,   // dropped: a new transfer while kMaxUnfinishedAttachments are unfinished
    Refused,   // the transfer is dropped; `error` says why
    Partial,
    Complete,  // `transfer` holds every chunk; it is no longer kept here
  };
  struct Taken {
    Outcome outcome = Outcome::Partial;
    std::string error;
    std::optional<AttachmentAssembly> transfer;
  };
  Taken take(const AttachmentChunkPayload& chunk);

  std::size_t unfinished() const { return transfers_.size(); }
  std::uint64_t unfinished_bytes() const { return held_; }

 private:
  void drop(const std::string& attachment_id);

  std::uint64_t byte_cap_;
  std::set<std::string> asked_;
  std::map<std::string, AttachmentAssembly> transfers_;
  std::uint64_t held_ = 0;
};

}  // namespace kalvoro::local_sync
