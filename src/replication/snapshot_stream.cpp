#include "replication/snapshot_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/json.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<char> out) {
  if (offset >= text_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(out.size(), text_.size() - offset);
  std::memcpy(out.data(), text_.data() + offset, n);
  return n;
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path, bool check_utf8) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)), ErrorKind::Io);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(std::string(std::strerror(err)), ErrorKind::Io);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size), check_utf8));
}

FileSource::~FileSource() { ::close(fd_); }

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<char> out) {
  ssize_t n = 0;
  do {
    n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(std::string(std::strerror(errno)), ErrorKind::Io);
  const auto got = static_cast<std::size_t>(n);
  if (offset + got > size_) return fail(std::string("the file changed while it was read"), ErrorKind::Io);
  // The bytes are checked once, the first time they are read in order.
  if (check_utf8_ && offset == checked_) {
    for (std::size_t i = 0; i < got; ++i) {
      const auto b = static_cast<unsigned char>(out[i]);
      bool good = true;
      if (pending_ > 0) {
        // The second byte after E0, ED, F0 and F4 has a narrower range (no overlong forms, surrogates
        // or values past U+10FFFF).
        unsigned lo = 0x80, hi = 0xBF;
        if (lead_ == 0xE0) lo = 0xA0;
        else if (lead_ == 0xED) hi = 0x9F;
        else if (lead_ == 0xF0) lo = 0x90;
        else if (lead_ == 0xF4) hi = 0x8F;
        good = b >= lo && b <= hi;
        lead_ = 0;
        --pending_;
      } else if (b >= 0xC2 && b <= 0xDF) {
        pending_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        pending_ = 2;
        lead_ = b;
      } else if (b >= 0xF0 && b <= 0xF4) {
        pending_ = 3;
        lead_ = b;
      } else {
        good = b < 0x80;
      }
      if (!good) return fail(std::string("stream did not contain valid UTF-8"), ErrorKind::Io);
    }
    checked_ += got;
    if (got == 0 && pending_ > 0) return fail(std::string("stream did not contain valid UTF-8"), ErrorKind::Io);
  }
  return got;
}

namespace {

constexpr int kMaxDepth = 128;  // the whole-document reader's limit

// The text read piece by piece, with the line and column of where it stands (as the JSON reader
// counts them: lines from 1, columns from 0 after the line's start).
class Cursor {
 public:
  explicit Cursor(SnapshotSource& source) : source_(source), buffer_(1 << 20) {}

  // The next byte, or -1 at the end (`error()` set when the source failed).
  int peek() {
    if (at_ == end_ && !fill()) return -1;
    return static_cast<unsigned char>(buffer_[at_]);
  }
  int get() {
    const int c = peek();
    if (c < 0) return c;
    ++at_;
    ++offset_;
    if (c == '\n') {
      ++line_;
      line_start_ = offset_;
    }
    return c;
  }
  // Takes the bytes of a string's body up to (not including) its next quote, backslash or control
  // character, within what is buffered; none of them is a line break.
  void take_plain_string_bytes() {
    std::size_t i = at_;
    while (i < end_) {
      const auto b = static_cast<unsigned char>(buffer_[i]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++i;
    }
    offset_ += i - at_;
    at_ = i;
  }
  void skip_space() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) get();
  }

  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return offset_ - line_start_; }
  // The failure at this point of the text.
  std::unexpected<Error> here(std::string_view message) const {
    if (!source_error_.empty()) return fail(source_error_, ErrorKind::Io);
    return fail(fmt::format("{} at line {} column {}", message, line_, column()));
  }

  // Every byte taken from now on is also appended to `into` (none: stop), a buffered piece at a time.
  void capture(std::string* into) {
    flush_capture();
    capture_ = into;
    captured_to_ = at_;
  }

 private:
  void flush_capture() {
    if (capture_ && at_ > captured_to_) capture_->append(buffer_.data() + captured_to_, at_ - captured_to_);
    captured_to_ = at_;
  }
  bool fill() {
    flush_capture();
    if (!source_error_.empty()) return false;
    auto n = source_.read_at(read_, buffer_);
    if (!n) {
      source_error_ = n.error();
      return false;
    }
    read_ += *n;
    at_ = 0;
    end_ = *n;
    captured_to_ = 0;
    return *n > 0;
  }

  SnapshotSource& source_;
  std::vector<char> buffer_;
  std::size_t at_ = 0, end_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t offset_ = 0, line_ = 1, line_start_ = 0;
  std::string source_error_;
  std::string* capture_ = nullptr;
  std::size_t captured_to_ = 0;  // the buffer's bytes before it are in `capture_`
};

// Walks one JSON value's text without reading it into a tree: strings closed and their escapes well
// formed, brackets matching, no deeper than the reader allows. What lies between (commas, colons,
// numbers) is checked when the captured text is read.
Status skip_string(Cursor& in) {
  if (in.get() != '"') return in.here("expected a string");
  for (;;) {
    in.take_plain_string_bytes();
    const int c = in.get();
    if (c < 0) return in.here("unterminated string");
    if (c == '"') return ok();
    if (c < 0x20) return in.here("control character in a string");
    if (c == '\\') {
      const int e = in.get();
      if (e == 'u') {
        for (int i = 0; i < 4; ++i)
          if (!std::isxdigit(in.get())) return in.here("invalid escape in a string");
      } else if (e < 0 || !std::strchr("\"\\/bfnrt", e)) {
        return in.here("invalid escape in a string");
      }
    }
  }
}

Status skip_value(Cursor& in, int depth) {
  in.skip_space();
  const int c = in.peek();
  if (c == '"') return skip_string(in);
  if (c == '{' || c == '[') {
    std::vector<char> closers;
    for (;;) {
      in.skip_space();
      const int d = in.peek();
      if (d < 0) return in.here("unexpected end of the document");
      if (d == '"') {
        RETURN_IF_ERROR(skip_string(in));
      } else if (d == '{' || d == '[') {
        if (depth + static_cast<int>(closers.size()) + 1 > kMaxDepth) return in.here("recursion limit exceeded");
        closers.push_back(d == '{' ? '}' : ']');
        in.get();
      } else if (d == '}' || d == ']') {
        if (closers.empty() || closers.back() != d) return in.here(fmt::format("unexpected `{}`", static_cast<char>(d)));
        closers.pop_back();
        in.get();
        if (closers.empty()) return ok();
      } else {
        in.get();
      }
    }
  }
  // A number or a word: up to the next delimiter.
  if (c < 0) return in.here("unexpected end of the document");
  for (int d = in.peek(); d >= 0 && !std::strchr(",}] \t\r\n", d); d = in.peek()) in.get();
  return ok();
}

// A part's own reading failed: its position in the part becomes its position in the document.
Error at_document_position(const Error& error, std::uint64_t line, std::uint64_t column) {
  const std::string_view text = error;
  const auto at = text.rfind(" at line ");
  if (at == std::string_view::npos) return error;
  std::uint64_t l = 0, c = 0;
  const auto rest = text.substr(at + 9);
  auto [after_line, e1] = std::from_chars(rest.data(), rest.data() + rest.size(), l);
  constexpr std::string_view kColumn = " column ";
  if (e1 != std::errc() || std::string_view(after_line, rest.data() + rest.size() - after_line).substr(0, kColumn.size()) != kColumn)
    return error;
  const char* num = after_line + kColumn.size();
  auto [end, e2] = std::from_chars(num, rest.data() + rest.size(), c);
  if (e2 != std::errc() || end != rest.data() + rest.size()) return error;
  const std::uint64_t abs_line = line + l - 1, abs_column = l == 1 ? column + c : c;
  return Error(fmt::format("{} at line {} column {}", text.substr(0, at), abs_line, abs_column), error.kind());
}

// One part of the document captured as text and read by `read_text`; its error says where in the
// document the part began.
template <class Read>
auto read_part_with(Cursor& in, int depth, std::string& text, Read read_text) -> decltype(read_text(text)) {
  in.skip_space();
  const auto line = in.line(), column = in.column();
  text.clear();
  in.capture(&text);
  Status walked = skip_value(in, depth);
  in.capture(nullptr);
  RETURN_IF_ERROR(walked);
  auto read = read_text(text);
  if (!read) return fail(at_document_position(read.error(), line, column));
  return read;
}

// One part of the document read by the whole-document rules.
template <class T>
Result<T> read_part(Cursor& in, int depth, std::string& text) {
  return read_part_with(in, depth, text, [](const std::string& part) { return read_record_once<T>(part); });
}

// A key, as the reader decodes it (escapes and all).
Result<std::string> read_key(Cursor& in, std::string& text) {
  in.skip_space();
  if (in.peek() != '"') return in.here("expected a key");
  text.clear();
  in.capture(&text);
  Status walked = skip_string(in);
  in.capture(nullptr);
  RETURN_IF_ERROR(walked);
  auto doc = json::parse(text);
  if (!doc || !doc->value().is_string()) return in.here("invalid key");
  return doc->value().get<std::string>();
}

Status expect(Cursor& in, char c) {
  in.skip_space();
  if (in.peek() != c) return in.here(fmt::format("expected `{}`", c));
  in.get();
  return ok();
}

// After a member or an element: true at the closing bracket (taken), false after a comma.
Result<bool> next_or_close(Cursor& in, char close) {
  in.skip_space();
  const int c = in.peek();
  if (c == close) {
    in.get();
    return true;
  }
  if (c != ',') return in.here(fmt::format("expected `,` or `{}`", close));
  in.get();
  return false;
}

// true when the collection is empty (its closing bracket taken).
bool closes_at_once(Cursor& in, char close) {
  in.skip_space();
  if (in.peek() != close) return false;
  in.get();
  return true;
}

Status walk_entities(Cursor& in, const SnapshotVisitor& visitor, std::map<std::string, std::size_t>& seen,
                     std::string& scratch) {
  in.skip_space();
  if (in.peek() != '{') return in.here("invalid type for `entities`: expected a map");
  in.get();
  if (closes_at_once(in, '}')) return ok();
  for (;;) {
    ASSIGN_OR_RETURN(auto table, read_key(in, scratch));
    RETURN_IF_ERROR(expect(in, ':'));
    const std::size_t occurrence = seen[table]++;
    in.skip_space();
    if (in.peek() != '[') return in.here(fmt::format("invalid type for `{}`: expected a sequence", table));
    in.get();
    if (visitor.begin_table) RETURN_IF_ERROR(visitor.begin_table(table, occurrence));
    const bool reads = !visitor.reads_rows || visitor.reads_rows(table);
    if (!closes_at_once(in, ']')) {
      for (;;) {
        // The document's object, its entities, the table's array: a row is the fourth level.
        if (!reads) {
          RETURN_IF_ERROR(skip_value(in, 3));
        } else if (visitor.row_text) {
          in.skip_space();
          RowText row{{}, in.line(), in.column()};
          scratch.clear();
          in.capture(&scratch);
          Status walked = skip_value(in, 3);
          in.capture(nullptr);
          RETURN_IF_ERROR(walked);
          row.text = scratch;
          RETURN_IF_ERROR(visitor.row_text(table, occurrence, row));
        } else {
          ASSIGN_OR_RETURN(auto row, read_part<EntitySnapshot>(in, 3, scratch));
          if (visitor.row) RETURN_IF_ERROR(visitor.row(table, occurrence, std::move(row)));
        }
        ASSIGN_OR_RETURN(bool closed, next_or_close(in, ']'));
        if (closed) break;
      }
    }
    if (visitor.end_table) RETURN_IF_ERROR(visitor.end_table(table, occurrence));
    ASSIGN_OR_RETURN(bool closed, next_or_close(in, '}'));
    if (closed) return ok();
  }
}

}  // namespace

Result<EntitySnapshot> RowText::read() const {
  auto row = read_record_once<EntitySnapshot>(text);
  if (!row) return fail(at_document_position(row.error(), line, column));
  return row;
}

Status walk_snapshot(SnapshotSource& source, const SnapshotVisitor& visitor) {
  Cursor in(source);
  std::string scratch;
  RETURN_IF_ERROR(expect(in, '{'));
  bool has_metadata = false, has_entities = false, has_baselines = false;
  std::map<std::string, std::size_t> tables;
  if (!closes_at_once(in, '}')) {
    for (;;) {
      ASSIGN_OR_RETURN(auto key, read_key(in, scratch));
      RETURN_IF_ERROR(expect(in, ':'));
      auto once = [&](bool& had) -> Status {
        if (had) return in.here(fmt::format("duplicate field `{}`", key));
        had = true;
        return ok();
      };
      if (key == "metadata") {
        RETURN_IF_ERROR(once(has_metadata));
        ASSIGN_OR_RETURN(auto metadata, read_part<SnapshotMetadata>(in, 1, scratch));
        if (visitor.metadata) RETURN_IF_ERROR(visitor.metadata(metadata));
      } else if (key == "entities") {
        RETURN_IF_ERROR(once(has_entities));
        RETURN_IF_ERROR(walk_entities(in, visitor, tables, scratch));
      } else if (key == "po_receipt_baselines") {
        RETURN_IF_ERROR(once(has_baselines));
        ASSIGN_OR_RETURN(auto rows,
                         read_part_with(in, 1, scratch, [](const std::string& part) { return read_baselines(part); }));
        if (visitor.baselines) RETURN_IF_ERROR(visitor.baselines(std::move(rows)));
      } else {
        // Unknown keys are passed over, but must still be JSON.
        RETURN_IF_ERROR(read_part_with(in, 1, scratch, [](const std::string& part) { return json::parse(part); }));
      }
      ASSIGN_OR_RETURN(bool closed, next_or_close(in, '}'));
      if (closed) break;
    }
  }
  in.skip_space();
  if (in.peek() >= 0) return in.here("trailing characters");
  if (in.peek() < 0) {
    // The end, or a source that failed on the way there.
    auto failed = in.here("");
    if (failed.error().is(ErrorKind::Io)) return failed;
  }
  if (!has_metadata) return fail(std::string("missing field `metadata`"));
  if (!has_entities) return fail(std::string("missing field `entities`"));
  if (!has_baselines && visitor.baselines) RETURN_IF_ERROR(visitor.baselines({}));
  return ok();
}

void SnapshotWriter::put(std::string_view bytes) {
  if (!error_.empty() || over_cap()) return;
  size_ += bytes.size();
  if (over_cap()) return;
  hasher_.update(bytes);
  buffer_.append(bytes);
  if (buffer_.size() >= (1u << 20)) {
    if (auto sent = sink_(buffer_); !sent) error_ = sent.error();
    buffer_.clear();
  }
}

Status SnapshotWriter::finish() {
  if (error_.empty() && !over_cap() && !buffer_.empty()) {
    if (auto sent = sink_(buffer_); !sent) error_ = sent.error();
    buffer_.clear();
  }
  return status();
}

}  // namespace kalvoro::local_sync
