/*
 * Fills a practice with demonstration rows and takes them out again, each in a transaction of its
 * own. Filling refuses when sample patients exist, then hands every step the same ids and dental
 * flag, drops the field captures the rows left and commits. Clearing walks `kClearOrder` table by
 * table: sample rows that real rows point at become real first, the rest are deleted, so the order
 * of the tables decides what survives. The small generators of ids, costs, names and mail
 * addresses serve the steps; all but the ids depend on their arguments alone.
 */
#include "database/sample_data.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "database/sample_data_content.hpp"
#include "sync/field_capture.hpp"

namespace kalvoro::db {

using namespace sample_content;

// `n` must not be negative: reserve would take it as a huge size and throw.
std::vector<std::string> sample_ids(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(new_uuid_v4());
  return out;
}

// The remainder is taken in whole numbers, the 0.05 step in floating point. Item 13 costs 91 + 2 +
// 0.65 = 93.65, item 14 wraps round to 3 + 2 + 0.70 = 5.70.
double sample_item_cost(int n) { return (7 * n) % 95 + 2 + 0.05 * n; }

std::uint64_t sample_hash(std::uint64_t x) { return (x >> 16) ^ (x * 0x9E3779B97F4A7C15ULL + 0xDEADBEEFULL); }

// Odd numbers take a male name, even ones a female name, and n / 2 is the place in the list: 4
// gives "Isabel", 5 gives "Pedro". Given names repeat after 60 numbers. The surnames are hashed
// from two different offsets, so they do not follow the given name's cycle.
SampleName pick_sample_name(std::uint64_t n) {
  const auto& given = (n % 2 == 1) ? kMaleNames : kFemaleNames;
  return {std::string(given[(n / 2) % 30]), std::string(kSurnames[sample_hash(n + 7) % 30]),
          std::string(kSurnames[sample_hash(n + 13) % 30])};
}

namespace {

// Lower case for the letters the name lists hold: ASCII and the Latin-1 capitals (two UTF-8 bytes).
std::string lower(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if (c == 0xC3 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9E && static_cast<unsigned char>(s[i + 1]) != 0x97) {
      out += static_cast<char>(c);
      // Takes the second byte along, hence the ++i: É (C3 89) becomes é (C3 A9). 0x97 is the sign
      // ×, not a letter, and stays as it is.
      out += static_cast<char>(static_cast<unsigned char>(s[++i]) + 0x20);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// `what` must not be empty: find would match at 0 for ever. Otherwise each round shortens `s`, so
// the loop ends.
void erase_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what)) s.erase(at, what.size());
}

}  // namespace

std::string sample_email(std::string_view given, std::string_view surname, std::string_view domain) {
  std::string local = lower(given) + "." + lower(surname);
  // Runs after lower(), since only the small accented letters are listed. They are dropped, not
  // replaced: "Óscar" "Pérez" gives "scar.prez".
  for (std::string_view accented : {"á", "é", "í", "ó", "ú", "ñ"}) erase_all(local, accented);
  return local + "@" + std::string(domain);
}

namespace {

// Soft-deleted patients count too; a missing or non-integer value reads as 0, while a failed query
// is passed on.
Result<std::int64_t> count_sample_patients(Connection& db) {
  auto v = db.query_value("SELECT COUNT(*) FROM patients WHERE is_sample = 1");
  if (!v) return fail(v.error());
  if (!*v) return 0;
  auto* n = std::get_if<std::int64_t>(&**v);
  return n ? *n : 0;
}

// A failed query or a missing profile reads as not dental, so the set still loads, without the
// dental rows. The match is a case-sensitive search anywhere in the text.
bool practice_is_dental(Connection& db) {
  auto v = db.query_value("SELECT specialties FROM practice_profile WHERE id = ? AND is_deleted = 0", "singleton");
  if (!v || !*v) return false;
  auto* text = std::get_if<std::string>(&**v);
  return text && text->find("dental") != std::string::npos;
}

std::mutex& sample_data_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Patients stand for the whole set: rows left in other tables do not count, nor do sample patients
// that clearing has turned into real ones.
Result<bool> has_sample_data(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to check for sample data: " + conn.error());
  auto n = count_sample_patients(conn->get());
  if (!n) return fail("Failed to check for sample data: " + n.error());
  return *n > 0;
}

Result<std::string> insert_sample_data(const AppContext&, const PoolHandle& pool, const std::vector<SampleStep>& steps) {
  std::lock_guard guard(sample_data_lock());
  auto conn = pool->acquire();
  if (!conn) return fail("Failed to check for existing sample data: " + conn.error());
  Connection& db = conn->get();
  // One transaction: the check and every row, so a failing step leaves nothing behind.
  auto tx = Transaction::begin(db);
  if (!tx) return fail("Failed to check for existing sample data: " + tx.error());
  auto existing = count_sample_patients(db);
  if (!existing) return fail("Failed to check for existing sample data: " + existing.error());
  // Must be read before the first step writes: what is captured after this mark is discarded
  // below.
  auto mark = read_capture_mark(db);
  if (!mark) return fail("Failed to read the capture mark: " + mark.error());
  if (*existing > 0) {
    return fail(fmt::format(
        "Sample data already exists ({} sample patients found). Clear it first from the Sample Data section in Settings.",
        *existing));
  }
  // The steps run in registration order, which is not the order of the foreign keys between their rows:
  // the keys are checked once, at the commit.
  if (auto r = db.exec("PRAGMA defer_foreign_keys = ON"); !r) return fail("Failed to create sample data: " + r.error());
  // Made once and lent to every step by reference, so it has to outlive the loop.
  const SampleIds ids;
  const SampleSet set{ids, practice_is_dental(db)};
  for (const auto& step : steps) {
    if (auto r = step(db, set); !r) return fail(r.error());
  }

  // The sample rows are not edits of this device: no field stamps for them.
  if (auto r = discard_captures_after(db, *mark); !r) return fail("Failed to clear the seed's captures: " + r.error());
  // The deferred foreign keys are checked here, so a step that points at a row nobody wrote fails
  // at this line and not in the step.
  if (auto r = tx->commit(); !r) return fail("Failed to create sample data: " + r.error());
  return std::string(kSampleDataCreated);
}

namespace {

struct Reference {
  std::string table;
  std::string column;
  std::string parent_column;
  bool has_sample_flag;
};

// A failed query reads as "no column"; the rows of that table then all count as real.
bool has_column(Connection& db, const std::string& table, std::string_view column) {
  auto v = db.query_value("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column);
  return v && *v && std::get_if<std::int64_t>(&**v) && std::get<std::int64_t>(**v) > 0;
}

// Every foreign key of the schema that points at `parent`.
Result<std::vector<Reference>> references_to(Connection& db, std::string_view parent) {
  // SQLite gives a null "to" for a key that names no parent column; it is taken as `id`. A table
  // with two keys to `parent` appears twice.
  auto st = db.prepare(
      "SELECT m.name, f.\"from\", COALESCE(f.\"to\", 'id') FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
      "WHERE m.type = 'table' AND f.\"table\" = ? ORDER BY m.name, f.id");
  if (!st) return fail(st.error());
  st->bind(1, parent);
  std::vector<Reference> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), st->text(2), false});
  }
  for (auto& r : out) r.has_sample_flag = has_column(db, r.table, "is_sample");
  return out;
}

// Real rows pointing at a sample row of `table`: through a foreign key, and for stock items also
// through the columns that name them without one.
Result<std::string> adoption_condition(Connection& db, const std::string& table) {
  // Builds one EXISTS term for each reference and joins them with OR; a null is_sample counts as
  // real. The alias x keeps the inner table apart from the outer one, even where a table refers to
  // itself. With no references the result is empty, and the caller skips the update.
  auto refs = references_to(db, table);
  if (!refs) return fail(refs.error());
  std::vector<std::string> terms;
  for (const auto& r : *refs) {
    terms.push_back(fmt::format("EXISTS (SELECT 1 FROM {} x WHERE x.{} = {}.{}{})", quote_identifier(r.table),
                                quote_identifier(r.column), quote_identifier(table), quote_identifier(r.parent_column),
                                r.has_sample_flag ? " AND COALESCE(x.is_sample, 0) = 0" : ""));
  }
  if (table == "inventory_items") terms.emplace_back(kItemAdoptionCondition);
  if (terms.empty()) return std::string();
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " OR ") + t;
  return out;
}

}  // namespace

Result<std::string> clear_sample_data(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(fmt::format("Failed to clear sample data from {}: {}", kClearOrder.front(), conn.error()));
  Connection& db = conn->get();
  // One transaction: a failure part way leaves every sample row, and no real row cascades away.
  auto tx = Transaction::begin(db);
  if (!tx) return fail(fmt::format("Failed to clear sample data from {}: {}", kClearOrder.front(), tx.error()));
  for (std::string_view name : kClearOrder) {
    const std::string table(name);
    auto cond = adoption_condition(db, table);
    if (!cond) return fail(fmt::format("Failed to clear sample data from {}: {}", table, cond.error()));
    if (!cond->empty()) {
      // Children go first, so only real rows (and rows adopted before) can hold a sample row here.
      auto adopted = db.exec(fmt::format("UPDATE {} SET is_sample = 0 WHERE is_sample = 1 AND ({})",
                                         quote_identifier(table), *cond));
      if (!adopted) {
        if (table == "inventory_items") return fail("Failed to retire adopted sample inventory items: " + adopted.error());
        return fail(fmt::format("Failed to clear sample data from {}: {}", table, adopted.error()));
      }
    }
    if (auto r = db.exec(fmt::format("DELETE FROM {} WHERE is_sample = 1", quote_identifier(table))); !r)
      return fail(fmt::format("Failed to clear sample data from {}: {}", table, r.error()));
  }
  if (auto r = tx->commit(); !r) return fail(fmt::format("Failed to clear sample data from {}: {}", kClearOrder.back(), r.error()));
  return std::string(kSampleDataCleared);
}

}  // namespace kalvoro::db
