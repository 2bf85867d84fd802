/*
 * Reads JSON text into a Document with line and column in its errors, cuts an object into raw
 * members without building their values, and writes values back as compact, indented or key-sorted
 * text. parse runs the nlohmann SAX reader over CountingIterator, whose shared furthest pointer
 * tells Document::Builder where each value lies. The Builder numbers values in reading order, and
 * index_duplicates and offset_of repeat that order as a tree walk to match values with their
 * records. Node's error functions leave the place of a failure in a thread-local site, which
 * detail::with_error_site later turns into a position on the same thread.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "core/codec.hpp"

namespace kalvoro::json {

namespace {

// open() refuses the container that brings the depth to this number, so 127 nested levels are
// accepted and the 128th is an error.
constexpr std::size_t kMaxDepth = 128;

// Counts how far the reader has got, so that errors found by the builder carry a position.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Shared by all copies of one iterator; null in the end iterator, which does no counting.
  const char** furthest = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    // The mark only grows, so stepping an older copy of the iterator does not pull the position
    // back.
    if (furthest && p > *furthest) *furthest = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

std::string with_position(std::string_view message, std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, offset - line_start);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// Builds the value from the reader's events, keeping the first of repeated keys and noting the rest.
class Document::Builder final : public nlohmann::json_sax<Json> {
 public:
  // Keeps references only: the document, the text and the pointer behind `cursor` must all outlive
  // the builder. The cursor is read anew each time a position is needed, since the reader keeps
  // moving it.
  Builder(Document& doc, std::string_view text, const char* const* cursor, ParseOptions options = {})
      : doc_(doc), text_(text), cursor_(cursor), keep_repeated_(options.keep_repeated) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  // Numbers take their own path because the reader is one character further on when it reports
  // them; see consumed().
  bool number_integer(number_integer_t v) override { return put_number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put_number(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) return stop("number out of range");
    return put_number(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return stop("expected value"); }

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Inside a dropped value the top frame is still the object around it, so these keys must not
    // be checked against that object's members.
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    auto& obj = f.node->get_ref<Json::object_t&>();
    bool repeated;
    if (f.keys) {
      repeated = !f.keys->insert(k).second;
    } else {
      // A plain scan is enough for small objects. Once 32 members are stored, a set takes over, so
      // that large objects do not cost quadratic time.
      repeated = std::any_of(obj.begin(), obj.end(), [&](const auto& kv) { return kv.first == k; });
      if (!repeated && obj.size() >= 32) {
        f.keys = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& kv : obj) f.keys->insert(kv.first);
        // The current key is not a member yet, so the loop above did not add it; without this line
        // its first repeat would go unnoticed.
        f.keys->insert(k);
      }
    }
    if (repeated) {
      // Filed under the object's span number, which index_duplicates later exchanges for the
      // object itself. The position is the one just past the repeated key.
      doc_.dups_by_span_[f.span].push_back(Duplicate{k, obj.size(), consumed()});
      // A repeat that is wanted becomes one more member of the same name; otherwise put() or
      // open() drops the value that follows.
      if (keep_repeated_) key_ = std::move(k);
      else skip_next_ = true;
    } else {
      key_ = std::move(k);
    }
    just_opened_ = false;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    // Whatever follows a finished value is refused as such, not as the token it happens to start.
    if (error_.empty()) {
      // For "1 x" the root ends at offset 1 and the blank is passed over, so the x at index 2 is
      // reported as column 3.
      if (root_done_) {
        std::size_t at = root_end_;
        while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) ++at;
        error_ = with_position("trailing characters", text_, at + 1);
      } else {
        error_ = with_position(syntax_message(ex.what(), last_token), text_, error_offset(ex, position));
      }
    }
    // False makes the reader stop at the first error.
    return false;
  }

  std::string take_error() { return std::move(error_); }

 private:
  struct Frame {
    // Points into the tree being built. It holds while the container is open because its parent
    // takes no further member until it is closed, so the vector holding it cannot grow in the
    // meantime.
    Json* node;
    // Stays null until the object has 32 members; key() then fills it.
    std::unique_ptr<std::unordered_set<std::string>> keys;
    // The container's index in the document's spans, needed to set its end and to file its
    // repeated keys.
    std::size_t span;
  };

  std::size_t consumed() const {
    std::size_t n = static_cast<std::size_t>(*cursor_ - text_.data());
    // A number ends only when the reader has seen the character after it.
    if (in_number_ && n > 0) {
      // In "12," the reader has taken three characters when it reports 12; the comma is no part of
      // a number, so the answer is 2. At the end of the text the last character is a digit and
      // nothing is taken off.
      const char c = text_[n - 1];
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) --n;
    }
    return n;
  }

  bool put_number(Json v) {
    in_number_ = true;
    const bool r = put(std::move(v));
    in_number_ = false;
    return r;
  }

  void finish_root() {
    // From here on parse_error blames whatever follows the root as trailing characters.
    root_done_ = true;
    root_end_ = consumed();
  }

  bool stop(std::string_view message) {
    // The first error wins; a later one does not overwrite it.
    if (error_.empty()) error_ = with_position(message, text_, consumed());
    return false;
  }

  // Where a store of `v` goes: the root, the open array, or the open object under the last key.
  Json* store(Json v) {
    // One span for each stored value, in the order of storing, and none for dropped values: the
    // index must equal the value's place in a depth-first walk of the finished tree. The mark lies
    // just past a scalar, or just past a container's opening bracket, until close() moves the
    // second half.
    doc_.spans_.emplace_back(consumed(), consumed());
    if (frames_.empty()) {
      doc_.root_ = std::move(v);
      return &doc_.root_;
    }
    Json* top = frames_.back().node;
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = top->get_ref<Json::object_t&>();
    // Repeats were excluded in key() (or are wanted as members of their own), so the plain vector
    // append keeps this linear. A member's const key makes the vector copy its members when it
    // grows, values and all (a document's tables, whole); growing by hand moves the values instead.
    auto& members = static_cast<Json::object_t::Container&>(obj);
    // Capacity starts at 8 and doubles. Values may move here, but the open frames stay valid: they
    // refer to this container or to ones around it, and the members moved are already closed.
    if (members.size() == members.capacity()) {
      Json::object_t::Container grown;
      grown.reserve(std::max<std::size_t>(8, members.capacity() * 2));
      for (auto& [k, value] : members) grown.emplace_back(k, std::move(value));
      members.swap(grown);
    }
    members.emplace_back(std::move(key_), std::move(v));
    return &obj.back().second;
  }

  bool put(Json v) {
    just_opened_ = false;
    // At depth 0 the value is the root itself, a scalar; its end must be noted while in_number_ is
    // still set.
    if (depth_ == 0) finish_root();
    if (skip_depth_ > 0) return true;
    // Drops just the one value after a repeated key. No span is recorded for it, which keeps the
    // numbering in step with the tree.
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    store(std::move(v));
    return true;
  }

  bool open(Json::value_t type) {
    // Containers in dropped values count too, so a repeated key is no way around the depth limit.
    if (++depth_ >= kMaxDepth) return stop("recursion limit exceeded");
    just_opened_ = true;
    // A dropped container turns the one-value skip into a depth count. For the second "a" in
    // {"a":1,"a":[[2]]} the count goes 1, 2, then back to 0 as the brackets close, and storing
    // resumes.
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    // Stored empty before its members arrive, so that its span number precedes theirs.
    Json* node = store(Json(type));
    frames_.push_back(Frame{node, nullptr, doc_.spans_.size() - 1});
    return true;
  }

  bool close() {
    --depth_;
    just_opened_ = false;
    // Only the bracket that closes the root brings the depth to 0.
    if (depth_ == 0) finish_root();
    // A dropped container has no frame, so it must leave before the frame is popped below.
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    doc_.spans_[frames_.back().span].second = consumed();
    frames_.pop_back();
    return true;
  }

  std::size_t error_offset(const nlohmann::detail::exception& ex, std::size_t position) const {
    // The reader counts the character it stopped on; at the end of the text there is none.
    std::size_t offset = position > 0 ? position - 1 : 0;
    // Here the fault is that the text ran out, so the position is its end rather than where the
    // token began.
    if (contains(ex.what(), "unexpected end of input") || contains(ex.what(), "missing closing quote")) {
      offset = text_.size();
    }
    // Moves past the character at fault to get the 1-based column with_position expects; at the
    // end of the text there is nothing to move past.
    return offset + (offset < text_.size() ? 1 : 0);
  }

  // Picks the message by searching the nlohmann exception text, so it depends on that library's
  // wording. The order of the tests matters: one text can match several of them, such as an end of
  // input while parsing an object key, and the first match wins.
  std::string syntax_message(std::string_view what, const std::string& last_token) const {
    const bool in_array = !frames_.empty() && frames_.back().node->is_array();
    const bool in_object = !frames_.empty() && frames_.back().node->is_object();
    if (contains(what, "out_of_range") || contains(what, "number overflow")) return "number out of range";
    if (contains(what, "missing closing quote")) return "EOF while parsing a string";
    if (contains(what, "unexpected end of input")) {
      if (contains(what, "parsing object")) return "EOF while parsing an object";
      if (contains(what, "parsing array")) return "EOF while parsing a list";
      // just_opened_ tells "[" from "[1,": the first ends inside a list, the second while a value
      // is due.
      if (in_array && just_opened_) return "EOF while parsing a list";
      if (in_object && just_opened_) return "EOF while parsing an object";
      return "EOF while parsing a value";
    }
    if (contains(what, "forbidden character after backslash") || contains(what, "must be followed by 4 hex")) {
      return "invalid escape";
    }
    if (contains(what, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (contains(what, "surrogate") || contains(what, "ill-formed UTF-8")) return "invalid unicode code point";
    if (contains(what, "invalid literal")) {
      // A word that starts like true, false or null counts as a misspelt literal; any other is
      // simply not a value.
      const char c = last_token.empty() ? '\0' : last_token.front();
      return (c == 't' || c == 'f' || c == 'n') ? "expected ident" : "expected value";
    }
    if (contains(what, "invalid number")) return "invalid number";
    if (contains(what, "expected end of input")) return "trailing characters";
    // A closing brace where a key is due means that a comma came before it, as in {"a":1,}.
    if (contains(what, "parsing object key")) return contains(what, "unexpected '}'") ? "trailing comma" : "key must be a string";
    if (contains(what, "parsing object separator")) return "expected `:`";
    // The dash is part of the search text so that the messages about object keys and separators do
    // not match here.
    if (contains(what, "parsing object -")) return "expected `,` or `}`";
    if (contains(what, "parsing array -")) return "expected `,` or `]`";
    if (contains(what, "unexpected ']'") && in_array) return "trailing comma";
    return "expected value";
  }

  Document& doc_;
  std::string_view text_;
  // A pointer to parse's moving position, not a copy of it.
  const char* const* cursor_;
  bool keep_repeated_ = false;
  // Only containers that are being stored, innermost last; the depth counters also cover the
  // dropped ones.
  std::vector<Frame> frames_;
  // The name of the member whose value comes next; store() moves it into the object.
  std::string key_;
  std::size_t depth_ = 0;
  // How many containers are open within a dropped value; above 0 nothing is stored.
  std::size_t skip_depth_ = 0;
  bool skip_next_ = false;
  // True between an opening bracket and the first key, value or closing bracket after it.
  bool just_opened_ = false;
  bool in_number_ = false;
  bool root_done_ = false;
  std::size_t root_end_ = 0;
  std::string error_;
};

void Document::index_duplicates() {
  if (dups_by_span_.empty()) return;
  // The same pre-order walk in which the values were read (and their spans recorded).
  std::size_t index = 0;
  // A stack rather than recursion. Children are pushed last to first, so the first child is taken
  // next and the count follows reading order. In {"a":[1],"b":{}} the root is 0, the list 1, its 1
  // is 2 and "b" is 3.
  std::vector<Json*> pending{&root_};
  while (!pending.empty() && !dups_by_span_.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      if (auto it = dups_by_span_.find(index); it != dups_by_span_.end()) {
        // Keyed by the address of the object's storage, which nlohmann keeps on the heap, so the
        // entry still fits after the Document has been moved.
        dups_[&v->get_ref<Json::object_t&>()] = std::move(it->second);
        dups_by_span_.erase(it);
      }
    }
    ++index;
    if (v->is_structured()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
  dups_by_span_.clear();
}

const std::vector<Duplicate>* Document::duplicates_of(const Json& obj) const {
  // Lookup goes by address: an equal object elsewhere, such as a copy, finds nothing.
  if (dups_.empty() || !obj.is_object()) return nullptr;
  auto it = dups_.find(&obj.get_ref<const Json::object_t&>());
  return it == dups_.end() ? nullptr : &it->second;
}

Result<Document> parse(std::string_view text) { return parse(text, ParseOptions{}); }

Result<Document> parse(std::string_view text, ParseOptions options) {
  Document doc;
  const char* furthest = text.data();
  Document::Builder builder(doc, text, &furthest, options);
  CountingIterator first{text.data(), &furthest};
  // Iterators compare by position alone, so the end needs no counter.
  CountingIterator last{text.data() + text.size(), nullptr};
  bool ok;
  try {
    // The last two arguments demand that nothing follows the value and turn comments into errors.
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    return fail(with_position(contains(e.what(), "number overflow") ? "number out of range" : "invalid JSON", text,
                              static_cast<std::size_t>(furthest - text.data())));
  }
  if (!ok) {
    std::string error = builder.take_error();
    if (error.empty()) error = with_position("invalid JSON", text, static_cast<std::size_t>(furthest - text.data()));
    return fail(std::move(error));
  }
  doc.index_duplicates();
  return doc;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string that starts at text[at] (a quote), just past its closing quote; none when
// it is not closed.
std::optional<std::size_t> string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character, so the quote in "a\"b" does not end the string.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The end of the value that starts at text[at]: strings closed, brackets matched, scalars up to the
// next delimiter. The value's own syntax is left to the reader that takes it.
Result<std::size_t> value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return fail(with_position("EOF while parsing a value", text, at));
  const char c = text[at];
  if (c == '"') {
    auto end = string_end(text, at);
    if (!end) return fail(with_position("EOF while parsing a string", text, text.size()));
    return *end;
  }
  if (c != '{' && c != '[') {
    std::size_t i = at;
    while (i < text.size() && !is_blank(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    // No character before the delimiter means that the value is missing, as in {"a":,}.
    if (i == at) return fail(with_position("expected value", text, at + 1));
    return i;
  }
  std::string open;  // the brackets still open, innermost last
  for (std::size_t i = at; i < text.size(); ++i) {
    const char d = text[i];
    if (d == '"') {
      auto end = string_end(text, i);
      if (!end) return fail(with_position("EOF while parsing a string", text, text.size()));
      // The loop adds one again, so this stops on the closing quote. Brackets inside strings are
      // passed over this way.
      i = *end - 1;
    } else if (d == '{' || d == '[') {
      open.push_back(d);
    } else if (d == '}' || d == ']') {
      // `open` cannot be empty here: the first character pushed a bracket, and the function
      // returns as soon as the last one is closed.
      if (open.back() != (d == '}' ? '{' : '[')) return fail(with_position("mismatched bracket", text, i + 1));
      open.pop_back();
      if (open.empty()) return i + 1;
    }
  }
  return fail(with_position(open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list", text,
                            text.size()));
}

}  // namespace

// One pass over the outer object: each key is decoded, while its value is only measured by
// value_end and kept as raw text. Unlike parse, it treats a repeated key as an error.
Result<std::vector<RawMember>> split_members(std::string_view text) {
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && is_blank(text[i])) ++i;
  };
  skip_blanks();
  if (i >= text.size() || text[i] != '{') return fail(with_position("expected an object", text, i + 1));
  ++i;
  std::vector<RawMember> members;
  std::unordered_set<std::string> seen;
  skip_blanks();
  // The empty object is settled before the loop, so inside it a closing brace where a key is due,
  // as after a last comma, is an error.
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skip_blanks();
      if (i >= text.size() || text[i] != '"') return fail(with_position("key must be a string", text, i + 1));
      auto key_end = string_end(text, i);
      if (!key_end) return fail(with_position("EOF while parsing a string", text, text.size()));
      auto key = parse(text.substr(i, *key_end - i));
      if (!key) return fail(key.error());
      std::string name = key->value().get<std::string>();
      if (!seen.insert(name).second) return fail(with_position(duplicate_field(name), text, *key_end));
      i = *key_end;
      skip_blanks();
      if (i >= text.size() || text[i] != ':') return fail(with_position("expected `:`", text, i + 1));
      ++i;
      skip_blanks();
      auto end = value_end(text, i);
      if (!end) return fail(end.error());
      members.push_back(RawMember{std::move(name), text.substr(i, *end - i)});
      i = *end;
      skip_blanks();
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return fail(with_position("expected `,` or `}`", text, i + 1));
    }
  }
  skip_blanks();
  if (i != text.size()) return fail(with_position("trailing characters", text, i + 1));
  return members;
}

std::optional<std::size_t> Document::offset_of(const Json& node, bool end) const {
  // A document without recorded spans has no positions to give.
  if (spans_.empty()) return std::nullopt;
  // Values were recorded in reading order, which is the order of a depth-first walk.
  std::size_t index = 0;
  // Walks from the root, counting as index_duplicates does, until it meets the very node asked
  // for. This takes time in proportion to the document, which is why positions are looked up only
  // for errors.
  std::vector<const Json*> pending{&root_};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v == &node) {
      // A tree that was given more values after reading can count past the recorded spans.
      if (index >= spans_.size()) return std::nullopt;
      // The first half lies just past a container's opening bracket or a scalar's last character;
      // the second lies just past the closing bracket.
      return end ? spans_[index].second : spans_[index].first;
    }
    ++index;
    if (v->is_structured()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
  return std::nullopt;
}

namespace {

// Holds either a node, whose position is looked up later, or an offset already known. The node is
// a bare pointer, so its document must still exist when the message is completed.
struct ErrorSite {
  const Json* node = nullptr;
  bool end = false;
  std::optional<std::size_t> offset;
};

// One per thread, so parallel conversions do not mix up their positions; a later error on the same
// thread replaces an earlier one.
thread_local ErrorSite g_error_site;

}  // namespace

namespace detail {

void clear_error_site() { g_error_site = ErrorSite{}; }

std::string with_error_site(const Document& doc, std::string_view text, std::string message) {
  std::optional<std::size_t> offset = g_error_site.offset;
  // A known offset goes first; otherwise the node is searched for in `doc`.
  if (!offset && g_error_site.node) offset = doc.offset_of(*g_error_site.node, g_error_site.end);
  // Cleared also when no offset was found, so that the next message cannot pick up an old place.
  clear_error_site();
  if (!offset) return message;
  return with_position(message, text, *offset);
}

}  // namespace detail

std::unexpected<Error> Node::type_error(std::string_view expected) const {
  g_error_site = ErrorSite{j_, false, std::nullopt};
  return fail(invalid_type(*j_, expected));
}

std::unexpected<Error> Node::error_here(std::string message, bool at_end) const {
  g_error_site = ErrorSite{j_, at_end, std::nullopt};
  return fail(std::move(message));
}

std::unexpected<Error> Node::duplicate_error(const Duplicate& d) const {
  // The offset is given directly because a dropped repeat has no node in the tree to look up.
  g_error_site = ErrorSite{nullptr, false, d.offset};
  return fail(duplicate_field(d.key));
}

const Duplicate* Node::first_duplicate_within() const {
  // Spares the walk for the usual document without repeated keys.
  if (!doc_ || !doc_->has_duplicates()) return nullptr;
  std::vector<const Json*> pending{j_};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      // An object's own repeats come before those in its members, so the outermost is reported
      // first on any path down the tree.
      if (const auto* d = doc_->duplicates_of(*v); d && !d->empty()) return &d->front();
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    // An underscore at the very start is kept; later ones vanish and raise the next letter, so
    // "_row_id" becomes "_rowId". Before a digit there is nothing to raise: "a_1b" becomes "a1b".
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

bool key_matches(std::string_view key, std::string_view name, bool camel) {
  if (!camel) return key == name;
  // Compare against camel_case(name) without building it.
  std::size_t k = 0;
  bool upper = false;
  bool started = false;
  for (char c : name) {
    // `started` plays the part of the non-empty output in camel_case; the two functions must keep
    // the same rules, or keys written by one are not recognised by the other.
    if (c == '_' && started) {
      upper = true;
      continue;
    }
    started = true;
    const char want = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
    if (k >= key.size() || key[k] != want) return false;
    ++k;
  }
  // The key must be used up as well, or "rowIdx" would match "row_id".
  return k == key.size();
}

// ---------------------------------------------------------------------------------------------

namespace {

// A text in double quotes with the escapes of a debug rendering.
std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // As unsigned, the bytes of multi-byte characters stay above 0x7f, so they miss the control
    // test below and are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string describe_unexpected(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>() ? "true" : "false");
    // Signed and unsigned are read separately because each type holds values the other cannot.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_double_plain(j.get<double>()));
    case Json::value_t::string: return "string " + quoted_for_message(j.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", found);
  std::string list;
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    // Two names read "`a` or `b`", three or more "one of `a`, `b`, `c`".
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, list);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

namespace detail {
std::string invalid_value_integer(std::string_view rendered, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", rendered, expected);
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------

namespace {

struct DecimalDigits {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int k = 0;           // value = digits x 10^k
};

// Expects a finite value, which both callers ensure first. to_chars gives the fewest digits that
// read back as the same double: 1500 comes as 1.5e+03, so the digits are "15", the exponent is 3
// and k is 3 - 1 = 2.
DecimalDigits shortest_digits(double v) {
  DecimalDigits d;
  // signbit also sees the sign of negative zero, which is then written as -0.0.
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits = "0";
    return d;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  const int exponent = std::stoi(std::string(s.substr(e + 1)));
  for (char c : mantissa) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.k = exponent - static_cast<int>(d.digits.size() - 1);
  return d;
}

}  // namespace

std::string format_double(double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  const DecimalDigits d = shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0.0";
  const int length = static_cast<int>(d.digits.size());
  // kk is where the decimal point falls, counted from the first digit. For 1500 (digits 15, k 2)
  // it is 4, for 1.25 it is 1, for 0.00125 it is -2.
  const int kk = length + d.k;
  if (d.k >= 0 && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.k), '0');
    // Keeps a whole number recognisable as floating point when it is read back.
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls among the digits: 125 with kk 1 gives 1.25.
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // -kk zeros follow the point: 0.00125 gets two before its 125. The smallest power of ten
    // written this way is 0.00001; 0.000001 becomes 1e-6.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (length == 1) {
    out += d.digits;
    out += 'e';
    // The exponent is one less than kk because one digit stands before the point: 1e16 has kk 17.
    out += std::to_string(kk - 1);
  } else {
    out += d.digits[0];
    out += '.';
    out += d.digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// The form for messages: it names NaN and infinity and never uses an exponent, so 1e20 is written
// out with all its zeros.
std::string format_double_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const DecimalDigits d = shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0.0";
  const int kk = static_cast<int>(d.digits.size()) + d.k;
  if (d.k >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.k), '0');
    out += ".0";
  } else if (kk > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Replaces ill-formed UTF-8 with U+FFFD so the text stays valid JSON.
void append_string(std::string& out, const std::string& s) {
  if (is_valid_utf8(s)) {
    append_json_string(out, s);
    return;
  }
  std::string fixed;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    // The length the lead byte promises; 0 marks a byte that cannot start a character.
    std::size_t len = p[i] < 0x80 ? 1 : (p[i] >= 0xC2 && p[i] <= 0xDF) ? 2 : (p[i] >= 0xE0 && p[i] <= 0xEF) ? 3
                                       : (p[i] >= 0xF0 && p[i] <= 0xF4) ? 4 : 0;
    if (len > 0 && i + len <= s.size() && is_valid_utf8(std::string_view(s).substr(i, len))) {
      fixed.append(s, i, len);
      i += len;
    } else {
      fixed += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a good character right after a broken one survives: E2 82 41
      // becomes two U+FFFD and an A.
      ++i;
    }
  }
  append_json_string(out, fixed);
}

// A negative `indent` selects the compact form without blanks or line breaks. `sorted` and
// `indent` are handed down unchanged, so they hold at every depth; `level` is the depth of `v`
// itself.
void write_value(std::string& out, const Json& v, bool sorted, int indent, int level) {
  const auto newline = [&](int lvl) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_double(v.get<double>()); return;
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::binary: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(b);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::array: {
      // Empty containers stay on one line in the indented form too.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& el : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(level + 1);
        write_value(out, el, sorted, indent, level + 1);
      }
      newline(level);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Sorting pointers leaves the value's own member order untouched and copies no member.
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(v.size());
      for (const auto& kv : v.get_ref<const Json::object_t&>()) members.push_back(&kv);
      if (sorted) {
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        newline(level + 1);
        append_string(out, kv->first);
        out += indent < 0 ? ":" : ": ";
        write_value(out, kv->second, sorted, indent, level + 1);
      }
      newline(level);
      out.push_back('}');
      return;
    }
  }
}

// As write_value's compact form, freeing each part of `v` once it is written.
void write_releasing(std::string& out, Json& v) {
  // Written parts are freed while the text grows, so a large value and its whole text are not held
  // together in full. Scalars and empty containers go through write_value, which keeps both
  // outputs alike.
  if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (auto& el : v.get_ref<Json::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      write_releasing(out, el);
    }
    out.push_back(']');
  } else if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (auto& kv : v.get_ref<Json::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, kv.first);
      out.push_back(':');
      write_releasing(out, kv.second);
    }
    out.push_back('}');
  } else {
    write_value(out, v, false, -1, 0);
  }
  // Each element becomes null once written; the vector that held them goes when its own container
  // gets here.
  v = Json();
}

}  // namespace

void dump_to(std::string& out, const Json& v) { write_value(out, v, false, -1, 0); }

std::string dump_releasing(Json& v) {
  std::string out;
  // Leaves the caller's value null.
  write_releasing(out, v);
  return out;
}

std::string dump(const Json& v) {
  std::string out;
  write_value(out, v, false, -1, 0);
  return out;
}

std::string dump_pretty(const Json& v) {
  std::string out;
  write_value(out, v, false, 2, 0);
  return out;
}

std::string canonical(const Json& v) {
  std::string out;
  // Keys are sorted at every depth, so objects that differ only in member order give the same
  // text: {"b":1,"a":2} becomes {"a":2,"b":1}. The order of arrays is kept, and 1 and 1.0 stay
  // different.
  write_value(out, v, true, -1, 0);
  return out;
}

}  // namespace kalvoro::json
