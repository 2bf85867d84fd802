#include "db/patients.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/app_context.hpp"
#include "db/branding.hpp"
#include "db/record.hpp"
#include "db/appointments.hpp"
#include "db/inventory_ledger.hpp"
#include "db/sync_write.hpp"

namespace kalvoro::db::patients {

namespace {

constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

// Every test names the same pattern (?1). Typed identifiers only count when the list is valid JSON
// and the entry is an object: json_extract on a bare string entry would fail the whole query.
constexpr std::string_view kMatches =
    "(first_name LIKE ?1 ESCAPE '\\' OR last_name LIKE ?1 ESCAPE '\\' OR email LIKE ?1 ESCAPE '\\' "
    "OR phone LIKE ?1 ESCAPE '\\' OR id_number LIKE ?1 ESCAPE '\\' OR id_type LIKE ?1 ESCAPE '\\' "
    "OR (identifiers IS NOT NULL AND json_valid(identifiers) AND EXISTS (SELECT 1 FROM json_each(identifiers) je "
    "WHERE je.type = 'object' AND json_extract(je.value, '$.value') LIKE ?1 ESCAPE '\\')))";

bool blank(const std::optional<std::string>& s) {
  if (!s) return true;
  // Unicode white space, as far as it occurs in pasted text: ASCII blanks, NBSP and the
  // U+2000 block, line/paragraph separators, ideographic space, BOM.
  std::string_view v = *s;
  std::size_t i = 0;
  while (i < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
    } else if (v.substr(i, 2) == "\xC2\xA0" || v.substr(i, 2) == "\xC2\x85") {
      i += 2;
    } else if (v.substr(i, 2) == "\xE2\x80" && i + 2 < v.size() &&
               ((static_cast<unsigned char>(v[i + 2]) >= 0x80 && static_cast<unsigned char>(v[i + 2]) <= 0x8A) ||
                v[i + 2] == '\xA8' || v[i + 2] == '\xA9' || v[i + 2] == '\xAF')) {
      i += 3;
    } else if (v.substr(i, 3) == "\xE2\x81\x9F" || v.substr(i, 3) == "\xE3\x80\x80" ||
               v.substr(i, 3) == "\xE1\x9A\x80") {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The practice default identifier type of the database's branding; none when there is no branding,
// it names none, or the read fails.
std::optional<std::string> default_id_type(Connection& db) {
  auto b = branding::read_branding(db);
  if (!b || !*b) return std::nullopt;
  return (*b)->default_patient_id_type;
}

std::string_view list_filter(PatientList list) {
  switch (list) {
    case PatientList::Active: return "(is_deleted = 0 OR is_deleted IS NULL) AND (is_active = 1 OR is_active IS NULL)";
    case PatientList::All: return kLive;
    case PatientList::Archived: return "is_deleted = 1";
  }
  return kLive;
}

// The id at the end only breaks ties, so that pages of equal names do not overlap.
std::string_view list_order(PatientList list) {
  return list == PatientList::Archived ? "updated_at DESC, last_name, first_name, id" : "last_name, first_name, id";
}

// Unicode lower case, as the page's own filter compares.
std::string lower_text(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The inactive and removed lists are narrowed the way the page filters them: any case, by Unicode
// rules, in the names, e-mail, phone, primary identifier or a typed identifier's value.
bool filter_matches(const Patient& p, const std::string& needle) {
  auto has = [&](const std::optional<std::string>& v) { return v && lower_text(*v).find(needle) != std::string::npos; };
  if (has(p.first_name) || has(p.last_name) || has(p.email) || has(p.phone) || has(p.id_number) || has(p.id_type))
    return true;
  if (!p.identifiers) return false;
  auto list = nlohmann::json::parse(*p.identifiers, nullptr, false);
  if (!list.is_array()) return false;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto v = e.find("value");
    if (v != e.end() && v->is_string() && has(v->get<std::string>())) return true;
  }
  return false;
}

bool filtered_in_memory(PatientList list, const std::optional<std::string>& query) {
  return query.has_value() && list != PatientList::Active;
}

// Walks the whole list once, keeping the matching rows of the requested page and counting them all.
Result<std::int64_t> scan_filtered(Connection& db, PatientList list, const std::string& query,
                                   const std::optional<PageRequest>& page, std::vector<Patient>* out) {
  auto st = db.prepare(list_sql(list, false, false));
  if (!st) return fail(st.error());
  const std::string needle = lower_text(query);
  std::int64_t matched = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return matched;
    auto p = read_record<Patient>(*st);
    if (!p) return fail(p.error());
    if (!filter_matches(*p, needle)) continue;
    const bool in_page = !page || (matched >= page->offset && matched < page->offset + page->limit);
    if (out && in_page) out->push_back(std::move(*p));
    ++matched;
  }
}

}  // namespace

Result<Patient> create_patient(const AppContext& ctx, const PoolHandle& pool, const CreatePatientInput& in,
                               std::string id, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  auto p = record::from_input<Patient>(in);
  p.id = std::move(id);
  if (!p.country) p.country = "MX";
  p.is_active = 1;
  p.created_at = now;
  p.updated_at = std::move(now);
  // A blank type takes the practice default; a given one is kept exactly as typed.
  if (blank(p.id_type)) p.id_type = default_id_type(tx.db());
  RETURN_IF_ERROR(insert_record(tx.db(), p));
  RETURN_IF_ERROR(tx.created("patients", p.id, json::encode(p)));
  RETURN_IF_ERROR(tx.commit());
  return p;
}

Result<Patient> update_patient(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                               const UpdatePatientInput& in, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Read inside the transaction: nothing can change or archive the row between the read and the
  // rewrite, so fields the input leaves out keep their current values.
  ASSIGN_OR_RETURN(auto stored, get_patient(tx.db(), id));
  if (!stored) return fail(std::string(kPatientNotFound));
  Patient p = std::move(*stored);
  record::merge_update(p, in);
  p.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(tx.db(), p));
  RETURN_IF_ERROR(tx.updated("patients", p.id, json::encode(p)));
  RETURN_IF_ERROR(tx.commit());
  return p;
}

Result<std::optional<std::vector<std::string>>> delete_patient(const AppContext& ctx, const PoolHandle& pool,
                                                               std::string_view id, const std::string& now) {
  using Archived = std::optional<std::vector<std::string>>;
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start tx: " + tx.error());
  Connection& db = tx->db();
  if (auto u = db.execute(fmt::format("UPDATE patients SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
                                      "last_modified_device = ?, updated_at = ? WHERE id = ? AND {}",
                                      kLive),
                          ctx.device_id, now, id);
      !u)
    return fail(u.error());
  if (db.changes() == 0) return Archived{};  // unknown or already archived: rolled back, nothing written

  // The open appointments are read inside the transaction, so one booked or closed meanwhile cannot
  // slip past the archive or lose its reservations twice.
  std::vector<std::string> open;
  {
    auto st = db.prepare(fmt::format("SELECT id FROM appointments WHERE patient_id = ? AND status NOT IN {} AND {}",
                                     appointments::kClosedStatuses, kLive));
    if (!st) return fail(st.error());
    st->bind(1, id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      open.push_back(st->text(0));
    }
  }
  std::vector<std::string> archived;
  std::vector<std::string> items;
  for (const auto& appointment : open) {
    if (auto u = db.execute(fmt::format("UPDATE appointments SET is_deleted = 1, sync_version = COALESCE(sync_version, "
                                        "0) + 1, last_modified_device = ?, updated_at = ? WHERE id = ? AND {}",
                                        kLive),
                            ctx.device_id, now, appointment);
        !u)
      return fail(u.error());
    if (db.changes() == 0) continue;
    archived.push_back(appointment);
    auto released = appointments::release_appointment_reservations(db, ctx, appointment);
    if (!released) return fail(released.error());
    for (auto& item : *released)
      if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
  }

  if (auto l = log_sync_delete(db, ctx, "patients", id); !l) return fail(l.error());
  log_audit_delete(db, ctx, "patients", id);
  for (const auto& appointment : archived) {
    if (auto l = log_sync_delete(db, ctx, "appointments", appointment); !l) return fail(l.error());
    log_audit_delete(db, ctx, "appointments", appointment);
  }
  for (const auto& item : items)
    if (auto s = stamp_inventory_item_sync(db, ctx, item); !s) return fail(s.error());
  if (auto c = tx->commit(); !c) return fail("Failed to commit delete_patient cascade tx: " + c.error());
  return Archived{std::move(archived)};
}

Result<bool> restore_patient(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                             const std::string& now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Only is_deleted = 1 counts as archived: a NULL flag is a live row and stays as it is.
  RETURN_IF_ERROR(tx.db().execute(
      "UPDATE patients SET is_deleted = 0, last_modified_device = ?, updated_at = ? WHERE id = ? AND is_deleted = 1",
      ctx.device_id, now, id));
  const bool restored = tx.db().changes() > 0;
  if (restored) RETURN_IF_ERROR(tx.restored("patients", id, nlohmann::json{{"is_deleted", 0}, {"updated_at", now}}));
  RETURN_IF_ERROR(tx.commit());
  return restored;
}

Result<std::optional<Patient>> get_patient(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("SELECT {} FROM patients WHERE id = ? AND {}",
                                                   record_columns<Patient>(), kLive)));
  st.bind(1, id);
  return read_one<Patient>(st);
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string list_sql(PatientList list, bool with_query, bool paged) {
  std::string where = std::string(list_filter(list));
  if (with_query) where += fmt::format(" AND {}", kMatches);
  if (!paged) return fmt::format("SELECT {} FROM patients WHERE {} ORDER BY {}", record_columns<Patient>(), where, list_order(list));
  // A page sorts only the sort keys and the ids, then reads the whole rows of that page alone.
  return fmt::format(
      "SELECT {} FROM patients WHERE rowid IN (SELECT rowid FROM patients WHERE {} ORDER BY {} LIMIT {} OFFSET {}) "
      "ORDER BY {}",
      record_columns<Patient>(), where, list_order(list), with_query ? "?2" : "?1", with_query ? "?3" : "?2", list_order(list));
}

std::string count_sql(PatientList list, bool with_query) {
  std::string sql = fmt::format("SELECT COUNT(*) FROM patients WHERE {}", list_filter(list));
  if (with_query) sql += fmt::format(" AND {}", kMatches);
  return sql;
}

Result<std::vector<Patient>> list_patients(Connection& db, PatientList list, const std::optional<std::string>& query,
                                           const std::optional<PageRequest>& page) {
  if (filtered_in_memory(list, query)) {
    std::vector<Patient> out;
    if (auto n = scan_filtered(db, list, *query, page, &out); !n) return fail(n.error());
    return out;
  }
  auto st = db.prepare(list_sql(list, query.has_value(), page.has_value()));
  if (!st) return fail(st.error());
  int next = 1;
  if (query) st->bind(next++, "%" + escape_like_pattern(*query) + "%");
  if (page) {
    st->bind(next, page->limit);
    st->bind(next + 1, page->offset);
  }
  return read_records<Patient>(*st);
}

Result<std::int64_t> count_patients(Connection& db, PatientList list, const std::optional<std::string>& query) {
  if (filtered_in_memory(list, query)) return scan_filtered(db, list, *query, std::nullopt, nullptr);
  auto st = db.prepare(count_sql(list, query.has_value()));
  if (!st) return fail(st.error());
  if (query) st->bind(1, "%" + escape_like_pattern(*query) + "%");
  auto row = st->step();
  if (!row) return fail(row.error());
  return st->int64(0);
}

}  // namespace kalvoro::db::patients
