/*
 * Keeps a trigram full-text index and a table of character masks beside a source table through
 * triggers, and turns a substring search into SQL over them. install_index compares the stored
 * structures with the definition and rebuilds them when they differ. A search goes through
 * search_statement: it picks a plan from the length of the query and a capped count of candidate
 * rows, then prepares the text and binds its values. Candidates may hold too many rows, so every
 * plan also applies the condition from exact_condition, and the plans differ in cost rather than
 * in rule.
 */
#include "store/substring_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text_fold.hpp"
#include "store/record.hpp"

namespace kalvoro::db::search {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
  return out;
}

// index.terms is itself a format string whose placeholder takes the row alias, so a literal brace
// in it must be doubled. The triggers pass "new" or "t" and the bulk fill passes "t", which keeps
// both writing the same text. The closing newline gives the last two characters a trigram of their
// own: "cab" yields "cab" and "ab" plus newline, so a search for "ab" finds it by prefix.
std::string terms_of(const IndexDef& index, std::string_view alias) {
  return fmt::format("({}) || char(10)", fmt::format(fmt::runtime(index.terms), alias));
}

// SQLite stores a trigger's text with its comments, so this marker can be read back from
// sqlite_master. Changing index.form therefore makes index_current answer false and the index is
// built again.
std::string form_marker(const IndexDef& index) { return fmt::format("/* search form: {} */", index.form); }

// These names must stay in step with schema_sql. The insert and update triggers come first because
// index_current looks for the form marker in entries 0 and 1. One dependency gives five names in
// all.
std::vector<std::string> trigger_names(const IndexDef& index) {
  std::vector<std::string> names{index.name + "_insert", index.name + "_update", index.name + "_delete"};
  for (std::size_t i = 0; i < index.dependencies.size(); ++i) {
    names.push_back(fmt::format("{}_dep{}_insert", index.name, i));
    names.push_back(fmt::format("{}_dep{}_update", index.name, i));
  }
  return names;
}

std::string schema_sql(const IndexDef& index) {
  const std::string& n = index.name;
  // The mask is computed from the terms just stored in the full-text table, so this statement has
  // to come after the insert into that table.
  const std::string chars_of_new = fmt::format(
      "INSERT OR REPLACE INTO {0}_chars(rowid, mask) VALUES (new.rowid, kalvoro_search_mask((SELECT terms FROM {0} "
      "WHERE rowid = new.rowid)));",
      n);
  // The insert trigger deletes first because a REPLACE on the source table removes the old row
  // without firing delete triggers, unless recursive triggers are on, and its index entry would
  // still hold the rowid. The update trigger clears old.rowid and writes new.rowid, so an entry
  // follows a row whose rowid changes in the same update.
  std::string sql = fmt::format(
      "CREATE VIRTUAL TABLE {0} USING fts5(terms, tokenize = 'trigram remove_diacritics 1');\n"
      "CREATE TABLE {0}_chars (rowid INTEGER PRIMARY KEY, mask INTEGER NOT NULL);\n"
      "CREATE TRIGGER {0}_insert AFTER INSERT ON {1} BEGIN {4} DELETE FROM {0} WHERE rowid = new.rowid; "
      "INSERT INTO {0}(rowid, terms) VALUES (new.rowid, {2}); {3} END;\n"
      "CREATE TRIGGER {0}_update AFTER UPDATE OF {5} ON {1} BEGIN {4} DELETE FROM {0} WHERE rowid = old.rowid; "
      "DELETE FROM {0}_chars WHERE rowid = old.rowid; INSERT INTO {0}(rowid, terms) VALUES (new.rowid, {2}); {3} "
      "END;\n"
      "CREATE TRIGGER {0}_delete AFTER DELETE ON {1} BEGIN DELETE FROM {0} WHERE rowid = old.rowid; "
      "DELETE FROM {0}_chars WHERE rowid = old.rowid; END;\n",
      n, index.table, terms_of(index, "new"), chars_of_new, form_marker(index), joined(index.columns, ", "));
  for (std::size_t i = 0; i < index.dependencies.size(); ++i) {
    const auto& d = index.dependencies[i];
    // d.owners is a condition over t that picks the source rows whose terms depend on the changed
    // row. The same condition drives all three statements, so exactly the entries deleted are
    // written again, and the masks are taken last from the fresh terms.
    const std::string refresh = fmt::format(
        "DELETE FROM {0} WHERE rowid IN (SELECT t.rowid FROM {1} t WHERE {2}); "
        "INSERT INTO {0}(rowid, terms) SELECT t.rowid, {3} FROM {1} t WHERE {2}; "
        "INSERT OR REPLACE INTO {0}_chars(rowid, mask) SELECT t.rowid, kalvoro_search_mask(s.terms) FROM {1} t JOIN "
        "{0} s ON s.rowid = t.rowid WHERE {2};",
        n, index.table, d.owners, terms_of(index, "t"));
    sql += fmt::format("CREATE TRIGGER {0}_dep{1}_insert AFTER INSERT ON {2} BEGIN {3} END;\n", n, i, d.table, refresh);
    sql += fmt::format("CREATE TRIGGER {0}_dep{1}_update AFTER UPDATE OF {4} ON {2} BEGIN {3} END;\n", n, i, d.table,
                       refresh, joined(d.columns, ", "));
  }
  return sql;
}

Result<bool> index_current(Connection& db, const IndexDef& index) {
  const auto triggers = trigger_names(index);
  ASSIGN_OR_RETURN(auto tables, query_scalar<std::int64_t>(
                                    db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN (?, ?)", 0,
                                    index.name, index.name + "_chars"));
  if (tables != 2) return false;
  std::int64_t present = 0;
  for (const auto& name : triggers) {
    ASSIGN_OR_RETURN(auto found, query_scalar<std::int64_t>(
                                     db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?", 0,
                                     name));
    present += found;
  }
  if (present != static_cast<std::int64_t>(triggers.size())) return false;
  // Only the insert and update triggers of the source table carry the marker, hence the expected
  // count of two.
  ASSIGN_OR_RETURN(auto current_form,
                   query_scalar<std::int64_t>(db,
                                              "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name "
                                              "IN (?, ?) AND instr(sql, ?) > 0",
                                              0, triggers[0], triggers[1], form_marker(index)));
  if (current_form != 2) return false;
  // Compares row counts and greatest rowids, not the indexed text, so a change to index.terms has
  // to come with a new index.form. IS is used because MAX over an empty table is NULL: NULL IS
  // NULL is true, while NULL = NULL would not be, and an empty index would never count as current.
  ASSIGN_OR_RETURN(auto same,
                   query_scalar<std::int64_t>(
                       db,
                       fmt::format("SELECT t.n = (SELECT COUNT(*) FROM {0}) AND t.n = (SELECT COUNT(*) FROM {0}_chars) "
                                   "AND t.m IS (SELECT MAX(rowid) FROM {0}) AND t.m IS (SELECT MAX(rowid) FROM "
                                   "{0}_chars) FROM (SELECT COUNT(*) AS n, MAX(rowid) AS m FROM {1}) t",
                                   index.name, index.table),
                       0));
  return same == 1;
}

// Where the derived structures are missing (a failed installation, a file another program changed)
// the same rows are read from the table alone.
Result<bool> derived_present(Connection& db, const IndexDef& index, const ListShape& list) {
  ASSIGN_OR_RETURN(bool text, db.has_table(index.name));
  ASSIGN_OR_RETURN(bool masks, db.has_table(index.name + "_chars"));
  if (!text || !masks) return false;
  // A list without a walk index needs none. One that names it must have it, since INDEXED BY with
  // a missing index fails when the statement is prepared.
  if (list.walk_index.empty()) return true;
  return db.has_index(list.walk_index);
}

// Matches beyond this many make walking the list's order cheaper than reading every match.
constexpr std::int64_t kBroad = 1000;
// Distinct dates sought by one statement of a date-like search.
constexpr std::int64_t kDateBatch = 256;
// More trigrams than this behind a two-character text are left to the scan.
constexpr std::size_t kMaxShortTrigrams = 4096;

// The rowids whose folded text may hold the query: a superset of the rows the query is a
// lower-case substring of, as `SELECT rowid ...`.
struct Candidates {
  std::string sql;
  // Bound as text in the order of the placeholders in `sql`, numbers included, which is why the
  // mask query casts its parameters to INTEGER.
  std::vector<std::string> binds;
  // Read from the full-text index, so cheap to gather whole: a walk then tests each entry against
  // them before reading its row. Masks and scans stand for most rows and are left out of a walk.
  bool gathered = false;
};

// The trigram index can only answer for three characters or more, so shorter queries take other
// routes. One folded byte with a mask bit is tested against the masks; two printable ASCII
// characters become an OR of the trigrams that start with them, such as "abc" OR "abd" for "ab";
// whatever is left is sought by scanning the folded terms.
Candidates candidates(Connection& db, const IndexDef& index, std::string_view query) {
  const std::string folded = fold_text(query);
  const std::size_t n = characters(query);
  if (n >= 3) return {fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?", index.name), {fts_phrase(query)}, true};
  if (folded.size() == 1) {
    if (const auto bit = mask_bit(folded[0]))
      return {fmt::format("SELECT rowid FROM {}_chars WHERE (mask & CAST(? AS INTEGER)) = CAST(? AS INTEGER)",
                          index.name),
              {std::to_string(bit), std::to_string(bit)}};
  }
  if (indexable_short_form(query)) {
    const auto words = short_word_trigrams(db, index.name + "_vocab", index.name, {folded});
    if (auto found = words.find(folded); found != words.end()) {
      // An entry with no trigrams proves that no indexed text holds the form, unlike a missing
      // entry, which falls through to the scan. WHERE 0 keeps this a valid subquery, so rows found
      // by their codes can still be added to it.
      if (found->second.empty()) return {fmt::format("SELECT rowid FROM {} WHERE 0", index.name), {}};
      std::string any;
      for (const auto& trigram : found->second) any += (any.empty() ? "" : " OR ") + fts_phrase(trigram);
      return {fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?", index.name), {any}, true};
    }
  }
  return {fmt::format("SELECT rowid FROM {} WHERE instr(kalvoro_fold(terms), ?) > 0", index.name), {folded}};
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// The substring rule itself on the list's row, with its parameters in order.
std::string exact_condition(const TextSearch& search, std::vector<std::string>& binds) {
  // Appends to `binds` in placeholder order, one copy of the query for each field: two fields and
  // a list of three codes add five values. Callers must already have pushed the values of
  // everything standing before this condition in their text.
  const std::string lowered = lower_text(search.query);
  std::vector<std::string> any;
  for (const auto& field : search.fields) {
    any.push_back(fmt::format("kalvoro_lower_contains({}, ?)", field));
    binds.push_back(lowered);
  }
  for (const auto& c : search.codes) {
    if (c.codes.empty()) continue;
    any.push_back(fmt::format("{} IN ({})", c.column, placeholders(c.codes.size())));
    binds.insert(binds.end(), c.codes.begin(), c.codes.end());
  }
  // With no field and no code to test, the condition is 0 and no row matches. The parentheses keep
  // the ORs together when callers add AND.
  return any.empty() ? "0" : "(" + joined(any, " OR ") + ")";
}

// The LIMIT sits inside the subquery, so counting stops at kBroad: 50,000 matches are reported as
// 1000. Callers must therefore test for >= kBroad, and `rows` must not end in a LIMIT of its own.
Result<std::int64_t> count_up_to(Connection& db, const std::string& rows, const std::vector<std::string>& binds) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("SELECT COUNT(*) FROM ({} LIMIT {})", rows, kBroad)));
  for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i) + 1, binds[i]);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.int64(0) : std::int64_t{0};
}

// Whether the search matches many rows: the index's candidates and the code columns' rows, each
// counted up to kBroad. A failed count leaves the narrow plan, which reads through the index.
bool broad(Connection& db, const ListShape& list, const TextSearch& search, const Candidates& c) {
  // A row that is both a candidate and a code match is counted twice. That can only tip the choice
  // of plan, not change which rows are returned.
  std::int64_t total = 0;
  auto counted = count_up_to(db, c.sql, c.binds);
  if (!counted) return false;
  total += *counted;
  for (const auto& code : search.codes) {
    if (code.codes.empty() || total >= kBroad) continue;
    auto rows = count_up_to(db,
                            fmt::format("SELECT 1 FROM {} {} WHERE {} IN ({})", list.table, list.alias, code.column,
                                        placeholders(code.codes.size())),
                            code.codes);
    if (rows) total += *rows;
  }
  return total >= kBroad;
}

// Builds one of three shapes: a walk along the list's index, a plain read of the table when
// `indexed` is false, or a lookup of few rowids that are then sorted. Without `indexed` the
// candidates are not read at all, so an empty Candidates will do.
Plan plan_with(const Candidates& c, bool walks, bool indexed, const ListShape& list, const TextSearch& search,
               std::optional<std::int64_t> limit) {
  Plan p;
  p.walks = walks;
  std::string from = fmt::format("{} {}", list.table, list.alias);
  std::string restrict;
  if (walks || !indexed) {
    // Holds SQLite to this index, so that it cannot choose another and sort every match before the
    // limit applies.
    if (indexed && !list.walk_index.empty()) from += " INDEXED BY " + list.walk_index;
    if (indexed && c.gathered) {
      // Each entry of the walk is first looked up among the gathered matches (or its codes), by
      // its rowid alone, before its row is read.
      std::vector<std::string> any{fmt::format("{}.rowid IN ({})", list.alias, c.sql)};
      p.binds = c.binds;
      // A row may match by a code alone and be absent from the gathered text matches, so each code
      // list is offered as an alternative; without it the walk would drop such rows.
      for (const auto& code : search.codes) {
        if (code.codes.empty()) continue;
        any.push_back(fmt::format("{} IN ({})", code.column, placeholders(code.codes.size())));
        p.binds.insert(p.binds.end(), code.codes.begin(), code.codes.end());
      }
      restrict = "(" + joined(any, " OR ") + ") AND ";
    }
  } else {
    // Few matches: the candidates and the rows of the codes, each found through an index, then
    // checked and sorted.
    std::string rows = c.sql;
    p.binds = c.binds;
    for (const auto& code : search.codes) {
      if (code.codes.empty()) continue;
      // The inner SELECT has no alias, so the column loses its prefix: "r.state" becomes "state".
      // For a name without a dot, find returns npos and npos + 1 wraps to 0, which keeps the whole
      // name.
      rows += fmt::format(" UNION SELECT rowid FROM {} WHERE {} IN ({})", list.table,
                          code.column.substr(code.column.find('.') + 1), placeholders(code.codes.size()));
      p.binds.insert(p.binds.end(), code.codes.begin(), code.codes.end());
    }
    restrict = fmt::format("{}.rowid IN ({}) AND ", list.alias, rows);
  }
  // Binds follow the text: the candidates (in `restrict`), then the list's filter, then the rule.
  p.binds.insert(p.binds.end(), list.where_binds.begin(), list.where_binds.end());
  const std::string exact = exact_condition(search, p.binds);
  p.sql = fmt::format("SELECT {} FROM {} {} WHERE {}({}) AND {} ORDER BY {}", list.select, from, list.joins, restrict,
                      list.where.empty() ? "1" : list.where, exact, list.order);
  // SQLite reads a negative LIMIT as no limit, so -5 is raised to 0 and returns no rows.
  if (limit) p.sql += fmt::format(" LIMIT {}", std::max<std::int64_t>(*limit, 0));
  return p;
}

// A date-like search of a list ordered by its date, newest first. The rows whose date holds the
// query are found seeking the date column's distinct values downwards, each one an index seek,
// until `limit` rows are gathered; the rows that match through another field come from
// `other_rows`. The answer's rows are among both, so the statement reads just those rowids, checks
// them with the rule and sorts them. Any failure, or too many other rows, leaves the usual plans.
std::optional<Plan> date_plan(Connection& db, const ListShape& list, const TextSearch& search, std::int64_t limit) {
  std::vector<std::string> exact_binds;
  const std::string exact = exact_condition(search, exact_binds);
  const std::string where = list.where.empty() ? "1" : list.where;
  // `from` is the first free parameter number. The list's filter comes before the rule in each
  // statement below, so both are bound in that order after whatever the statement puts first.
  auto bind_rest = [&](Statement& st, int from) {
    for (const auto& b : list.where_binds) st.bind(from++, b);
    for (const auto& b : exact_binds) st.bind(from++, b);
  };
  std::vector<std::int64_t> rowids;
  auto gather = [&](Statement& st) -> Status {
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return ok();
      rowids.push_back(st.int64(0));
    }
  };

  auto others = count_up_to(db, search.other_rows, search.other_binds);
  if (!others || *others >= kBroad) return std::nullopt;
  if (*others > 0) {
    // Taking only the first `limit` rows in list order loses nothing, because a row beyond them
    // cannot be among the first `limit` of the combined answer either.
    auto st = db.prepare(fmt::format("SELECT {0}.rowid FROM {1} {0} {2} WHERE {0}.rowid IN ({3}) AND ({4}) AND {5} "
                                     "ORDER BY {6} LIMIT {7}",
                                     list.alias, list.table, list.joins, search.other_rows, where, exact, list.order,
                                     limit));
    if (!st) return std::nullopt;
    int i = 1;
    for (const auto& b : search.other_binds) st->bind(i++, b);
    bind_rest(*st, i);
    if (!gather(*st)) return std::nullopt;
  }

  // The distinct dates come in batches, each one statement seeking downwards from the last.
  const std::string& col = list.date_column;
  // The doubled braces survive this call as a plain {}, which batch_sql fills with the condition
  // to seek by: 1 for the newest date, or "less than the previous one" for each later step.
  const std::string seek = fmt::format("(SELECT {0} FROM {1} INDEXED BY {2} WHERE {{}} ORDER BY {0} DESC LIMIT 1)", col,
                                       list.table, list.walk_index);
  // The recursion ends at kDateBatch dates or when a seek finds nothing lower and yields NULL. ?1
  // is the query; the follow-up batch also takes ?2, the last date already seen.
  auto batch_sql = [&](std::string_view start) {
    return fmt::format("WITH RECURSIVE d(v, n) AS (SELECT {}, 1 UNION ALL SELECT {}, n + 1 FROM d WHERE d.v IS NOT "
                       "NULL AND n < {}) SELECT v, kalvoro_lower_contains(v, ?1) FROM d WHERE v IS NOT NULL",
                       fmt::format(fmt::runtime(seek), start), fmt::format(fmt::runtime(seek), col + " < d.v"),
                       kDateBatch);
  };
  auto first = db.prepare_cached(batch_sql("1"));
  auto next = db.prepare_cached(batch_sql(col + " < ?2"));
  auto of_day = db.prepare_cached(fmt::format("SELECT {0}.rowid FROM {1} {0} INDEXED BY {2} {3} WHERE {0}.{4} = ? AND "
                                              "({5}) AND {6} ORDER BY {7} LIMIT {8}",
                                              list.alias, list.table, list.walk_index, list.joins, col, where, exact,
                                              list.order, limit));
  if (!first || !next || !of_day) return std::nullopt;
  const std::string lowered = lower_text(search.query);
  std::int64_t by_date = 0;
  // The last date read, matching or not, so the next batch resumes beneath it. It is empty only
  // until the first date is seen, which selects the statement without a lower starting point.
  std::optional<Value> below;
  for (bool more = true; more && by_date < limit;) {
    Statement& st = below ? *next : *first;
    st.reset();
    st.bind(1, lowered);
    if (below) st.bind(2, *below);
    std::int64_t seen = 0;
    while (by_date < limit) {
      auto row = st.step();
      if (!row) return std::nullopt;
      if (!*row) break;
      ++seen;
      below = st.value(0);
      if (st.int64(1) == 0) continue;
      // SQLite refuses new bindings on a statement that is still being stepped, so it is reset
      // before each date.
      of_day->reset();
      of_day->bind(1, *below);
      bind_rest(*of_day, 2);
      const std::size_t before = rowids.size();
      if (!gather(*of_day)) return std::nullopt;
      of_day->reset();
      // Dates come newest first, so once `limit` rows are gathered no older date can add to the
      // answer. With a limit of 50 and days giving 20, 25 and 10 rows, the search stops at 55.
      by_date += static_cast<std::int64_t>(rowids.size() - before);
    }
    st.reset();
    // A short batch means the dates ran out: 600 distinct dates come as 256, 256 and 88. Exactly
    // 256 cost one more batch, which finds nothing.
    more = seen == kDateBatch;
  }

  Plan p;
  p.by_date = true;
  std::string ids;
  // The rowids are integers and go straight into the text, taking no parameters. One found both by
  // date and through another field appears twice, which IN ignores, and an empty list is accepted
  // by SQLite and matches nothing.
  for (auto id : rowids) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  p.binds = list.where_binds;
  p.binds.insert(p.binds.end(), exact_binds.begin(), exact_binds.end());
  p.sql = fmt::format("SELECT {} FROM {} {} {} WHERE {}.rowid IN ({}) AND ({}) AND {} ORDER BY {} LIMIT {}", list.select,
                      list.table, list.alias, list.joins, list.alias, ids, where, exact, list.order, limit);
  return p;
}

}  // namespace

// Tests the characters only, not whether they form a date: "202" and "05-1" pass, "5-" is too
// short and "2024/05" fails on the slash.
bool date_like(std::string_view query) {
  return query.size() >= 3 &&
         std::all_of(query.begin(), query.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

// Bytes of multi-byte UTF-8 characters fail whether char is signed or not, so "é", which is two
// bytes long, is not taken for two characters.
bool indexable_short_form(std::string_view form) {
  return form.size() == 2 && std::all_of(form.begin(), form.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Counts the bytes that are not UTF-8 continuation bytes, that is, code points: "né" is three
// bytes and gives 2.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Inside an FTS5 string, words such as OR and signs such as * are plain text, and a quote is
// written twice: a"b becomes "a""b".
std::string fts_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Status check_query(std::string_view query) {
  const std::size_t n = characters(query);
  if (n <= kMaxQueryCharacters) return ok();
  return fail(fmt::format("{}: The search text is too long: {} characters (limit {})", kSearchTooLong, n,
                          kMaxQueryCharacters));
}

// A form in the result has its complete list of trigrams, possibly empty. A form left out is
// unknown, and the caller must find it another way. The vocabulary table is created only if
// absent, so its name must belong to one index; sharing it would read the terms of whichever index
// came first.
ShortWords short_word_trigrams(Connection& db, std::string_view vocabulary_table, std::string_view index,
                               const std::vector<std::string>& folded_forms) {
  ShortWords out;
  std::vector<std::string> forms;
  for (const auto& form : folded_forms)
    if (indexable_short_form(form)) forms.push_back(form);
  if (forms.empty()) return out;
  // The index's vocabulary, per connection; any failure leaves the words to the scan.
  if (!db.exec(fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS temp.{} USING fts5vocab(main, {}, row)",
                           vocabulary_table, index)))
    return out;
  // Reads a prefix as a range: for "ab" the terms from "ab" up to but not including "ac".
  auto st = db.prepare_cached(
      fmt::format("SELECT term FROM temp.{} WHERE term >= ?1 AND term < ?2 LIMIT ?3", vocabulary_table));
  if (!st) return out;
  for (const auto& form : forms) {
    if (out.count(form)) continue;
    std::string after = form;
    ++after.back();  // printable ASCII: the next byte is still below every continuation
    st->reset();
    // Asks for one more than the maximum, so that exactly 4096 trigrams, which are kept, can be
    // told from too many.
    st->bind_all(form, after, static_cast<std::int64_t>(kMaxShortTrigrams + 1));
    std::vector<std::string> trigrams;
    bool read = true;
    for (;;) {
      auto row = st->step();
      if (!row) {
        read = false;
        break;
      }
      if (!*row) break;
      trigrams.push_back(st->text(0));
    }
    st->reset();
    // A list that is cut short or only partly read would miss rows, so it is dropped instead of
    // stored.
    if (read && trigrams.size() <= kMaxShortTrigrams) out.emplace(form, std::move(trigrams));
  }
  return out;
}

// All of it happens in one transaction: any early return rolls back and leaves the former index
// and triggers as they were.
Status rebuild_index(Connection& db, const IndexDef& index) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Kind::Immediate));
  // Every trigger of the index goes, also those of dependencies an older form had.
  std::vector<std::string> triggers = trigger_names(index);
  {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND substr(name, 1, "
                                         "?) = ?"));
    // Compared with substr because the underscore is a wildcard in LIKE. Any trigger whose name
    // starts with this prefix is dropped, so unrelated triggers must not use it.
    const std::string prefix = index.name + "_";
    st.bind_all(static_cast<std::int64_t>(prefix.size()), prefix);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      triggers.push_back(st.text(0));
    }
  }
  // The triggers belong to the source table and would outlive the index tables, so they are
  // dropped by name. Names may be listed twice, which IF EXISTS allows.
  for (const auto& trigger : triggers)
    RETURN_IF_ERROR(db.exec(fmt::format("DROP TRIGGER IF EXISTS \"{}\"", trigger)));
  RETURN_IF_ERROR(db.exec(fmt::format("DROP TABLE IF EXISTS {}", index.name)));
  RETURN_IF_ERROR(db.exec(fmt::format("DROP TABLE IF EXISTS {}_chars", index.name)));
  RETURN_IF_ERROR(db.exec(schema_sql(index)));
  RETURN_IF_ERROR(db.exec(fmt::format("INSERT INTO {}(rowid, terms) SELECT t.rowid, {} FROM {} t", index.name,
                                      terms_of(index, "t"), index.table)));
  // Runs after the fill above, since the masks are computed from the terms it stored.
  RETURN_IF_ERROR(db.exec(fmt::format(
      "INSERT INTO {0}_chars(rowid, mask) SELECT t.rowid, kalvoro_search_mask(s.terms) FROM {1} t JOIN {0} s ON "
      "s.rowid = t.rowid",
      index.name, index.table)));
  return tx.commit();
}

// An index that is already current costs reads only; the write transaction starts in
// rebuild_index.
Status install_index(Connection& db, const IndexDef& index) {
  ASSIGN_OR_RETURN(bool current, index_current(db, index));
  if (current) return ok();
  return rebuild_index(db, index);
}

Plan search_plan(Connection& db, const IndexDef& index, const ListShape& list, const TextSearch& search,
                 std::optional<std::int64_t> limit) {
  const Candidates c = candidates(db, index, search.query);
  const bool many = broad(db, list, search, c);
  // date_plan gathers rows by date and from other_rows alone, so a search with codes must not use
  // it, or rows matching only by code would be lost. With no code lists at all this is true.
  const bool no_codes = std::all_of(search.codes.begin(), search.codes.end(),
                                    [](const CodeMatch& m) { return m.codes.empty(); });
  if (many && limit && !list.date_column.empty() && !list.walk_index.empty() && !search.other_rows.empty() &&
      no_codes && date_like(search.query))
    if (auto p = date_plan(db, list, search, std::max<std::int64_t>(*limit, 0))) return *p;
  return plan_with(c, many, true, list, search, limit);
}

// Returns the statement bound but not yet stepped. Without the derived structures the empty
// candidates are ignored and the rule is tested on the table's rows, which is slower but applies
// the same condition.
Result<Statement> search_statement(Connection& db, const IndexDef& index, const ListShape& list,
                                   const TextSearch& search, std::optional<std::int64_t> limit) {
  ASSIGN_OR_RETURN(bool derived, derived_present(db, index, list));
  const Plan p = derived ? search_plan(db, index, list, search, limit)
                         : plan_with(Candidates{}, false, false, list, search, limit);
  // Each keystroke asks the same few shapes again: their statements stay prepared on the connection.
  auto st = db.prepare_cached(p.sql);
  if (!st) return fail(st.error());
  for (std::size_t i = 0; i < p.binds.size(); ++i) st->bind(static_cast<int>(i) + 1, p.binds[i]);
  return st;
}

}  // namespace kalvoro::db::search
