#pragma once
// Derived substring indexes for the lists a search box narrows, and the statements that answer a
// search through them.
//
// `<name>` is a trigram full-text table holding, under each row's rowid, the row's searched texts
// one a line and a closing line break (case and accents folded by the tokenizer); `<name>_chars`
// holds which of the mask's characters (`kMaskCharacters`) occur in that folded text. Triggers keep
// both current inside every writing transaction, also when a row of another table that the text
// reads (a patient's name on an appointment) changes; they are rebuilt whenever a table or trigger
// is missing or of an older form, or their rows do not match the table's. None of this is part of
// the versioned schema.
//
// A search is one text matched as a lower-case substring of some of the row's fields, or a code
// column equal to one of the given codes. The index only narrows the rows: each answer is checked
// against the fields themselves, so the answers are exactly the substring rule's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::search {

// A row of another table whose columns appear in the searched text: when such a row is inserted or
// those columns change, the rows of the indexed table that `owners` selects (with `new.` of the
// other table in scope, and the indexed table aliased "t") are indexed again.
struct Dependency {
  std::string table;
  std::vector<std::string> columns;
  std::string owners;  // e.g. "t.patient_id = new.id"
};

struct IndexDef {
  std::string name;   // the full-text table; also the stem of the mask table and the triggers
  std::string table;  // the indexed table
  // The searched texts of the row aliased {0}, each a line (concat_ws(char(10), ...)); the closing
  // line break is added.
  std::string terms;
  std::vector<std::string> columns;  // columns of `table` the text reads
  std::vector<Dependency> dependencies;
  // Bumped whenever `terms` or the triggers change: an index built with another form is rebuilt.
  std::string form;
};

// Creates the index when missing, or rebuilds it when it is stale, of another form or out of step
// with its table.
Status install_index(Connection& db, const IndexDef& index);
Status rebuild_index(Connection& db, const IndexDef& index);

// Texts longer than this are refused by the list commands (a search box never holds one), with a
// refusal opened by the code below so the page tells it apart from a failed search.
inline constexpr std::size_t kMaxQueryCharacters = 200;
inline constexpr std::string_view kSearchTooLong = "SEARCH_TOO_LONG";
Status check_query(std::string_view query);

// The number of characters (code points) of a UTF-8 text.
std::size_t characters(std::string_view text);
// `text` as one full-text phrase.
std::string fts_phrase(std::string_view text);

// The index's trigrams beginning with each folded two-character form (printable ASCII, which the
// index folds the same way as the query), read from the index's vocabulary; forms left out (too many
// trigrams, a failed read) are matched by scanning instead.
bool indexable_short_form(std::string_view form);
using ShortWords = std::map<std::string, std::vector<std::string>>;
ShortWords short_word_trigrams(Connection& db, std::string_view vocabulary_table, std::string_view index,
                               const std::vector<std::string>& folded_forms);

// What a list is: its rows (table aliased `alias`, with any joins its columns need), its filter with
// its parameters (`?`, in order), its order and the index that walks it in that order.
struct ListShape {
  std::string table;
  std::string alias;
  std::string select;  // the columns the list answers
  std::string joins;
  std::string where;
  std::vector<std::string> where_binds;
  std::string order;        // ORDER BY terms
  std::string walk_index;   // an index of `table` giving `order` (scanned forward or backward)
  // A column of `table` that leads `walk_index` and, descending, `order` (a calendar date): a
  // date-like search seeks its distinct values instead of walking every entry of the list.
  std::string date_column;
};

// What a search asks: `query` (as typed) as a lower-case substring of any of `fields` (SQL
// expressions over the list's columns), or a code column holding one of its codes.
struct CodeMatch {
  std::string column;  // e.g. "a.status"
  std::vector<std::string> codes;
};
struct TextSearch {
  std::string query;
  std::vector<std::string> fields;
  std::vector<CodeMatch> codes;
  // For a date-like query: `SELECT rowid ...` of the rows whose fields other than the list's date
  // column may hold it (a superset), with its parameters. Empty: the search has no date path.
  std::string other_rows;
  std::vector<std::string> other_binds;
};

// Texts of three characters or more made of digits and dashes only, as a date's fragments are.
bool date_like(std::string_view query);

// The list's rows the search matches, in the list's order, at most `limit` when given: few matches
// are read through the index and sorted; many are found walking the list's order, stopping at the
// limit. Without the index (missing, unreadable) the same rows come from the table alone.
Result<Statement> search_statement(Connection& db, const IndexDef& index, const ListShape& list,
                                   const TextSearch& search, std::optional<std::int64_t> limit);

// The plan a search would take, for tests and benchmarks: the SQL of the indexed statement and
// whether it walks the list's order.
struct Plan {
  std::string sql;
  std::vector<std::string> binds;
  bool walks = false;
  bool by_date = false;  // gathered through the date column's distinct values
};
Plan search_plan(Connection& db, const IndexDef& index, const ListShape& list, const TextSearch& search,
                 std::optional<std::int64_t> limit);

}  // namespace kalvoro::db::search
