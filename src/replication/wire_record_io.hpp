/*
 * Turns records into compact JSON text and reads them back. Writing picks a branch by static type
 * at compile time: write_value handles single values and hands records to write_record_to, which
 * calls write_value for each field, so nesting becomes recursion. All writers share one output
 * string and one WriteState, whose error is checked once at the end. Reading parses the whole text
 * first, then decodes the root node through the record's Codec.
 */
#pragma once
// The one writer of wire records: it walks a record's field table and appends straight to the
// frame's byte buffer (no intermediate tree). Included by wire_messages.hpp.
#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync::wire_detail {

template <class T>
struct is_wire_map : std::false_type {};
template <class T>
struct is_wire_map<WireMap<T>> : std::true_type {};

// Why a value could not be written; empty while all is well.
struct WriteState {
  std::string error;
};

void write_text(std::string& out, std::string_view text, WriteState& st);
void write_any(std::string& out, const json::Json& value, WriteState& st);

template <class T>
void write_integer(std::string& out, T v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 bytes hold it and
  // ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Declared ahead because write_record_to and write_value call each other.
template <class T>
void write_value(std::string& out, const T& v, WriteState& st);

template <class R>
void write_record_to(std::string& out, const R& rec, WriteState& st) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::member_type;
              const auto& m = rec.*(f.member);
              if constexpr (json::detail::is_optional<M>::value) {
                // Leaves only this field's lambda, and does so before the comma is written. With
                // a=1, an empty b that has the flag and an empty c without it, the result is
                // {"a":1,"c":null}.
                if (!m && (f.flags & json::kOmitIfNone)) return;
              }
              if (!first) out.push_back(',');
              first = false;
              out.push_back('"');
              out.append(f.name);  // field names are plain ASCII without escapes
              out.append("\":");
              write_value(out, m, st);
            }(),
            ...);
      },
      R::json_fields());
  out.push_back('}');
}

template <class T>
void write_value(std::string& out, const T& v, WriteState& st) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_text(out, v, st);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Must be tested before the integer branch, since bool also counts as an integral type.
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    write_integer(out, v);
  } else if constexpr (std::is_same_v<T, AnyJson>) {
    write_any(out, v.value, st);
  } else if constexpr (json::detail::is_optional<T>::value) {
    if (!v) out.append("null");
    else write_value(out, *v, st);
  } else if constexpr (json::detail::is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& el : v) {
      if (!first) out.push_back(',');
      first = false;
      write_value(out, el, st);
    }
    out.push_back(']');
  } else if constexpr (is_wire_map<T>::value) {
    out.push_back('{');
    bool first = true;
    // Entries are written in stored order, and a key held twice would appear twice. Unlike field
    // names, keys are runtime data and go through write_text.
    for (const auto& [k, el] : v.entries) {
      if (!first) out.push_back(',');
      first = false;
      write_text(out, k, st);
      out.push_back(':');
      write_value(out, el, st);
    }
    out.push_back('}');
  } else {
    // The condition depends on T, so the build stops only when an unsupported type, such as
    // double, is actually written.
    static_assert(json::Record<T>, "a wire value is a text, boolean, integer, JSON value, list, map or record");
    write_record_to(out, v, st);
  }
}

// Reads a value of the shared reader's document as the record T, with the array-form surplus rule
// of `surplus`; the error names its position in `text`.
template <class T>
Result<T> read_record_from(const json::Document& doc, std::string_view text, const json::Json& node,
                           json::SurplusValues surplus) {
  json::SurplusValuesScope scope(surplus);
  // Cleared before decoding so that an error cannot be given a position left by an earlier read.
  json::detail::clear_error_site();
  auto v = json::Codec<T>::decode(json::Node(node, &doc));
  if (!v) return fail(json::detail::with_error_site(doc, text, std::move(v.error())));
  return v;
}

}  // namespace kalvoro::local_sync::wire_detail

namespace kalvoro::local_sync {

template <class T>
Result<std::string> write_record(const T& record) {
  std::string out;
  wire_detail::WriteState st;
  wire_detail::write_value(out, record, st);
  // Writing does not stop at the first error, so out may hold partial text here; it is dropped and
  // only the error is returned.
  if (!st.error.empty()) return fail(std::move(st.error));
  return out;
}

template <class T>
Result<T> read_record(std::string_view text) {
  auto doc = json::parse(text, json::ParseOptions{.keep_repeated = true});
  if (!doc) return fail(doc.error());
  return wire_detail::read_record_from<T>(*doc, text, doc->value(), json::SurplusValues::TrailingCharacters);
}

}  // namespace kalvoro::local_sync
