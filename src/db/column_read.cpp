#include "db/column_read.hpp"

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

int column_type(const Statement& st, int column) { return sqlite3_column_type(st.handle(), column); }

}  // namespace

std::string column_type_mismatch(const Statement& st, int column, std::string_view expected) {
  return fmt::format("mismatched types: column `{}` holds {}, expected {}", st.column_name(column),
                     storage_class(column_type(st, column)), expected);
}

Status read_column(const Statement& st, int column, std::string& out) {
  if (column_type(st, column) != SQLITE_TEXT) return fail(column_type_mismatch(st, column, "text"));
  out = st.text(column);
  return ok();
}

Status read_column(const Statement& st, int column, std::optional<std::string>& out) {
  const int type = column_type(st, column);
  if (type == SQLITE_NULL) {
    out.reset();
    return ok();
  }
  if (type != SQLITE_TEXT) return fail(column_type_mismatch(st, column, "text or null"));
  out = st.text(column);
  return ok();
}

Status read_column(const Statement& st, int column, std::optional<double>& out) {
  const int type = column_type(st, column);
  if (type == SQLITE_NULL) {
    out.reset();
    return ok();
  }
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_type_mismatch(st, column, "real or null"));
  out = st.real(column);
  return ok();
}

Status read_column(const Statement& st, int column, std::optional<std::int32_t>& out) {
  const int type = column_type(st, column);
  if (type == SQLITE_NULL) {
    out.reset();
    return ok();
  }
  if (type != SQLITE_INTEGER) return fail(column_type_mismatch(st, column, "integer or null"));
  const auto v = st.int64(column);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return fail(fmt::format("column `{}` holds {}, which does not fit a 32-bit integer", st.column_name(column), v));
  out = static_cast<std::int32_t>(v);
  return ok();
}

Status read_column(const Statement& st, int column, std::int32_t& out) {
  std::optional<std::int32_t> v;
  if (column_type(st, column) == SQLITE_NULL) return fail(column_type_mismatch(st, column, "integer"));
  if (auto s = read_column(st, column, v); !s) return s;
  out = *v;
  return ok();
}

Status read_column(const Statement& st, int column, std::optional<std::int64_t>& out) {
  const int type = column_type(st, column);
  if (type == SQLITE_NULL) {
    out.reset();
    return ok();
  }
  if (type != SQLITE_INTEGER) return fail(column_type_mismatch(st, column, "integer or null"));
  out = st.int64(column);
  return ok();
}

Status read_column(const Statement& st, int column, std::int64_t& out) {
  if (column_type(st, column) != SQLITE_INTEGER) return fail(column_type_mismatch(st, column, "integer"));
  out = st.int64(column);
  return ok();
}

Status read_column(const Statement& st, int column, double& out) {
  const int type = column_type(st, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_type_mismatch(st, column, "real"));
  out = st.real(column);
  return ok();
}

Status read_column(const Statement& st, int column, std::optional<bool>& out) {
  std::optional<std::int64_t> v;
  if (auto s = read_column(st, column, v); !s) return s;
  if (v) out = *v != 0;
  else out.reset();
  return ok();
}

Status read_column(const Statement& st, int column, bool& out) {
  std::int64_t v = 0;
  if (auto s = read_column(st, column, v); !s) return s;
  out = v != 0;
  return ok();
}

}  // namespace kalvoro::db
