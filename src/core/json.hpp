#pragma once
// The JSON layer: a strict reader that refuses repeated record fields, typed decoding of command
// arguments and records with the reader's standard error texts, an ordered writer, and the compact
// and canonical texts (numbers formatted identically on every device).
//
// Declaring a record:
//
//   struct RecordChangeInput {
//     std::string entity_type;
//     std::string entity_id;
//     std::string operation;
//     nlohmann::ordered_json data;
//     std::optional<std::int64_t> version;
//     KALVORO_JSON_RECORD(RecordChangeInput, entity_type, entity_id, operation, data, version)
//   };
//
// Keys equal the member names; KALVORO_JSON_RECORD_CAMEL writes them in camelCase instead. For other
// keys or per-field options, write json_fields() by hand:
//
//   static constexpr std::string_view json_name = "Patient";
//   static constexpr auto json_fields() {
//     return std::tuple{kalvoro::json::field("id", &Patient::id),
//                       kalvoro::json::field("type", &Patient::kind),
//                       kalvoro::json::field("tags", &Patient::tags, kalvoro::json::kDefaulted)};
//   }
//
// Field kinds: a plain T is required ("missing field `k`"); std::optional<T> may be missing or null
// (written as null); json::Field<T> tells missing, null and a value apart (missing is not written);
// kDefaulted keeps the member's initial value when the key is missing.
//
// Decoding command arguments (camelCase keys, first failure wins):
//
//   auto args = json::decode_args<std::string, UpdateUserInput>("update_user", doc.root(), {"id", "input"});
//   if (!args) return fail(args.error());   // "invalid args `id` for command `update_user`: ..."
//   auto& [id, input] = *args;
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kalvoro::json {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Reading text

// A key that occurred again in one object. `before` counts the distinct keys that preceded it, so
// record decoding can refuse it at the point where a streaming reader would have met it.
struct Duplicate {
  std::string key;
  std::size_t before;
  std::size_t offset = 0;  // in the text, just after the repeated key
};

// A parsed value plus the repeated keys seen while reading it. The value keeps the first occurrence
// of a repeated key. Move-only: the repeat table refers to the value's own storage.
class Document {
 public:
  Document() = default;
  explicit Document(Json value) : root_(std::move(value)) {}
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Json& value() const { return root_; }
  // For edits that keep every node where it is (a string's own text): the offsets and repeats
  // recorded for the nodes stay theirs.
  Json& value_in_place() { return root_; }
  // Where `node` (a value inside value()) starts or ends in the text it was read from, as a byte
  // offset; none for documents not read from text.
  std::optional<std::size_t> offset_of(const Json& node, bool end) const;
  // Repeats recorded for the object `obj` (an object inside value()), or null.
  const std::vector<Duplicate>* duplicates_of(const Json& obj) const;
  bool has_duplicates() const { return !dups_.empty(); }

  class Builder;
  // Keys the repeats by the objects' final addresses: an object's storage may move while its parent
  // grows during the read, so repeats are first noted by the object's place in reading order.
  // Called once by the reader when the value is complete.
  void index_duplicates();

 private:
  Json root_;
  std::unordered_map<const void*, std::vector<Duplicate>> dups_;
  std::unordered_map<std::size_t, std::vector<Duplicate>> dups_by_span_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // per value, in reading order
};

// Reads exactly one JSON value (white space around it allowed). Syntax errors read like
// "expected `,` or `}` at line 1 column 9"; nesting 128 levels deep is "recursion limit exceeded".
Result<Document> parse(std::string_view text);

// Options of a read. keep_repeated keeps every occurrence of a repeated key as its own member, in
// text order (the repeat is still recorded), for readers where a later value wins; the value must
// then be read with code that knows it (a plain find() sees the first occurrence only).
struct ParseOptions {
  bool keep_repeated = false;
};
Result<Document> parse(std::string_view text, ParseOptions options);

// One member of an object read by split_members: its key and its value's text as written.
struct RawMember {
  std::string key;
  std::string_view text;
};

// Reads the members of the JSON object `text` without building their values: each value's text is
// handed on as written, to be read once by whoever uses it. One pass and no recursion, so a value
// nested arbitrarily deep costs nothing here. Keys are read strictly and may not repeat
// ("duplicate field `<key>`"); values are only checked for closed strings and matching brackets.
Result<std::vector<RawMember>> split_members(std::string_view text);

// ---------------------------------------------------------------------------------------------
// A value being decoded: the JSON plus the document that knows its repeated keys.
class Node {
 public:
  Node(const Json& j, const Document* doc = nullptr) : j_(&j), doc_(doc) {}  // NOLINT: implicit on purpose
  Node(const Document& doc) : j_(&doc.value()), doc_(&doc) {}               // NOLINT
  const Json& json() const { return *j_; }
  const Json* operator->() const { return j_; }
  Node child(const Json& j) const { return Node(j, doc_); }
  const std::vector<Duplicate>* duplicates() const { return doc_ ? doc_->duplicates_of(*j_) : nullptr; }
  // The first repeated key anywhere in this value, for values kept whole.
  const Duplicate* first_duplicate_within() const;

  // Failures raised at this value. They also note where they happened, so that decode_text can say
  // "at line L column C".
  std::unexpected<Error> type_error(std::string_view expected) const;
  std::unexpected<Error> error_here(std::string message, bool at_end = false) const;
  std::unexpected<Error> duplicate_error(const Duplicate& d) const;

 private:
  const Json* j_;
  const Document* doc_;
};

// ---------------------------------------------------------------------------------------------
// Tri-state field: absent, null or a value.
template <class T>
class Field {
 public:
  enum class State { Absent, Null, Value };
  Field() = default;
  static Field null() {
    Field f;
    f.state_ = State::Null;
    return f;
  }
  Field(T v) : state_(State::Value), value_(std::move(v)) {}  // NOLINT: implicit on purpose

  State state() const { return state_; }
  bool absent() const { return state_ == State::Absent; }
  bool is_null() const { return state_ == State::Null; }
  bool present() const { return state_ != State::Absent; }  // null or a value
  bool has_value() const { return state_ == State::Value; }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  // None for absent and null alike.
  std::optional<T> value_or_none() const { return value_; }
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }
  bool operator==(const Field&) const = default;

 private:
  State state_ = State::Absent;
  std::optional<T> value_;
};

// ---------------------------------------------------------------------------------------------
// Field descriptors of records.

enum FieldFlags : unsigned {
  kRequiredUnlessOptional = 0,
  kDefaulted = 1,    // missing (object or array form) keeps the member's initial value
  kOmitIfNone = 2,   // std::optional none is left out when writing instead of written as null
  kCamelCase = 4,    // the key is the member name in camelCase (set by KALVORO_JSON_RECORD_CAMEL)
  // Table rows (db/record.hpp): the identity column, and a column written only when the row is made.
  kKeyColumn = 8,
  kInsertOnly = 16,
  kNotColumn = 32,
};

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
  unsigned flags;
  using member_type = M;
};

template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view key, M C::*member, unsigned flags = 0) {
  return FieldDesc<C, M>{key, member, flags};
}

// "entity_type" -> "entityType"
std::string camel_case(std::string_view snake);
// Whether `key` equals `name`, or camel_case(name) when `camel`.
bool key_matches(std::string_view key, std::string_view name, bool camel);
template <class C, class M>
std::string field_key(const FieldDesc<C, M>& f) {
  return (f.flags & kCamelCase) ? camel_case(f.name) : std::string(f.name);
}

// ---------------------------------------------------------------------------------------------
// Error texts, as the standard reader words them.

// How a JSON value is named in "invalid type" texts: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe_unexpected(const Json& j);
std::string invalid_type(const Json& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t n, std::string_view expected);
// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);

// ---------------------------------------------------------------------------------------------
// Numbers as text.

// Shortest text that reads back as the same double, with ".0" on whole numbers and an exponent
// only outside 1e-5 .. 1e16 ("16.0", "0.1", "1e16", "1.5e-7"). Non-finite gives "null".
std::string format_double(double v);
// The same digits without an exponent ("1000000000000000000000.0"), for error texts.
std::string format_double_plain(double v);

// ---------------------------------------------------------------------------------------------
// Writing text.

// Compact text: no blanks, keys in the value's order, doubles by format_double, strings escaped
// like json_string_or_null; invalid UTF-8 in strings becomes U+FFFD.
std::string dump(const Json& v);
void dump_to(std::string& out, const Json& v);
// The same text as dump(), freeing each part of `v` as soon as it is written (`v` ends as null), so
// that a large answer's tree and its text are never both held whole.
std::string dump_releasing(Json& v);
// Indented by two blanks ("key": value), for files people read.
std::string dump_pretty(const Json& v);
// Compact text with object keys sorted by their bytes at every level: the same value gives the same
// bytes on every device (value hashes).
std::string canonical(const Json& v);

// A double as a JSON value: non-finite numbers become null.
inline Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// ---------------------------------------------------------------------------------------------
// The codec of each type.

template <class T, class = void>
struct Codec;  // Result<T> decode(Node); Json encode(const T&); std::string_view expected()

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <class T>
Result<T> decode(Node n) {
  return Codec<T>::decode(n);
}
template <class T>
Json encode(const T& v) {
  return Codec<T>::encode(v);
}
namespace detail {
void clear_error_site();
// `message` + " at line L column C" where the last failure was raised, when known.
std::string with_error_site(const Document& doc, std::string_view text, std::string message);
}  // namespace detail

// Parses and decodes; every error carries its position ("... at line 1 column 12").
template <class T>
Result<T> decode_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return fail(doc.error());
  detail::clear_error_site();
  auto v = Codec<T>::decode(Node(*doc));
  if (!v) return fail(detail::with_error_site(*doc, text, std::move(v.error())));
  return v;
}
template <class T>
std::string encode_text(const T& v) {
  return dump(encode(v));
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_field : std::false_type {};
template <class T>
struct is_field<Field<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}

std::string invalid_value_integer(std::string_view rendered, std::string_view expected);

}  // namespace detail

// How an array-form record with more values than it has fields is refused: "invalid length N,
// expected fewer elements in array" by default; "trailing characters" at the first surplus value;
// or "invalid length N, expected K elements in sequence" (K the field count). Chosen for the
// current thread by a SurplusValuesScope.
enum class SurplusValues { FewerElements, TrailingCharacters, ElementsInSequence };
namespace detail {
inline thread_local SurplusValues g_surplus_values = SurplusValues::FewerElements;
}
class SurplusValuesScope {
 public:
  explicit SurplusValuesScope(SurplusValues v) : saved_(detail::g_surplus_values) { detail::g_surplus_values = v; }
  ~SurplusValuesScope() { detail::g_surplus_values = saved_; }
  SurplusValuesScope(const SurplusValuesScope&) = delete;
  SurplusValuesScope& operator=(const SurplusValuesScope&) = delete;

 private:
  SurplusValues saved_;
};

template <>
struct Codec<bool> {
  static std::string_view expected() { return "a boolean"; }
  static Result<bool> decode(Node n) {
    if (!n->is_boolean()) return n.type_error(expected());
    return n->get<bool>();
  }
  static Json encode(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static std::string_view expected() { return "a string"; }
  static Result<std::string> decode(Node n) {
    if (!n->is_string()) return n.type_error(expected());
    return n->get_ref<const std::string&>();
  }
  static Json encode(const std::string& v) { return v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static std::string_view expected() { return detail::int_name<T>(); }
  static Result<T> decode(Node n) {
    const Json& j = n.json();
    if (j.is_number_unsigned()) {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return n.error_here(detail::invalid_value_integer(std::to_string(u), expected()));
      }
      return static_cast<T>(u);
    }
    if (j.is_number_integer()) {
      const auto i = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return n.error_here(detail::invalid_value_integer(std::to_string(i), expected()));
        }
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return n.error_here(detail::invalid_value_integer(std::to_string(i), expected()));
        }
      }
      return static_cast<T>(i);
    }
    return n.type_error(expected());
  }
  static Json encode(T v) { return v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string_view expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
  static Result<T> decode(Node n) {
    const Json& j = n.json();
    if (j.is_number_float()) return static_cast<T>(j.get<double>());
    if (j.is_number_unsigned()) return static_cast<T>(j.get<std::uint64_t>());
    if (j.is_number_integer()) return static_cast<T>(j.get<std::int64_t>());
    return n.type_error(expected());
  }
  static Json encode(T v) { return number(static_cast<double>(v)); }
};

// Any JSON value, kept whole. Repeated keys inside it are refused.
template <>
struct Codec<Json> {
  static std::string_view expected() { return "any valid JSON value"; }
  static Result<Json> decode(Node n) {
    if (const auto* dup = n.first_duplicate_within()) return n.duplicate_error(*dup);
    return n.json();
  }
  static Json encode(const Json& v) { return v; }
};

template <>
struct Codec<nlohmann::json> {
  static std::string_view expected() { return "any valid JSON value"; }
  static Result<nlohmann::json> decode(Node n) {
    if (const auto* dup = n.first_duplicate_within()) return n.duplicate_error(*dup);
    return nlohmann::json::parse(dump(n.json()));
  }
  static Json encode(const nlohmann::json& v) { return Json::parse(v.dump()); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string_view expected() { return Codec<T>::expected(); }
  static Result<std::optional<T>> decode(Node n) {
    if (n->is_null()) return std::optional<T>{};
    auto v = Codec<T>::decode(n);
    if (!v) return fail(v.error());
    return std::optional<T>(std::move(*v));
  }
  static Json encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : Json(nullptr); }
};

template <class T>
struct Codec<Field<T>> {
  static std::string_view expected() { return Codec<T>::expected(); }
  static Result<Field<T>> decode(Node n) {
    if (n->is_null()) return Field<T>::null();
    auto v = Codec<T>::decode(n);
    if (!v) return fail(v.error());
    return Field<T>(std::move(*v));
  }
  static Json encode(const Field<T>& v) { return v.has_value() ? Codec<T>::encode(v.value()) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string_view expected() { return "a sequence"; }
  static Result<std::vector<T>> decode(Node n) {
    if (!n->is_array()) return n.type_error(expected());
    std::vector<T> out;
    out.reserve(n->size());
    for (const auto& el : n.json()) {
      auto v = Codec<T>::decode(n.child(el));
      if (!v) return fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  static Json encode(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& el : v) out.push_back(Codec<T>::encode(el));
    return out;
  }
};

// Some of the fields of record T, as an object kept whole: a patch the receiver lays over a stored
// record field by field (and refuses when it is not an object or names another field).
template <class T>
struct Partial {
  Json value = Json::object();
};

template <class T>
struct Codec<Partial<T>> {
  static std::string_view expected() { return "a map"; }
  static Result<Partial<T>> decode(Node n) {
    if (const auto* dup = n.first_duplicate_within()) return n.duplicate_error(*dup);
    return Partial<T>{n.json()};
  }
  static Json encode(const Partial<T>& v) { return v.value; }
};

// One of several shapes: written as the alternative it holds; read as the first alternative that
// reads without error.
template <class... Ts>
struct Codec<std::variant<Ts...>> {
  static std::string expected() {
    std::string out;
    ((out += (out.empty() ? "" : " or ") + std::string(Codec<Ts>::expected())), ...);
    return out;
  }
  static Result<std::variant<Ts...>> decode(Node n) {
    std::optional<std::variant<Ts...>> out;
    std::string first_error;
    (
        [&] {
          if (out) return;
          auto v = Codec<Ts>::decode(n);
          if (v) out.emplace(std::in_place_type<Ts>, std::move(*v));
          else if (first_error.empty()) first_error = v.error();
        }(),
        ...);
    if (!out) return fail(first_error);
    return std::move(*out);
  }
  static Json encode(const std::variant<Ts...>& v) {
    return std::visit([](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::encode(alt); }, v);
  }
};

// Maps are written with their keys in ascending byte order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string_view expected() { return "a map"; }
  static Result<std::map<std::string, T>> decode(Node n) {
    if (!n->is_object()) return n.type_error(expected());
    if (const auto* dups = n.duplicates(); dups && !dups->empty()) return n.duplicate_error(dups->front());
    std::map<std::string, T> out;
    for (const auto& [k, el] : n->items()) {
      auto v = Codec<T>::decode(n.child(el));
      if (!v) return fail(v.error());
      out.emplace(k, std::move(*v));
    }
    return out;
  }
  static Json encode(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [k, el] : v) out[k] = Codec<T>::encode(el);
    return out;
  }
};

// Enumerations travel as one of a fixed set of texts. Specialise EnumTexts<E> with
//   static constexpr std::string_view name = "Kind";
//   static constexpr std::array<std::pair<E, std::string_view>, N> values{{{E::A, "a"}, ...}};
template <class E>
struct EnumTexts;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { EnumTexts<E>::values; };

template <TextEnum E>
struct Codec<E> {
  static std::string_view expected() { return "string or map"; }
  static Result<E> decode(Node n) {
    if (!n->is_string()) return n.type_error(expected());
    const auto& s = n->template get_ref<const std::string&>();
    for (const auto& [value, text] : EnumTexts<E>::values) {
      if (text == s) return value;
    }
    std::vector<std::string_view> names;
    for (const auto& [value, text] : EnumTexts<E>::values) names.push_back(text);
    return n.error_here(unknown_variant(s, names));
  }
  static Json encode(E v) {
    for (const auto& [value, text] : EnumTexts<E>::values) {
      if (value == v) return std::string(text);
    }
    return nullptr;
  }
};

template <TextEnum E>
std::string_view to_text(E v) {
  for (const auto& [value, text] : EnumTexts<E>::values) {
    if (value == v) return text;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Records.

namespace detail {

// Encodes a member the record gives up: texts and lists of records move into the JSON value.
template <class M>
Json encode_moved(M&& m) {
  using V = std::remove_cvref_t<M>;
  if constexpr (std::is_same_v<V, std::string>) {
    return Json(std::move(m));
  } else if constexpr (is_optional<V>::value) {
    if (!m) return Json(nullptr);
    return encode_moved(std::move(*m));
  } else if constexpr (is_vector<V>::value) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(m.size());
    for (auto& el : m) items.push_back(encode_moved(std::move(el)));
    return out;
  } else if constexpr (Record<V>) {
    return Codec<V>::encode(std::move(m));
  } else if constexpr (std::is_same_v<V, Json>) {
    return Json(std::move(m));
  } else if constexpr (is_variant<V>::value) {
    return std::visit([](auto&& alt) { return encode_moved(std::move(alt)); }, std::move(m));
  } else {
    return Codec<V>::encode(m);
  }
}

template <class M>
constexpr bool may_be_missing(unsigned flags) {
  return (flags & kDefaulted) || is_optional<M>::value || is_field<M>::value;
}
template <class M>
constexpr bool array_may_end_before(unsigned flags) {
  return (flags & kDefaulted) || is_field<M>::value;
}

template <class T>
Result<T> decode_record_object(Node n) {
  constexpr auto fields = T::json_fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  T out{};
  std::array<bool, count> seen{};
  const auto* dups = n.duplicates();
  std::size_t dup_index = 0;
  std::string error;

  // A repeated key counts only when it names a field; unknown keys are skipped whatever they hold.
  const auto check_dups_before = [&](std::size_t position) -> bool {
    for (; dups && dup_index < dups->size() && (*dups)[dup_index].before <= position; ++dup_index) {
      const auto& key = (*dups)[dup_index].key;
      bool known = false;
      std::apply([&](const auto&... f) { ((known = known || key_matches(key, f.name, f.flags & kCamelCase)), ...); },
                 fields);
      if (known) {
        error = n.duplicate_error((*dups)[dup_index]).error();
        return false;
      }
    }
    return true;
  };

  std::size_t position = 0;
  for (const auto& [key, value] : n->items()) {
    if (!check_dups_before(position)) return fail(error);
    ++position;
    bool failed = false;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const std::size_t i = index++;
                if (failed || seen[i] || !key_matches(key, f.name, f.flags & kCamelCase)) return;
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                auto v = Codec<M>::decode(n.child(value));
                if (!v) {
                  error = v.error();
                  failed = true;
                  return;
                }
                out.*(f.member) = std::move(*v);
                seen[i] = true;
              }(),
              ...);
        },
        fields);
    if (failed) return fail(error);
  }
  if (!check_dups_before(std::numeric_limits<std::size_t>::max())) return fail(error);

  std::size_t index = 0;
  bool missing = false;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const std::size_t i = index++;
              using M = typename std::remove_cvref_t<decltype(f)>::member_type;
              if (missing || seen[i] || may_be_missing<M>(f.flags)) return;
              error = n.error_here(missing_field(field_key(f)), true).error();
              missing = true;
            }(),
            ...);
      },
      fields);
  if (missing) return fail(error);
  return out;
}

template <class T>
Result<T> decode_record_array(Node n) {
  constexpr auto fields = T::json_fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  const std::string expected_len =
      std::string("struct ") + std::string(T::json_name) + " with " + std::to_string(count) +
      (count == 1 ? " element" : " elements");
  T out{};
  const Json& arr = n.json();
  std::string error;
  bool failed = false;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const std::size_t i = index++;
              if (failed) return;
              using M = typename std::remove_cvref_t<decltype(f)>::member_type;
              if (i >= arr.size()) {
                if (array_may_end_before<M>(f.flags)) return;
                error = n.error_here(invalid_length(i, expected_len), true).error();
                failed = true;
                return;
              }
              auto v = Codec<M>::decode(n.child(arr[i]));
              if (!v) {
                error = v.error();
                failed = true;
                return;
              }
              out.*(f.member) = std::move(*v);
            }(),
            ...);
      },
      fields);
  if (failed) return fail(error);
  if (arr.size() > count) {
    switch (g_surplus_values) {
      case SurplusValues::TrailingCharacters: return n.child(arr[count]).error_here("trailing characters");
      case SurplusValues::ElementsInSequence:
        return n.error_here(invalid_length(arr.size(), std::to_string(count) + (count == 1 ? " element in sequence"
                                                                                             : " elements in sequence")),
                            true);
      case SurplusValues::FewerElements: break;
    }
    return n.error_here(invalid_length(arr.size(), "fewer elements in array"), true);
  }
  return out;
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static std::string expected() { return std::string("struct ") + std::string(T::json_name); }
  static Result<T> decode(Node n) {
    if (n->is_object()) return detail::decode_record_object<T>(n);
    if (n->is_array()) return detail::decode_record_array<T>(n);
    return n.type_error(expected());
  }
  static Json encode(const T& v) { return encode_record(v); }
  // Gives up the record's texts instead of copying them (long lists of rows).
  static Json encode(T&& v) { return encode_record(std::move(v)); }

 private:
  // Keys are fixed and distinct, so members are appended straight to the object's storage instead
  // of going through the per-key search of an ordinary insert.
  template <class V>
  static Json encode_record(V&& v) {
    constexpr auto fields = T::json_fields();
    Json out = Json::object();
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
    members.reserve(std::tuple_size_v<decltype(fields)>);
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                auto& m = v.*(f.member);
                if constexpr (detail::is_field<M>::value) {
                  if (m.absent()) return;
                } else if constexpr (detail::is_optional<M>::value) {
                  if (!m && (f.flags & kOmitIfNone)) return;
                }
                if constexpr (std::is_lvalue_reference_v<V>) {
                  members.emplace_back(field_key(f), Codec<M>::encode(m));
                } else {
                  members.emplace_back(field_key(f), detail::encode_moved(std::move(m)));
                }
              }(),
              ...);
        },
        fields);
    return out;
  }
};

// A value the caller gives up: its texts move into the JSON value instead of being copied.
template <class T>
Json encode(T&& v)
  requires(!std::is_lvalue_reference_v<T>)
{
  return detail::encode_moved(std::move(v));
}

// ---------------------------------------------------------------------------------------------
// Command arguments.

namespace detail {

template <class T>
Status decode_arg(std::string_view command, Node args, std::string_view key, T& out) {
  const auto fail_with = [&](std::string_view detail) { return fail(invalid_args(command, key, detail)); };
  if (const auto* dups = args.duplicates()) {
    for (const auto& d : *dups) {
      if (d.key == key) return fail_with(duplicate_field(key));
    }
  }
  const Json* value = nullptr;
  if (args->is_object()) {
    if (auto it = args->find(key); it != args->end()) value = &*it;
  }
  if (!value) {
    if constexpr (is_optional<T>::value || is_field<T>::value) {
      out = T{};
      return ok();
    } else {
      return fail_with("command " + std::string(command) + " missing required key " + std::string(key));
    }
  }
  auto v = Codec<T>::decode(args.child(*value));
  if (!v) return fail_with(v.error());
  out = std::move(*v);
  return ok();
}

}  // namespace detail

// Reads the arguments under their keys, in order; the first failure is the answer. A missing
// optional argument (std::optional / Field) is none; null is none as well.
template <class... Ts>
Result<std::tuple<Ts...>> decode_args(std::string_view command, Node args,
                                      const std::array<std::string_view, sizeof...(Ts)>& keys) {
  std::tuple<Ts...> out;
  Status status = ok();
  std::size_t i = 0;
  std::apply(
      [&](auto&... slot) {
        (
            [&] {
              const std::size_t k = i++;
              if (!status) return;
              status = detail::decode_arg(command, args, keys[k], slot);
            }(),
            ...);
      },
      out);
  if (!status) return fail(status.error());
  return out;
}

// The gateway's name for the same thing.
template <class... Ts>
Result<std::tuple<Ts...>> decode_command_arguments(std::string_view command, Node args,
                                                   const std::array<std::string_view, sizeof...(Ts)>& keys) {
  return decode_args<Ts...>(command, args, keys);
}

}  // namespace kalvoro::json

// ---------------------------------------------------------------------------------------------
// Record declaration helpers.

#define KALVORO_JSON_PARENS ()
// Enough rescans for records of up to 256 fields.
#define KALVORO_JSON_EXPAND(...) KALVORO_JSON_EXPAND4(KALVORO_JSON_EXPAND4(KALVORO_JSON_EXPAND4(KALVORO_JSON_EXPAND4(__VA_ARGS__))))
#define KALVORO_JSON_EXPAND4(...) KALVORO_JSON_EXPAND3(KALVORO_JSON_EXPAND3(KALVORO_JSON_EXPAND3(KALVORO_JSON_EXPAND3(__VA_ARGS__))))
#define KALVORO_JSON_EXPAND3(...) KALVORO_JSON_EXPAND2(KALVORO_JSON_EXPAND2(KALVORO_JSON_EXPAND2(KALVORO_JSON_EXPAND2(__VA_ARGS__))))
#define KALVORO_JSON_EXPAND2(...) KALVORO_JSON_EXPAND1(KALVORO_JSON_EXPAND1(KALVORO_JSON_EXPAND1(KALVORO_JSON_EXPAND1(__VA_ARGS__))))
#define KALVORO_JSON_EXPAND1(...) __VA_ARGS__
#define KALVORO_JSON_FOR_EACH(macro, flags, ...) \
  __VA_OPT__(KALVORO_JSON_EXPAND(KALVORO_JSON_FOR_EACH_HELPER(macro, flags, __VA_ARGS__)))
#define KALVORO_JSON_FOR_EACH_HELPER(macro, flags, a1, ...) \
  macro(a1, flags) __VA_OPT__(, KALVORO_JSON_FOR_EACH_AGAIN KALVORO_JSON_PARENS(macro, flags, __VA_ARGS__))
#define KALVORO_JSON_FOR_EACH_AGAIN() KALVORO_JSON_FOR_EACH_HELPER
#define KALVORO_JSON_FIELD_OF(member, flags) ::kalvoro::json::field(#member, &Self::member, flags)

// Declares the record's JSON name and its fields, keys equal to the member names.
#define KALVORO_JSON_RECORD(Type, ...)                                                   \
  static constexpr std::string_view json_name = #Type;                                   \
  static constexpr auto json_fields() {                                                  \
    using Self = Type;                                                                   \
    return std::tuple{KALVORO_JSON_FOR_EACH(KALVORO_JSON_FIELD_OF, 0u, __VA_ARGS__)};    \
  }
// The same with camelCase keys (member entity_type is key "entityType").
#define KALVORO_JSON_RECORD_CAMEL(Type, ...)                                                               \
  static constexpr std::string_view json_name = #Type;                                                     \
  static constexpr auto json_fields() {                                                                    \
    using Self = Type;                                                                                     \
    return std::tuple{KALVORO_JSON_FOR_EACH(KALVORO_JSON_FIELD_OF, ::kalvoro::json::kCamelCase, __VA_ARGS__)}; \
  }
