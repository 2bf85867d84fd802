#pragma once
// A record's compact JSON text written straight into a buffer, the same text as
// dump_to(out, encode(record)) gives, without building the record's tree first: a long list of rows
// (a month's calendar) spends most of its answer on the trees otherwise.
#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/codec.hpp"
#include "core/json.hpp"

namespace kalvoro::json {

namespace detail {

template <class M>
void write_member(std::string& out, const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    // Ill-formed UTF-8 takes the tree's path, which replaces it.
    if (!append_json_string_if_utf8(out, m)) dump_to(out, Json(m));
  } else if constexpr (std::is_same_v<M, bool>) {
    out += m ? "true" : "false";
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, char>) {
    out += std::to_string(m);
  } else if constexpr (std::is_floating_point_v<M>) {
    if (std::isfinite(static_cast<double>(m)))
      out += format_double(static_cast<double>(m));
    else
      out += "null";
  } else if constexpr (is_optional<M>::value) {
    if (m)
      write_member(out, *m);
    else
      out += "null";
  } else if constexpr (is_field<M>::value) {
    if (m.has_value())
      write_member(out, m.value());
    else
      out += "null";
  } else {
    dump_to(out, Codec<M>::encode(m));
  }
}

// Each field's key as written: the string literal and its colon.
template <Record T>
const auto& written_keys() {
  static const auto keys = [] {
    constexpr auto fields = T::json_fields();
    std::array<std::string, std::tuple_size_v<decltype(fields)>> out;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((append_json_string(out[i], field_key(f)), out[i++].push_back(':')), ...);
        },
        fields);
    return out;
  }();
  return keys;
}

// One member under its key, unless the record leaves it out (an absent field, or an empty optional
// marked to be omitted); `first` is whether it is the record's first written member.
template <class F, class M>
void write_field(std::string& out, bool& first, const std::string& key, const F& f, const M& m) {
  if constexpr (is_field<M>::value) {
    if (m.absent()) return;
  } else if constexpr (is_optional<M>::value) {
    if (!m && (f.flags & kOmitIfNone)) return;
  }
  if (!first) out.push_back(',');
  first = false;
  out += key;
  write_member(out, m);
}

// A text member given as a view (a column's text still in its statement), written as a std::string
// member is.
inline void write_text_field(std::string& out, bool& first, const std::string& key, std::string_view text) {
  if (!first) out.push_back(',');
  first = false;
  out += key;
  if (!append_json_string_if_utf8(out, text)) dump_to(out, Json(std::string(text)));
}

}  // namespace detail

template <Record T>
void write_record(std::string& out, const T& v) {
  constexpr auto fields = T::json_fields();
  const auto& keys = detail::written_keys<T>();
  out.push_back('{');
  bool first = true;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { (detail::write_field(out, first, keys[i++], f, v.*(f.member)), ...); }, fields);
  out.push_back('}');
}

}  // namespace kalvoro::json
