/*
 * Reads one column of a statement's current row into a C++ value and fails with a descriptive text
 * when the stored type does not fit, so SQLite's silent conversions never stand in for a wrong
 * type. The plain read_column overloads go straight to a typed reader; the optional ones pass that
 * reader to read_optional, which deals with NULL first. When a read fails, the caller's output
 * keeps its earlier value.
 */
#include "store/column_read.hpp"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

namespace kalvoro::db {
namespace {

std::string_view storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// SQLite leaves this answer undefined once the value has been converted, so the readers ask for it
// before fetching anything.
int column_type(const Statement& st, int column) { return sqlite3_column_type(st.handle(), column); }

}  // namespace

std::string column_type_mismatch(const Statement& st, int column, std::string_view expected) {
  // An integer read of a text value in column age gives: mismatched types: column `age` holds
  // text, expected integer.
  return fmt::format("mismatched types: column `{}` holds {}, expected {}", st.column_name(column),
                     storage_class(column_type(st, column)), expected);
}

namespace {

// A non-null value of the column as T, or the mismatch text naming what T expects.
Status read_text(const Statement& st, int column, std::string& out, std::string_view expected) {
  if (column_type(st, column) != SQLITE_TEXT) return fail(column_type_mismatch(st, column, expected));
  out = st.text(column);
  return ok();
}

Status read_real(const Statement& st, int column, double& out, std::string_view expected) {
  const int type = column_type(st, column);
  // Integers are accepted too, so a stored 3 reads as 3.0; beyond 2^53 the double may be a rounded
  // value.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_type_mismatch(st, column, expected));
  out = st.real(column);
  return ok();
}

Status read_int64(const Statement& st, int column, std::int64_t& out, std::string_view expected) {
  // There is no counterpart to the leniency of read_real: a stored 3.0 is refused here, as is the
  // text "3".
  if (column_type(st, column) != SQLITE_INTEGER) return fail(column_type_mismatch(st, column, expected));
  out = st.int64(column);
  return ok();
}

Status read_int32(const Statement& st, int column, std::int32_t& out, std::string_view expected) {
  std::int64_t v = 0;
  RETURN_IF_ERROR(read_int64(st, column, v, expected));
  // The check runs on the 64-bit value, before the cast could change it: 2147483647 passes,
  // 2147483648 fails.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return fail(fmt::format("column `{}` holds {}, which does not fit a 32-bit integer", st.column_name(column), v));
  out = static_cast<std::int32_t>(v);
  return ok();
}

Status read_bool(const Statement& st, int column, bool& out, std::string_view expected) {
  std::int64_t v = 0;
  RETURN_IF_ERROR(read_int64(st, column, v, expected));
  // Any nonzero integer counts as true, so 2 and -1 do as well as 1.
  out = v != 0;
  return ok();
}

// NULL is none; anything else reads as the value would.
template <class T, class Read>
Status read_optional(const Statement& st, int column, std::optional<T>& out, Read read, std::string_view expected) {
  // This has to come before the reader, which would report NULL as a mismatch.
  if (column_type(st, column) == SQLITE_NULL) {
    out.reset();
    return ok();
  }
  T v{};
  RETURN_IF_ERROR(read(st, column, v, expected));
  out = std::move(v);
  return ok();
}

}  // namespace

// The view borrows SQLite's own buffer: use or copy it before the statement is stepped, reset or
// finalized.
Result<std::optional<std::string_view>> column_text_view(const Statement& st, int column, bool nullable) {
  const int type = column_type(st, column);
  if (type == SQLITE_NULL && nullable) return std::optional<std::string_view>{};
  if (type != SQLITE_TEXT) return fail(column_type_mismatch(st, column, nullable ? "text or null" : "text"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), column));
  // Asked after the text call, so the length belongs to the UTF-8 form just returned; it also
  // keeps text with embedded zero bytes whole.
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), column));
  return std::optional<std::string_view>{p ? std::string_view(p, n) : std::string_view()};
}

Status read_column(const Statement& st, int column, std::string& out) { return read_text(st, column, out, "text"); }
Status read_column(const Statement& st, int column, std::optional<std::string>& out) {
  return read_optional(st, column, out, read_text, "text or null");
}
Status read_column(const Statement& st, int column, double& out) { return read_real(st, column, out, "real"); }
Status read_column(const Statement& st, int column, std::optional<double>& out) {
  return read_optional(st, column, out, read_real, "real or null");
}
Status read_column(const Statement& st, int column, std::int64_t& out) {
  return read_int64(st, column, out, "integer");
}
Status read_column(const Statement& st, int column, std::optional<std::int64_t>& out) {
  return read_optional(st, column, out, read_int64, "integer or null");
}
Status read_column(const Statement& st, int column, std::int32_t& out) {
  return read_int32(st, column, out, "integer");
}
Status read_column(const Statement& st, int column, std::optional<std::int32_t>& out) {
  return read_optional(st, column, out, read_int32, "integer or null");
}
Status read_column(const Statement& st, int column, bool& out) { return read_bool(st, column, out, "integer"); }
Status read_column(const Statement& st, int column, std::optional<bool>& out) {
  // NULL stays distinct from false: NULL gives none, 0 gives false.
  return read_optional(st, column, out, read_bool, "integer or null");
}

}  // namespace kalvoro::db
