#pragma once
// A snapshot document read and written as a stream, so that neither side ever holds the practice
// whole: the reader walks the document's text piece by piece (from memory or a file) and hands on
// its metadata, its receipt baselines and each table's rows one at a time, every part read by the
// same strict rules as the whole document (deserialize_snapshot_data); the writer puts the document
// out as it is made, counting its bytes and taking its digest on the way.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "replication/snapshot_document.hpp"

namespace kalvoro::local_sync {

// Where a document's text is read from; read again from the start for every walk.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // Up to `out.size()` bytes from `offset`; 0 at the end. A failure here is the source's, not the
  // document's (the caller words it apart).
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) = 0;
};

class MemorySource final : public SnapshotSource {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override;

 private:
  std::string_view text_;
};

// A file read in large pieces; with `check_utf8` every byte read in order must be UTF-8
// ("stream did not contain valid UTF-8").
class FileSource final : public SnapshotSource {
 public:
  static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path, bool check_utf8 = false);
  ~FileSource() override;
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override;
  std::uint64_t size() const { return size_; }

 private:
  FileSource(int fd, std::uint64_t size, bool check_utf8) : fd_(fd), size_(size), check_utf8_(check_utf8) {}
  int fd_;
  std::uint64_t size_;
  bool check_utf8_;
  std::uint64_t checked_ = 0;  // bytes checked so far, in order
  int pending_ = 0;           // continuation bytes the last checked character still needs
  unsigned lead_ = 0;         // its first byte, for the second byte's range
};

// A row's text as the document holds it, for a visitor that reads it itself.
struct RowText {
  std::string_view text;
  std::uint64_t line = 1, column = 0;  // where the row begins in the document
  // The row by the whole-document rules; a refusal says where in the document it stands.
  Result<EntitySnapshot> read() const;
};

// What a walk meets, in document order. A table's rows come between its begin and end; `occurrence`
// counts the table's arrays from 0 when the document names a table more than once (the last one is
// the table's content, as in the whole-document reader).
struct SnapshotVisitor {
  std::function<Status(const SnapshotMetadata&)> metadata;
  std::function<Status(std::vector<BaselineRow>)> baselines;
  std::function<Status(const std::string& table, std::size_t occurrence)> begin_table;
  std::function<Status(const std::string& table, std::size_t occurrence, EntitySnapshot row)> row;
  std::function<Status(const std::string& table, std::size_t occurrence)> end_table;
  // When set, a row that is read is handed on as its text (structure checked: strings closed,
  // escapes well formed, brackets matching, depth) in place of `row`: the visitor reads it.
  std::function<Status(const std::string& table, std::size_t occurrence, const RowText& row)> row_text;
  // When set, the rows of a table it answers false for are passed over by their structure alone
  // (strings closed, escapes well formed, brackets matching, depth) and `row` is not called for them:
  // their reading by the rules, and the refusal of a malformed row, belong to a later walk.
  std::function<bool(const std::string& table)> reads_rows;
};

// One walk of the whole document. A part that the whole-document reader refuses fails the walk at
// the same part, with its position in the document (a row passed over by `reads_rows` only when its
// structure is broken); a visitor's failure stops it unchanged; a
// failure of the source has the kind Io. The rules of the whole: one object, `metadata` and
// `entities` required and given once, unknown keys ignored, only white space after it, 128 levels
// at most.
Status walk_snapshot(SnapshotSource& source, const SnapshotVisitor& visitor);

// Puts a document out in pieces of about a megabyte as it is made: counting its bytes, taking its
// SHA-256, and stopping once it passes `cap` (over_cap() then holds and nothing more goes out).
class SnapshotWriter {
 public:
  using Sink = std::function<Status(std::string_view bytes)>;
  SnapshotWriter(Sink sink, std::uint64_t cap) : sink_(std::move(sink)), cap_(cap) {}
  void put(std::string_view bytes);
  void put(char c) { put(std::string_view(&c, 1)); }
  // Sends what is buffered; the first failure of the sink.
  Status finish();
  bool over_cap() const { return size_ > cap_; }
  Status status() const { return error_.empty() ? Status(ok()) : Status(fail(error_)); }
  std::uint64_t size() const { return size_; }
  std::string checksum() { return hasher_.finish_hex(); }

 private:
  Sink sink_;
  std::uint64_t cap_;
  std::uint64_t size_ = 0;
  std::string buffer_;
  std::string error_;
  Sha256Hasher hasher_;
};

}  // namespace kalvoro::local_sync
