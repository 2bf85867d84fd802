#pragma once
// One declaration of a record's fields drives the stored row, the create and update inputs, their
// JSON, the table's columns and binds (db/record.hpp) and the merge of an update over a stored row.
//
//   #define KALVORO_ROLE_FIELDS(F)           (a backslash ends each of these lines but the last)
//     F(Key, std::string, id)
//     F(Required, std::string, name)
//     F(Optional, std::string, description)
//     F(Clearable, std::string, color)
//     F(Editable, std::int32_t, is_active)
//     F(Created, std::string, created_at)
//     F(Stamp, std::string, updated_at)
//
//   struct Role { KALVORO_ROW(Role, "roles", KALVORO_ROLE_FIELDS) };
//   struct CreateRoleInput { KALVORO_CREATE_INPUT(CreateRoleInput, KALVORO_ROLE_FIELDS) };
//   struct UpdateRoleInput { KALVORO_UPDATE_INPUT(UpdateRoleInput, KALVORO_ROLE_FIELDS) };
//
// The type is the value type; the role says where the field appears and whether it may be empty:
//
//   role       row           create input   update input              written by update_record
//   Key        T             -              -                         (the WHERE key)
//   Required   T             T (required)   optional<T>: keep if none yes
//   Optional   optional<T>   optional<T>    optional<T>: keep if none yes
//   Clearable  optional<T>   optional<T>    Field<T>: null clears     yes
//   Editable   optional<T>   -              optional<T>: keep if none yes
//   Created    T             -              -                         no (insert only)
//   Fixed      T             T (required)   -                         no (insert only)
//   FixedOpt   optional<T>   optional<T>    -                         no (insert only)
//   Stamp      T             -              -                         yes
//   Output     optional<T>   -              -                         not a column (JSON only)
//   Kept       optional<T>   -              -                         yes (set by the feature's own code)
//
// Row keys are the member names (the column names); input keys too, or camelCase with the _CAMEL
// forms. A type with a comma needs an alias first.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json.hpp"

namespace kalvoro::record {

namespace detail {

template <class T>
struct optional_value {
  using type = T;
};
template <class T>
struct optional_value<std::optional<T>> {
  using type = T;
};

template <class T>
struct update_value : optional_value<T> {};
template <class T>
struct update_value<json::Field<T>> {
  using type = T;
};

// Copies (or moves) `from` into `to` where the types allow it: a value into a value or an optional,
// an optional's value into either.
template <class To, class From>
void assign_value(To& to, From&& from) {
  using F = std::remove_cvref_t<From>;
  if constexpr (json::detail::is_optional<F>::value) {
    if (!from) {
      if constexpr (json::detail::is_optional<To>::value) to.reset();
      return;
    }
    assign_value(to, std::forward<From>(from).value());
  } else if constexpr (std::is_assignable_v<To&, From&&>) {
    to = std::forward<From>(from);
  }
}

template <class Row, class Input, std::size_t I, std::size_t J>
constexpr bool same_name() {
  return std::get<I>(Row::json_fields()).name == std::get<J>(Input::json_fields()).name;
}

template <class Row, class Input, std::size_t J, class Fn, std::size_t... I>
void match_input_field(Fn& fn, std::index_sequence<I...>) {
  (
      [&] {
        if constexpr (same_name<Row, Input, I, J>())
          fn(std::get<I>(Row::json_fields()), std::get<J>(Input::json_fields()));
      }(),
      ...);
}

// Calls fn(row_field, input_field) for every pair of fields with the same name; the pairing is
// worked out at compile time.
template <class Row, class Input, class Fn>
void for_each_pair(Fn&& fn) {
  constexpr std::size_t rows = std::tuple_size_v<decltype(Row::json_fields())>;
  constexpr std::size_t inputs = std::tuple_size_v<decltype(Input::json_fields())>;
  [&]<std::size_t... J>(std::index_sequence<J...>) {
    (match_input_field<Row, Input, J>(fn, std::make_index_sequence<rows>{}), ...);
  }(std::make_index_sequence<inputs>{});
}

}  // namespace detail

// A row made from a create input: every field of the input lands in the row field of its name.
template <class Row, class Input>
Row from_input(const Input& input) {
  Row row{};
  detail::for_each_pair<Row, Input>([&](const auto& r, const auto& in) {
    using RM = typename std::remove_cvref_t<decltype(r)>::member_type;
    using IM = typename std::remove_cvref_t<decltype(in)>::member_type;
    static_assert(std::is_same_v<typename detail::optional_value<RM>::type, typename detail::optional_value<IM>::type>,
                  "a create input field must hold the row field's type");
    detail::assign_value(row.*(r.member), input.*(in.member));
  });
  return row;
}

// Lays an update input over a stored row: a supplied value replaces the stored one; an optional
// left out (or null) keeps it; a json::Field that is null clears it.
template <class Row, class Input>
void merge_update(Row& row, const Input& input) {
  detail::for_each_pair<Row, Input>([&](const auto& r, const auto& in) {
    using RM = typename std::remove_cvref_t<decltype(r)>::member_type;
    using IM = typename std::remove_cvref_t<decltype(in)>::member_type;
    auto& stored = row.*(r.member);
    const auto& given = input.*(in.member);
    static_assert(std::is_same_v<typename detail::optional_value<RM>::type, typename detail::update_value<IM>::type>,
                  "an update input field must hold the row field's type");
    if constexpr (json::detail::is_field<IM>::value) {
      if (given.absent()) return;
      if (given.is_null()) {
        if constexpr (json::detail::is_optional<RM>::value) stored.reset();
        return;
      }
      detail::assign_value(stored, given.value());
    } else if constexpr (json::detail::is_optional<IM>::value) {
      if (given) detail::assign_value(stored, *given);
    } else {
      detail::assign_value(stored, given);
    }
  });
}

}  // namespace kalvoro::record

// ---------------------------------------------------------------------------------------------
// Members and fields per role.

#define KALVORO_ROW_MEMBER_Key(T, name) T name{};
#define KALVORO_ROW_MEMBER_Required(T, name) T name{};
#define KALVORO_ROW_MEMBER_Optional(T, name) std::optional<T> name;
#define KALVORO_ROW_MEMBER_Clearable(T, name) std::optional<T> name;
#define KALVORO_ROW_MEMBER_Editable(T, name) std::optional<T> name;
#define KALVORO_ROW_MEMBER_Created(T, name) T name{};
#define KALVORO_ROW_MEMBER_Fixed(T, name) T name{};
#define KALVORO_ROW_MEMBER_FixedOpt(T, name) std::optional<T> name;
#define KALVORO_ROW_MEMBER_Stamp(T, name) T name{};
#define KALVORO_ROW_MEMBER_Output(T, name) std::optional<T> name;
#define KALVORO_ROW_MEMBER_Kept(T, name) std::optional<T> name;

#define KALVORO_ROW_FLAGS_Key ::kalvoro::json::kKeyColumn
#define KALVORO_ROW_FLAGS_Required 0u
#define KALVORO_ROW_FLAGS_Optional 0u
#define KALVORO_ROW_FLAGS_Clearable 0u
#define KALVORO_ROW_FLAGS_Editable 0u
#define KALVORO_ROW_FLAGS_Created ::kalvoro::json::kInsertOnly
#define KALVORO_ROW_FLAGS_Fixed ::kalvoro::json::kInsertOnly
#define KALVORO_ROW_FLAGS_FixedOpt ::kalvoro::json::kInsertOnly
#define KALVORO_ROW_FLAGS_Stamp 0u
#define KALVORO_ROW_FLAGS_Output ::kalvoro::json::kNotColumn
#define KALVORO_ROW_FLAGS_Kept 0u

#define KALVORO_CREATE_MEMBER_Key(T, name)
#define KALVORO_CREATE_MEMBER_Required(T, name) T name{};
#define KALVORO_CREATE_MEMBER_Optional(T, name) std::optional<T> name;
#define KALVORO_CREATE_MEMBER_Clearable(T, name) std::optional<T> name;
#define KALVORO_CREATE_MEMBER_Editable(T, name)
#define KALVORO_CREATE_MEMBER_Created(T, name)
#define KALVORO_CREATE_MEMBER_Fixed(T, name) T name{};
#define KALVORO_CREATE_MEMBER_FixedOpt(T, name) std::optional<T> name;
#define KALVORO_CREATE_MEMBER_Stamp(T, name)
#define KALVORO_CREATE_MEMBER_Output(T, name)
#define KALVORO_CREATE_MEMBER_Kept(T, name)

#define KALVORO_UPDATE_MEMBER_Key(T, name)
#define KALVORO_UPDATE_MEMBER_Required(T, name) std::optional<T> name;
#define KALVORO_UPDATE_MEMBER_Optional(T, name) std::optional<T> name;
#define KALVORO_UPDATE_MEMBER_Clearable(T, name) ::kalvoro::json::Field<T> name;
#define KALVORO_UPDATE_MEMBER_Editable(T, name) std::optional<T> name;
#define KALVORO_UPDATE_MEMBER_Created(T, name)
#define KALVORO_UPDATE_MEMBER_Fixed(T, name)
#define KALVORO_UPDATE_MEMBER_FixedOpt(T, name)
#define KALVORO_UPDATE_MEMBER_Stamp(T, name)
#define KALVORO_UPDATE_MEMBER_Output(T, name)
#define KALVORO_UPDATE_MEMBER_Kept(T, name)

// Fields end with a comma: a braced list may end with one.
#define KALVORO_RECORD_FIELD_ENTRY(name, flags) ::kalvoro::json::field(#name, &Self::name, flags),
#define KALVORO_ROW_FIELD(role, T, name) KALVORO_RECORD_FIELD_ENTRY(name, KALVORO_ROW_FLAGS_##role)
#define KALVORO_CREATE_FIELD_Key(name, flags)
#define KALVORO_CREATE_FIELD_Required(name, flags) KALVORO_RECORD_FIELD_ENTRY(name, flags)
#define KALVORO_CREATE_FIELD_Optional(name, flags) KALVORO_RECORD_FIELD_ENTRY(name, flags)
#define KALVORO_CREATE_FIELD_Clearable(name, flags) KALVORO_RECORD_FIELD_ENTRY(name, flags)
#define KALVORO_CREATE_FIELD_Editable(name, flags)
#define KALVORO_CREATE_FIELD_Created(name, flags)
#define KALVORO_CREATE_FIELD_Fixed(name, flags) KALVORO_RECORD_FIELD_ENTRY(name, flags)
#define KALVORO_CREATE_FIELD_FixedOpt(name, flags) KALVORO_RECORD_FIELD_ENTRY(name, flags)
#define KALVORO_CREATE_FIELD_Stamp(name, flags)
#define KALVORO_CREATE_FIELD_Output(name, flags)
#define KALVORO_CREATE_FIELD_Kept(name, flags)
#define KALVORO_UPDATE_FIELD_Key(name, flags)
#define KALVORO_UPDATE_FIELD_Required(name, flags) KALVORO_RECORD_FIELD_ENTRY(name, flags)
#define KALVORO_UPDATE_FIELD_Optional(name, flags) KALVORO_RECORD_FIELD_ENTRY(name, flags)
#define KALVORO_UPDATE_FIELD_Clearable(name, flags) KALVORO_RECORD_FIELD_ENTRY(name, flags)
#define KALVORO_UPDATE_FIELD_Editable(name, flags) KALVORO_RECORD_FIELD_ENTRY(name, flags)
#define KALVORO_UPDATE_FIELD_Created(name, flags)
#define KALVORO_UPDATE_FIELD_Fixed(name, flags)
#define KALVORO_UPDATE_FIELD_FixedOpt(name, flags)
#define KALVORO_UPDATE_FIELD_Stamp(name, flags)
#define KALVORO_UPDATE_FIELD_Output(name, flags)
#define KALVORO_UPDATE_FIELD_Kept(name, flags)

#define KALVORO_ROW_MEMBER(role, T, name) KALVORO_ROW_MEMBER_##role(T, name)
#define KALVORO_CREATE_MEMBER(role, T, name) KALVORO_CREATE_MEMBER_##role(T, name)
#define KALVORO_UPDATE_MEMBER(role, T, name) KALVORO_UPDATE_MEMBER_##role(T, name)
#define KALVORO_CREATE_FIELD_SNAKE(role, T, name) KALVORO_CREATE_FIELD_##role(name, 0u)
#define KALVORO_UPDATE_FIELD_SNAKE(role, T, name) KALVORO_UPDATE_FIELD_##role(name, 0u)
#define KALVORO_CREATE_FIELD_CAMEL(role, T, name) KALVORO_CREATE_FIELD_##role(name, ::kalvoro::json::kCamelCase)
#define KALVORO_UPDATE_FIELD_CAMEL(role, T, name) KALVORO_UPDATE_FIELD_##role(name, ::kalvoro::json::kCamelCase)

#define KALVORO_RECORD_BODY(Type, FIELDS, MEMBER, FIELD)   \
  FIELDS(MEMBER)                                           \
  static constexpr std::string_view json_name = #Type;     \
  static constexpr auto json_fields() {                    \
    using Self = Type;                                     \
    return std::tuple{FIELDS(FIELD)};                      \
  }

// A stored row of `table`.
#define KALVORO_ROW(Type, table, FIELDS)                                      \
  KALVORO_RECORD_BODY(Type, FIELDS, KALVORO_ROW_MEMBER, KALVORO_ROW_FIELD)    \
  static constexpr std::string_view table_name = table;

#define KALVORO_CREATE_INPUT(Type, FIELDS) \
  KALVORO_RECORD_BODY(Type, FIELDS, KALVORO_CREATE_MEMBER, KALVORO_CREATE_FIELD_SNAKE)
#define KALVORO_UPDATE_INPUT(Type, FIELDS) \
  KALVORO_RECORD_BODY(Type, FIELDS, KALVORO_UPDATE_MEMBER, KALVORO_UPDATE_FIELD_SNAKE)
#define KALVORO_CREATE_INPUT_CAMEL(Type, FIELDS) \
  KALVORO_RECORD_BODY(Type, FIELDS, KALVORO_CREATE_MEMBER, KALVORO_CREATE_FIELD_CAMEL)
#define KALVORO_UPDATE_INPUT_CAMEL(Type, FIELDS) \
  KALVORO_RECORD_BODY(Type, FIELDS, KALVORO_UPDATE_MEMBER, KALVORO_UPDATE_FIELD_CAMEL)

namespace kalvoro::record {

// The fields an update input supplies, each with its value, as the change record of the write: an
// absent field is left out, and so is a null that only keeps the stored value; a null that clears a
// column (json::Field) stays as null.
template <class Input>
json::Json supplied_fields(const Input& input) {
  json::Json out = json::Json::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& given = input.*(f.member);
              using M = std::remove_cvref_t<decltype(given)>;
              const std::string key(f.name);
              if constexpr (json::detail::is_field<M>::value) {
                if (given.absent()) return;
                out[key] = given.is_null() ? json::Json(nullptr) : json::encode(given.value());
              } else if constexpr (json::detail::is_optional<M>::value) {
                if (given) out[key] = json::encode(*given);
              } else {
                out[key] = json::encode(given);
              }
            }(),
            ...);
      },
      Input::json_fields());
  return out;
}

}  // namespace kalvoro::record
