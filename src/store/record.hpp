#pragma once
// Table rows declared once (core/record.hpp): their column list, row reading, binds, inserts and
// updates all follow the record's field list, so a column is named in one place.
//
//   auto st = db.prepare(fmt::format("SELECT {} FROM patients WHERE id = ?", record_columns<Patient>()));
//   st->bind(1, id);
//   auto row = read_one<Patient>(*st);           // Result<std::optional<Patient>>
//   RETURN_IF_ERROR(insert_record(db, patient));
//   RETURN_IF_ERROR(update_record(db, patient)); // every column but the key and insert-only ones
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"
#include "store/column_read.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db {

template <class T>
concept TableRecord = json::Record<T> && requires {
  { T::table_name } -> std::convertible_to<std::string_view>;
};

namespace record_detail {

template <class F>
constexpr bool is_column(const F& f) {
  return (f.flags & json::kNotColumn) == 0;
}

template <class T, class Pick>
std::vector<std::string_view> column_names(Pick pick) {
  std::vector<std::string_view> out;
  std::apply([&](const auto&... f) { ((is_column(f) && pick(f) ? out.push_back(f.name) : void()), ...); },
             T::json_fields());
  return out;
}

std::string join(const std::vector<std::string_view>& names, std::string_view separator, std::string_view suffix = {});
std::string placeholders(std::size_t n);

template <class T>
std::string_view key_column() {
  std::string_view key;
  std::apply([&](const auto&... f) { ((f.flags & json::kKeyColumn ? key = f.name : key), ...); }, T::json_fields());
  return key;
}

// Binds `value` at `index`; integers narrower than 64 bits widen, optionals bind null when empty.
// A field of its own type (a record kept as JSON text, say) provides bind_column(Statement&, int,
// const T&) and read_column(const Statement&, int, T&) beside the type.
template <class V>
void bind_value(Statement& st, int index, const V& value) {
  if constexpr (json::detail::is_optional<V>::value) {
    if (value) bind_value(st, index, *value);
    else st.bind(index, nullptr);
  } else if constexpr (std::is_same_v<V, bool>) {
    st.bind(index, value);
  } else if constexpr (std::is_integral_v<V>) {
    st.bind(index, static_cast<std::int64_t>(value));
  } else if constexpr (requires { st.bind(index, value); }) {
    st.bind(index, value);
  } else {
    bind_column(st, index, value);
  }
}

}  // namespace record_detail

// "id, first_name, last_name, ...": the record's columns in declaration order.
template <TableRecord T>
const std::string& record_columns() {
  static const std::string columns =
      record_detail::join(record_detail::column_names<T>([](const auto&) { return true; }), ", ");
  return columns;
}

// The same, each behind `alias.` (for joins).
template <TableRecord T>
std::string record_columns(std::string_view alias) {
  std::string out;
  for (auto name : record_detail::column_names<T>([](const auto&) { return true; })) {
    if (!out.empty()) out += ", ";
    out.append(alias).append(".").append(name);
  }
  return out;
}

// How many columns record_columns<T>() selects: where the columns selected after them start.
template <TableRecord T>
int record_column_count() {
  static const int count = static_cast<int>(record_detail::column_names<T>([](const auto&) { return true; }).size());
  return count;
}

// Reads a row of a statement that selected record_columns<T>() starting at column `first`. A column
// holding another storage class than the field allows fails the read, naming the column.
template <TableRecord T>
Result<T> read_record(const Statement& st, int first = 0) {
  T out{};
  Status status = ok();
  int column = first;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!record_detail::is_column(f) || !status) return;
              status = read_column(st, column++, out.*(f.member));
            }(),
            ...);
      },
      T::json_fields());
  if (!status) return fail(status.error());
  return out;
}

// The current row of a statement that selected record_columns<T>() from column `first`, written as
// the record's JSON text: the same text, and the same refusal of a column of another storage class,
// as json::write_record(out, read_record<T>(st, first)) gives, with each text column's text going
// from the statement into `out` without a record in between (a long list's answer is mostly texts).
template <TableRecord T>
Status write_record_row(std::string& out, const Statement& st, int first = 0) {
  const auto& keys = json::detail::written_keys<T>();
  out.push_back('{');
  bool first_member = true;
  std::size_t i = 0;
  int column = first;
  Status status = ok();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::member_type;
              const std::string& key = keys[i++];
              if (!status) return;
              if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
                if (record_detail::is_column(f)) {
                  auto text = column_text_view(st, column++, !std::is_same_v<M, std::string>);
                  if (!text) {
                    status = fail(text.error());
                  } else if (*text) {
                    json::detail::write_text_field(out, first_member, key, **text);
                  } else {
                    json::detail::write_field(out, first_member, key, f, M{});
                  }
                  return;
                }
              }
              M m{};
              if (record_detail::is_column(f)) {
                status = read_column(st, column++, m);
                if (!status) return;
              }
              json::detail::write_field(out, first_member, key, f, m);
            }(),
            ...);
      },
      T::json_fields());
  RETURN_IF_ERROR(status);
  out.push_back('}');
  return ok();
}

// Every remaining row of the statement.
template <TableRecord T>
Result<std::vector<T>> read_records(Statement& st) {
  std::vector<T> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    ASSIGN_OR_RETURN(auto rec, read_record<T>(st));
    out.push_back(std::move(rec));
  }
}

// The rows of a selected statement left to be read one at a time by whoever writes them out (a
// long list's answer), so that the whole list is never held as records.
template <TableRecord T>
struct RecordRows {
  using streamed_element = T;
  Statement st;
};

// The first row, or none.
template <TableRecord T>
Result<std::optional<T>> read_one(Statement& st) {
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<T>{};
  ASSIGN_OR_RETURN(auto rec, read_record<T>(st));
  return std::optional<T>{std::move(rec)};
}

// Runs `sql` with `args` bound from 1 and reads every row as a T.
template <TableRecord T, class... Args>
Result<std::vector<T>> query_records(Connection& db, std::string_view sql, const Args&... args) {
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  st.bind_all(args...);
  return read_records<T>(st);
}

// The same for the first row only.
template <TableRecord T, class... Args>
Result<std::optional<T>> query_record(Connection& db, std::string_view sql, const Args&... args) {
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  st.bind_all(args...);
  return read_one<T>(st);
}

// The first column of every row.
template <class V, class... Args>
Result<std::vector<V>> query_column(Connection& db, std::string_view sql, const Args&... args) {
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  st.bind_all(args...);
  std::vector<V> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    V value{};
    RETURN_IF_ERROR(read_column(st, 0, value));
    out.push_back(std::move(value));
  }
}

// The first column of the first row; `fallback` when there is no row.
template <class V, class... Args>
Result<V> query_scalar(Connection& db, std::string_view sql, V fallback, const Args&... args) {
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  st.bind_all(args...);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return fallback;
  V value{};
  RETURN_IF_ERROR(read_column(st, 0, value));
  return value;
}

// Binds the record's columns from `first`, in declaration order; answers the next free index.
template <TableRecord T, class Pick>
int bind_record(Statement& st, const T& rec, int first, Pick pick) {
  int index = first;
  std::apply(
      [&](const auto&... f) {
        ((record_detail::is_column(f) && pick(f) ? record_detail::bind_value(st, index++, rec.*(f.member)) : void()),
         ...);
      },
      T::json_fields());
  return index;
}

template <TableRecord T>
Status insert_record(Connection& db, const T& rec) {
  static const std::string sql = [] {
    auto names = record_detail::column_names<T>([](const auto&) { return true; });
    return "INSERT INTO " + std::string(T::table_name) + " (" + record_detail::join(names, ", ") + ") VALUES (" +
           record_detail::placeholders(names.size()) + ")";
  }();
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  bind_record(st, rec, 1, [](const auto&) { return true; });
  return st.run();
}

// Rewrites every column but the key and the insert-only ones, matching the row by its key.
template <TableRecord T>
Status update_record(Connection& db, const T& rec) {
  constexpr auto writable = [](const auto& f) { return (f.flags & (json::kKeyColumn | json::kInsertOnly)) == 0; };
  static const std::string sql = [&] {
    return "UPDATE " + std::string(T::table_name) + " SET " +
           record_detail::join(record_detail::column_names<T>(writable), ", ", " = ?") + " WHERE " +
           std::string(record_detail::key_column<T>()) + " = ?";
  }();
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  const int next = bind_record(st, rec, 1, writable);
  bind_record(st, rec, next, [](const auto& f) { return (f.flags & json::kKeyColumn) != 0; });
  return st.run();
}

}  // namespace kalvoro::db
