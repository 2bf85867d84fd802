#include "domains/patients/patients.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "domains/practice/branding.hpp"
#include "store/record.hpp"
#include "domains/scheduling/appointments.hpp"
#include "sync/write_path.hpp"
#include "core/text_fold.hpp"

namespace kalvoro::db::patients {

namespace {

constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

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
  ASSIGN_OR_RETURN(bool archived, tx->delete_live("patients", id, now));
  if (!archived) return Archived{};  // unknown or already archived: rolled back, nothing written
  ASSIGN_OR_RETURN(auto appointments, appointments::remove_open_appointments_of_patient(*tx, id, now));
  if (auto c = tx->commit(); !c) return fail("Failed to commit delete_patient cascade tx: " + c.error());
  return Archived{std::move(appointments)};
}

Result<bool> restore_patient(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                             const std::string& now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Only is_deleted = 1 counts as archived: a NULL flag is a live row and stays as it is.
  RETURN_IF_ERROR(tx.db().execute(
      "UPDATE patients SET is_deleted = 0, updated_at = ? WHERE id = ? AND is_deleted = 1", now, id));
  const bool restored = tx.db().changes() > 0;
  // The restore is logged for the other devices but leaves no audit row; the archive before it did.
  if (restored)
    RETURN_IF_ERROR(
        tx.restored("patients", id, nlohmann::json{{"is_deleted", 0}, {"updated_at", now}}, AuditRow::Skip));
  RETURN_IF_ERROR(tx.commit());
  return restored;
}

Result<std::optional<Patient>> get_patient(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("SELECT {} FROM patients WHERE id = ? AND {}",
                                                   record_columns<Patient>(), kLive)));
  st.bind(1, id);
  return read_one<Patient>(st);
}

Result<RecordRows<Patient>> get_patients_by_ids(Connection& db, const std::vector<std::string>& ids) {
  if (ids.size() > kMaxPatientIds)
    return fail(fmt::format("Too many patient ids in one read: {} (limit {})", ids.size(), kMaxPatientIds));
  // Each id once, where it first appears.
  std::string wanted = "[";
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    if (wanted.size() > 1) wanted.push_back(',');
    append_json_string(wanted, id);
  }
  wanted.push_back(']');
  // One statement whatever the count: the ids travel as one JSON array walked in its order (the
  // array first, then each row by the key), so the rows come out in the array's order and go to the
  // caller as they are read.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT {} FROM json_each(?1) AS wanted CROSS JOIN patients p ON p.id = wanted.value "
                                "WHERE (p.is_deleted = 0 OR p.is_deleted IS NULL)",
                                record_columns<Patient>("p"))));
  st.bind(1, wanted);
  return RecordRows<Patient>{std::move(st)};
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

namespace {

// ----- The derived search index and list indexes -----
//
// `patient_search` holds, for every row of `patients` under the same rowid, the searched texts one a
// line: names, e-mail, phone, the phone's digits alone, primary identifier and its type, and the
// values of the typed identifiers, and a closing line break. A trigram full-text index over it folds
// case and accents, so any part of three characters or more is found without reading the register.
// Because of the closing line break every two characters of the text begin one of its trigrams, so
// a two-character word is found through the index too, as any of the index's trigrams that start
// with it. `patient_search_chars` holds, under the same rowid, which of the mask's characters
// (`kMaskCharacters`: folded ASCII letters, digits and common punctuation) occur in the folded text,
// with the row's removal and activity flags: a word that folds to one of those characters is
// matched by its bit, and the lists' filters read the flags there as they read them in the register.
// Other short words (outside printable ASCII, whose folding the index may not share, or folding to
// a character outside the mask) are matched by scanning the search rows. Triggers keep both tables
// current inside every writing transaction; they are rebuilt whenever one of them or of their
// triggers is missing or of an older form, or their rows do not match the register's.

constexpr std::string_view kSearchTriggers[] = {"patient_search_insert", "patient_search_update",
                                                "patient_search_delete", "patient_search_flags"};
// Carried by the triggers that fill the index: an index filled by triggers without it (before the
// closing line break, or without the character masks) is rebuilt.
constexpr std::string_view kSearchForm = "/* searched text closed by a line break, with character masks */";

// The line-separated searched text of the row aliased `r`.
std::string search_terms(std::string_view r) {
  return fmt::format(
      "concat_ws(char(10), {0}.first_name, {0}.last_name, {0}.email, {0}.phone, "
      "replace(replace(replace(replace(replace(replace(replace({0}.phone, ' ', ''), '-', ''), '.', ''), '(', ''), "
      "')', ''), '+', ''), '/', ''), {0}.id_number, {0}.id_type, "
      "CASE WHEN {0}.identifiers IS NOT NULL AND json_valid({0}.identifiers) THEN (SELECT "
      "group_concat(json_extract(je.value, '$.value'), char(10)) FROM json_each({0}.identifiers) je WHERE je.type = "
      "'object') END) || char(10)",
      r);
}

std::string search_schema_sql() {
  const std::string terms = search_terms("new");
  // The mask reads the text back from the index's own row rather than building it a second time.
  constexpr std::string_view chars =
      "INSERT OR REPLACE INTO patient_search_chars(rowid, mask, is_deleted, is_active) VALUES (new.rowid, "
      "kalvoro_search_mask((SELECT terms FROM patient_search WHERE rowid = new.rowid)), new.is_deleted, "
      "new.is_active);";
  return fmt::format(
      "CREATE VIRTUAL TABLE patient_search USING fts5(terms, tokenize = 'trigram remove_diacritics 1');\n"
      "CREATE TABLE patient_search_chars (rowid INTEGER PRIMARY KEY, mask INTEGER NOT NULL, is_deleted INTEGER, "
      "is_active INTEGER);\n"
      "CREATE TRIGGER patient_search_insert AFTER INSERT ON patients BEGIN {1} "
      "DELETE FROM patient_search WHERE rowid = new.rowid; "
      "INSERT INTO patient_search(rowid, terms) VALUES (new.rowid, {0}); {2} END;\n"
      "CREATE TRIGGER patient_search_update AFTER UPDATE OF first_name, last_name, email, phone, id_number, id_type, "
      "identifiers ON patients BEGIN {1} "
      "DELETE FROM patient_search WHERE rowid = old.rowid; "
      "DELETE FROM patient_search_chars WHERE rowid = old.rowid; "
      "INSERT INTO patient_search(rowid, terms) VALUES (new.rowid, {0}); {2} END;\n"
      "CREATE TRIGGER patient_search_delete AFTER DELETE ON patients BEGIN "
      "DELETE FROM patient_search WHERE rowid = old.rowid; "
      "DELETE FROM patient_search_chars WHERE rowid = old.rowid; END;\n"
      "CREATE TRIGGER patient_search_flags AFTER UPDATE OF is_deleted, is_active ON patients BEGIN "
      "UPDATE patient_search_chars SET is_deleted = new.is_deleted, is_active = new.is_active WHERE rowid = "
      "new.rowid; END;\n",
      terms, kSearchForm, chars);
}

// The lists' orders, each on live rows only. The whole-register order carries `is_active` so that the
// active list is read from the index alone.
// The rows each live list leaves out, exactly the complements of its filter; a search's count
// subtracts its matches among them.
constexpr std::string_view kNotLive = "NOT (is_deleted = 0 OR is_deleted IS NULL)";
constexpr std::string_view kLiveInactive =
    "(is_deleted = 0 OR is_deleted IS NULL) AND NOT (is_active = 1 OR is_active IS NULL)";

constexpr std::string_view kListIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_patients_live_name ON patients(last_name, first_name, id, is_active) "
    "WHERE (is_deleted = 0 OR is_deleted IS NULL)",
    "CREATE INDEX IF NOT EXISTS idx_patients_archived_changed ON patients(updated_at DESC, last_name, first_name, id) "
    "WHERE is_deleted = 1",
    "CREATE INDEX IF NOT EXISTS idx_patients_not_live ON patients(is_deleted) WHERE NOT (is_deleted = 0 OR is_deleted "
    "IS NULL)",
    "CREATE INDEX IF NOT EXISTS idx_patients_live_inactive ON patients(is_active) WHERE (is_deleted = 0 OR is_deleted "
    "IS NULL) AND NOT (is_active = 1 OR is_active IS NULL)",
    // Registration instants in the one form the reports compare (either stored separator read as
    // "T"), so a report's range of new patients reads that range, not the register; with the
    // columns the report breaks them down by, so the range is read from the index alone.
    "DROP INDEX IF EXISTS idx_patients_live_created",
    "CREATE INDEX IF NOT EXISTS idx_patients_live_registered ON patients(REPLACE(SUBSTR(created_at, 1, 19), ' ', "
    "'T'), gender, city, date_of_birth) WHERE COALESCE(is_deleted, 0) = 0",
};

std::string_view list_index(PatientList list) {
  return list == PatientList::Archived ? "idx_patients_archived_changed" : "idx_patients_live_name";
}

Result<bool> search_index_current(Connection& db) {
  ASSIGN_OR_RETURN(auto objects,
                   query_scalar<std::int64_t>(
                       db,
                       "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('patient_search', "
                       "'patient_search_chars')) OR (type = 'trigger' AND tbl_name = 'patients' AND name IN (?, ?, ?, "
                       "?))",
                       0, kSearchTriggers[0], kSearchTriggers[1], kSearchTriggers[2], kSearchTriggers[3]));
  if (objects != 6) return false;
  ASSIGN_OR_RETURN(auto current_form,
                   query_scalar<std::int64_t>(db,
                                              "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name "
                                              "IN (?, ?) AND instr(sql, ?) > 0",
                                              0, kSearchTriggers[0], kSearchTriggers[1], kSearchForm));
  if (current_form != 2) return false;
  ASSIGN_OR_RETURN(auto same, query_scalar<std::int64_t>(
                                  db,
                                  "SELECT p.n = (SELECT COUNT(*) FROM patient_search) AND p.n = (SELECT COUNT(*) "
                                  "FROM patient_search_chars) AND p.m IS (SELECT MAX(rowid) FROM patient_search) AND "
                                  "p.m IS (SELECT MAX(rowid) FROM patient_search_chars) FROM (SELECT COUNT(*) AS n, "
                                  "MAX(rowid) AS m FROM patients) p",
                                  0));
  return same == 1;
}

// A word of the query and the texts that count as it: the word itself and, for a phone number
// written with separators, its digits alone.
struct Word {
  std::vector<std::string> forms;
};

bool query_space(std::string_view v, std::size_t i, std::size_t& width) {
  unsigned char c = static_cast<unsigned char>(v[i]);
  width = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (v.substr(i, 2) == "\xC2\xA0") return width = 2, true;
  if (v.substr(i, 3) == "\xE3\x80\x80") return width = 3, true;
  return false;
}

std::vector<Word> query_words(std::string_view query) {
  std::vector<Word> words;
  std::string current;
  auto flush = [&] {
    if (current.empty()) return;
    Word w;
    w.forms.push_back(current);
    bool digit = false, phone_like = true;
    std::string digits;
    for (char c : current) {
      if (c >= '0' && c <= '9') {
        digit = true;
        digits += c;
      } else if (std::string_view("-.()+/").find(c) == std::string_view::npos) {
        phone_like = false;
      }
    }
    if (digit && phone_like && digits != current) w.forms.push_back(std::move(digits));
    words.push_back(std::move(w));
    current.clear();
  };
  for (std::size_t i = 0; i < query.size();) {
    std::size_t width = 1;
    if (query_space(query, i, width)) {
      flush();
    } else {
      current.append(query.substr(i, width));
    }
    i += width;
  }
  flush();
  return words;
}

using search::characters;
using search::fts_phrase;

// The rows matching every word. With the derived index: a full-text query for the words of three
// characters or more (and the two-letter words the index's trigrams stand for), the character masks
// for the words that fold to one of their characters, and a folded scan of the index's narrow rows
// for the other short ones. Without it: the same folded matching over the register's own columns.
// Parameters are numbered from 1.
struct SearchFilter {
  std::string sql;  // on `patients`, empty for no filter
  std::string inner;  // with the index: the condition on `patient_search` alone (empty when only masks)
  int mask_bind = 0;  // with the index: the parameter holding the characters every row holds, or 0
  std::vector<std::string> binds;
  // The mask condition on the `patient_search_chars` row of `rowid_of`'s rowid, looked up by it.
  std::string mask_of(std::string_view rowid_of) const {
    return fmt::format("((SELECT c.mask FROM patient_search_chars c WHERE c.rowid = {}.rowid) & {})", rowid_of,
                       mask_value());
  }
  // `mask & m = m` on the `patient_search_chars` row in scope.
  std::string mask_here() const { return fmt::format("(mask & {0}) = {0}", mask_value()); }
  std::string mask_value() const { return fmt::format("CAST(?{} AS INTEGER)", mask_bind); }
};

// The mask bit of a word folding to one character the masks tell apart, or 0.
std::uint64_t word_mask(std::string_view form) {
  const std::string folded = fold_text(form);
  return folded.size() == 1 ? mask_bit(folded[0]) : 0;
}

SearchFilter search_filter(const std::optional<std::string>& query, bool derived, const ShortWords* short_words,
                           bool walk = false) {
  SearchFilter f;
  if (!query) return f;
  const auto words = query_words(*query);
  if (words.empty()) return f;
  const std::string folded_terms = derived ? "kalvoro_fold(terms)" : "kalvoro_fold(" + search_terms("patients") + ")";
  // How the index answers one form of a word: its own phrase, the trigrams it begins, or not at all.
  auto indexed = [&](const std::string& form) -> std::optional<std::string> {
    if (characters(form) >= 3) return fts_phrase(form);
    if (!short_words) return std::nullopt;
    auto found = short_words->find(fold_text(form));
    if (found == short_words->end()) return std::nullopt;
    // No trigram begins with it: a phrase no text holds (it would contain the word itself).
    if (found->second.empty()) return fts_phrase(found->first + '\x01');
    std::string any;
    for (const auto& trigram : found->second) any += (any.empty() ? "" : " OR ") + fts_phrase(trigram);
    return any;
  };
  std::string match;
  std::vector<std::string> scans;
  std::uint64_t mask = 0;
  for (const auto& w : words) {
    bool long_enough = derived;
    std::vector<std::string> phrases;
    for (const auto& form : w.forms) {
      if (!long_enough) break;
      auto phrase = indexed(form);
      long_enough = phrase.has_value();
      if (phrase) phrases.push_back(std::move(*phrase));
    }
    if (!long_enough && derived && w.forms.size() == 1) {
      if (const auto bit = word_mask(w.forms[0])) {
        mask |= bit;
        continue;
      }
    }
    std::string alternatives;
    for (std::size_t i = 0; i < w.forms.size(); ++i) {
      const auto& form = w.forms[i];
      alternatives += alternatives.empty() ? "" : " OR ";
      if (long_enough) {
        alternatives += phrases[i];
      } else {
        f.binds.push_back(fold_text(form));
        alternatives += fmt::format("instr({}, ?{}) > 0", folded_terms, f.binds.size());
      }
    }
    if (long_enough)
      match += (match.empty() ? "(" : " AND (") + alternatives + ")";
    else
      scans.push_back("(" + alternatives + ")");
  }
  std::string where;
  if (!match.empty()) {
    f.binds.push_back(match);
    where = fmt::format("patient_search MATCH ?{}", f.binds.size());
  }
  for (const auto& s : scans) where += (where.empty() ? "" : " AND ") + s;
  if (!derived) {
    f.sql = std::move(where);
    return f;
  }
  if (mask) {
    f.binds.push_back(std::to_string(mask));
    f.mask_bind = static_cast<int>(f.binds.size());
  }
  if (!where.empty()) f.sql = "rowid IN (SELECT rowid FROM patient_search WHERE " + where + ")";
  if (mask) {
    // Walking the list's index, each entry's mask is looked up; otherwise the masks are read whole
    // for the rows they let through, unless the full-text matches narrow the rows first.
    const std::string cond = walk || !where.empty()
                                 ? f.mask_of("patients") + " = " + f.mask_value()
                                 : "rowid IN (SELECT rowid FROM patient_search_chars WHERE " + f.mask_here() + ")";
    f.sql += (f.sql.empty() ? "" : " AND ") + cond;
  }
  f.inner = std::move(where);
  return f;
}

}  // namespace

Status install_patient_indexes(Connection& db) {
  for (auto sql : kListIndexes) RETURN_IF_ERROR(db.execute(sql));
  ASSIGN_OR_RETURN(bool current, search_index_current(db));
  if (current) return ok();
  return rebuild_patient_search(db);
}

Status install_patient_indexes(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  return install_patient_indexes(conn->get());
}

Status rebuild_patient_search(Connection& db) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Kind::Immediate));
  for (auto trigger : kSearchTriggers) RETURN_IF_ERROR(db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", trigger)));
  RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS patient_search"));
  RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS patient_search_chars"));
  RETURN_IF_ERROR(db.exec(search_schema_sql()));
  RETURN_IF_ERROR(db.exec(fmt::format("INSERT INTO patient_search(rowid, terms) SELECT p.rowid, {} FROM patients p",
                                      search_terms("p"))));
  RETURN_IF_ERROR(db.exec(
      "INSERT INTO patient_search_chars(rowid, mask, is_deleted, is_active) SELECT p.rowid, "
      "kalvoro_search_mask(s.terms), p.is_deleted, p.is_active FROM patients p JOIN patient_search s ON s.rowid = "
      "p.rowid"));
  return tx.commit();
}

void PatientQuery::bind(Statement& st) const {
  int at = 1;
  for (const auto& text : binds) st.bind(at++, text);
  if (page) {
    st.bind(at, page->limit);
    st.bind(at + 1, page->after ? std::int64_t{0} : page->offset);
  }
}

PatientQuery list_query(PatientList list, const std::optional<std::string>& query,
                        const std::optional<PageRequest>& page, bool derived, bool walk,
                        const ShortWords* short_words) {
  PatientQuery q;
  SearchFilter search = search_filter(query, derived, short_words, walk);
  std::string where = std::string(list_filter(list));
  if (!search.sql.empty()) where += " AND " + search.sql;
  q.binds = std::move(search.binds);
  // A plain list and a broad search walk the list's index in order, checking each entry against the
  // matches; a narrow search reads its few matching rows by rowid and sorts them.
  const std::string source = derived && (search.sql.empty() || walk)
                                 ? fmt::format("patients INDEXED BY {}", list_index(list))
                                 : std::string("patients");
  if (!page) {
    q.sql = fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {}", record_columns<Patient>(), source, where,
                        list_order(list));
    return q;
  }
  if (page->after) {
    // Keyset: the rows after the cursor's sort key, found by seeking the list's index to it.
    const auto& after = *page->after;
    const int at = static_cast<int>(q.binds.size()) + 1;
    if (list == PatientList::Archived) {
      where += fmt::format(" AND (updated_at < ?{0} OR (updated_at = ?{0} AND (last_name, first_name, id) > (?{1}, "
                           "?{2}, ?{3})))",
                           at, at + 1, at + 2, at + 3);
      q.binds.push_back(after.updated_at.value_or(""));
    } else {
      where += fmt::format(" AND (last_name, first_name, id) > (?{}, ?{}, ?{})", at, at + 1, at + 2);
    }
    q.binds.push_back(after.last_name);
    q.binds.push_back(after.first_name);
    q.binds.push_back(after.id);
  }
  const int limit = static_cast<int>(q.binds.size()) + 1;
  // A page sorts only the sort keys and the ids, then reads the whole rows of that page alone.
  q.sql = fmt::format(
      "SELECT {} FROM patients WHERE rowid IN (SELECT rowid FROM {} WHERE {} ORDER BY {} LIMIT ?{} OFFSET ?{}) "
      "ORDER BY {}",
      record_columns<Patient>(), source, where, list_order(list), limit, limit + 1, list_order(list));
  q.page = page;
  return q;
}

PatientQuery count_query(PatientList list, const std::optional<std::string>& query, bool derived, bool walk,
                         const ShortWords* short_words) {
  PatientQuery q;
  SearchFilter search = search_filter(query, derived, short_words, walk);
  std::string where = std::string(list_filter(list));
  if (!search.sql.empty()) where += " AND " + search.sql;
  if (derived && search.mask_bind) {
    // Words matched by their character: counted on the narrow mask rows, which carry the flags the
    // list's filter reads, for the full-text matches alone when there are any.
    q.sql = fmt::format("SELECT COUNT(*) FROM patient_search_chars WHERE {} AND {}", list_filter(list),
                        search.mask_here());
    if (!search.inner.empty()) q.sql += " AND rowid IN (SELECT rowid FROM patient_search WHERE " + search.inner + ")";
    q.binds = std::move(search.binds);
    return q;
  }
  q.binds = std::move(search.binds);
  if (derived && !search.inner.empty() && list != PatientList::Archived) {
    // A search of a live list is counted as its matches in the search index, less those among the
    // few rows the list leaves out (removed, and for the active list inactive), each family walked
    // on its own small index. Walking the whole list index to test every entry, or reading every
    // match's row, costs the register's size once the matches are many.
    std::string sql = fmt::format("SELECT (SELECT COUNT(*) FROM patient_search WHERE {0}) - (SELECT COUNT(*) FROM "
                                  "patients INDEXED BY idx_patients_not_live WHERE {1} AND rowid IN (SELECT rowid "
                                  "FROM patient_search WHERE {0}))",
                                  search.inner, kNotLive);
    if (list == PatientList::Active)
      sql += fmt::format(" - (SELECT COUNT(*) FROM patients INDEXED BY idx_patients_live_inactive WHERE {} AND rowid "
                         "IN (SELECT rowid FROM patient_search WHERE {}))",
                         kLiveInactive, search.inner);
    q.sql = std::move(sql);
    return q;
  }
  q.sql = derived && (search.sql.empty() || walk)
              ? fmt::format("SELECT COUNT(*) FROM patients INDEXED BY {} WHERE {}", list_index(list), where)
              : fmt::format("SELECT COUNT(*) FROM patients WHERE {}", where);
  return q;
}

namespace {

// Where the derived indexes are missing (a failed installation, a file another program changed) the
// same query runs on the register alone: slower, with the same rows.
Result<bool> derived_present(Connection& db, PatientList list) {
  ASSIGN_OR_RETURN(bool text, db.has_table("patient_search"));
  ASSIGN_OR_RETURN(bool masks, db.has_table("patient_search_chars"));
  if (!text || !masks) return false;
  return db.has_index(list_index(list));
}

// Whether a search matches so many rows that walking the list's compact index beats reading each
// match's row: a search with short words (a scan) always does; otherwise the index is asked for up
// to kBroadSearch matches. Any failure answers false and leaves the choice to the plain plan.
constexpr int kBroadSearch = 1000;

}  // namespace

ShortWords short_word_trigrams(Connection& db, const std::optional<std::string>& query) {
  if (!query) return {};
  std::vector<std::string> forms;
  for (const auto& w : query_words(*query))
    for (const auto& form : w.forms)
      if (search::indexable_short_form(form)) forms.push_back(fold_text(form));
  return search::short_word_trigrams(db, "patient_search_vocab", "patient_search", forms);
}

bool broad_search(Connection& db, const std::optional<std::string>& query, const ShortWords* short_words) {
  SearchFilter f = search_filter(query, true, short_words);
  if (f.inner.empty() && !f.mask_bind) return false;
  if (f.inner.find("instr(") != std::string::npos) return true;
  const std::string sql =
      f.inner.empty()
          ? fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM patient_search_chars WHERE {} LIMIT {})", f.mask_here(),
                        kBroadSearch)
          : fmt::format("SELECT COUNT(*) FROM (SELECT rowid FROM patient_search WHERE {}{} LIMIT {})", f.inner,
                        f.mask_bind ? " AND " + f.mask_of("patient_search") + " = " + f.mask_value() : "",
                        kBroadSearch);
  auto st = db.prepare_cached(sql);
  if (!st) return false;
  for (std::size_t i = 0; i < f.binds.size(); ++i) st->bind(static_cast<int>(i) + 1, f.binds[i]);
  auto row = st->step();
  return row && *row && st->int64(0) >= kBroadSearch;
}

namespace {

// The list's statement, bound and ready to step.
Result<Statement> list_statement(Connection& db, PatientList list, const std::optional<std::string>& query,
                                 const std::optional<PageRequest>& page) {
  ASSIGN_OR_RETURN(bool derived, derived_present(db, list));
  auto q = list_query(list, query, page, false);
  if (derived) {
    const ShortWords short_words = short_word_trigrams(db, query);
    q = list_query(list, query, page, true, broad_search(db, query, &short_words), &short_words);
  }
  // The search box asks the same few shapes at every keystroke: kept prepared on the connection.
  auto st = db.prepare_cached(q.sql);
  if (!st) return fail(st.error());
  q.bind(*st);
  return st;
}

}  // namespace

Result<std::vector<Patient>> list_patients(Connection& db, PatientList list, const std::optional<std::string>& query,
                                           const std::optional<PageRequest>& page) {
  ASSIGN_OR_RETURN(auto st, list_statement(db, list, query, page));
  return read_records<Patient>(st);
}

Result<RecordRows<Patient>> patient_rows(Connection& db, PatientList list, const std::optional<std::string>& query) {
  ASSIGN_OR_RETURN(auto st, list_statement(db, list, query, std::nullopt));
  return RecordRows<Patient>{std::move(st)};
}

Result<RecordRows<Patient>> first_patient_rows(Connection& db, PatientList list, const std::optional<std::string>& query,
                                               std::int64_t limit) {
  ASSIGN_OR_RETURN(auto st, list_statement(db, list, query, PageRequest{0, limit, std::nullopt}));
  return RecordRows<Patient>{std::move(st)};
}

Result<std::int64_t> count_patients(Connection& db, PatientList list, const std::optional<std::string>& query) {
  ASSIGN_OR_RETURN(bool derived, derived_present(db, list));
  auto q = count_query(list, query, false);
  if (derived) {
    const ShortWords short_words = short_word_trigrams(db, query);
    // A count read from the masks, or a live list's count read from the search index, is the same
    // statement whichever way the page walks: the matches need not be sized for it.
    const SearchFilter f = search_filter(query, true, &short_words);
    const bool walk_free = f.mask_bind || (!f.inner.empty() && list != PatientList::Archived);
    q = count_query(list, query, true, !walk_free && broad_search(db, query, &short_words), &short_words);
  }
  auto st = db.prepare(q.sql);
  if (!st) return fail(st.error());
  q.bind(*st);
  ASSIGN_OR_RETURN(bool row, st->step());
  if (!row) return std::int64_t{0};
  return st->int64(0);
}

}  // namespace kalvoro::db::patients
