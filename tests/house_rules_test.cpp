// Rules of the house that the compiler cannot check, read off the sources:
// - bookkeeping (versions, field stamps, change-log and audit rows) is written only by the write
//   path in src/sync/, never by hand elsewhere;
// - each table is written only by the files of the domain that owns it (app/modules.cpp), and a file
//   outside the domains writes no domain's table.
// The schema's numbered steps are frozen history (what a file of an older version must become) and
// are not read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/modules.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;

// Reads C++ sources as text and reports writes that break the house rules. Each file is split into
// code and string literals; statements are looked for in the strings, and calls to the bookkeeping
// functions in the code. The scan walks the tree under `src` in sorted order and gathers both
// kinds of finding in one pass. Two tests run it on the real sources, and the last runs it on a
// small made-up tree to prove that it finds what it should.
struct Source {
  std::string code;                  // without comments and string contents
  std::vector<std::string> strings;  // adjacent literals joined, in order
};

// Splits C++ text into code and string literals (plain and raw), dropping comments.
Source read_source(const std::string& text) {
  Source out;
  // Collects the text of a run of adjacent literals until `flush` stores it as one string.
  std::string current;
  bool joining = false;  // only blanks since the last literal ended
  std::size_t i = 0;
  // Stores the run if one is open. The flag decides, not the text, so an empty literal is kept as
  // an empty string.
  auto flush = [&] {
    if (joining) out.strings.push_back(current);
    current.clear();
    joining = false;
  };
  while (i < text.size()) {
    const char c = text[i];
    // Stops at the line's end without consuming it, so the newline still separates the code around
    // it. A comment does not flush, so literals with a comment between them are joined, as the
    // compiler joins them.
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto end = text.find("*/", i + 2);
      // A comment that is never closed runs to the end of the text.
      i = end == std::string::npos ? text.size() : end + 2;
      continue;
    }
    // Tested before the plain quote: a raw literal may hold quotes and backslashes that the plain
    // branch would take for its end or for escapes.
    if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"') {
      auto open = text.find('(', i + 2);
      // The closing mark is built from the opening one: for R"sql( the three characters between
      // the quote and the parenthesis give )sql".
      const std::string delim = ")" + text.substr(i + 2, open - i - 2) + "\"";
      auto end = text.find(delim, open);
      current += text.substr(open + 1, end - open - 1);
      joining = true;
      i = end + delim.size();
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          // An escaped newline becomes a blank so that the words on either side stay apart for the
          // patterns; any other escape keeps the character after the backslash, so \" gives a
          // quote.
          current += text[i + 1] == 'n' ? ' ' : text[i + 1];
          i += 2;
        } else {
          current += text[i++];
        }
      }
      ++i;
      joining = true;
      continue;
    }
    // Only the two quotes are kept. Skipping the content keeps a literal such as '"' from being
    // taken for the start of a string.
    if (c == '\'') {  // a character literal
      out.code += c;
      ++i;
      while (i < text.size() && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
      out.code += '\'';
      ++i;
      continue;
    }
    // The first character of code that is not a blank ends the run: "a" "b" is one string, "a",
    // "b" are two.
    if (!std::isspace(static_cast<unsigned char>(c))) flush();
    out.code += c;
    ++i;
  }
  // A literal at the very end of the text has no code after it to close its run.
  flush();
  return out;
}

// The tables a statement text writes.
std::vector<std::string> written_tables(const std::string& sql) {
  // The table is in group 1 for inserts, replaces and deletes, and in group 2 for updates. An
  // update counts only with a SET after its table, so the "DO UPDATE SET" of an upsert names no
  // table, while "UPDATE t AS p SET" still gives t.
  static const std::regex writes(
      R"re(\b(?:INSERT\s+(?:OR\s+\w+\s+)?INTO|REPLACE\s+INTO|DELETE\s+FROM)\s+"?(\w+)"?|\bUPDATE\s+(?:OR\s+\w+\s+)?"?(\w+)"?(?:\s+AS\s+\w+)?\s+SET\b)re",
      std::regex::icase);
  std::vector<std::string> out;
  for (std::sregex_iterator it(sql.begin(), sql.end(), writes), end; it != end; ++it) {
    std::string t = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    // Names are lowered because SQL ignores their case, while the sets and maps they are looked up
    // in compare exactly.
    for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(t);
  }
  return out;
}

const std::set<std::string> kBookkeepingTables{"sync_changelog", "field_timestamps", "audit_log", "sync_field_capture"};

// Hand-written bookkeeping in one file, as "<file>: ..." lines.
std::vector<std::string> bookkeeping_by_hand(const std::string& name, const Source& src) {
  std::vector<std::string> out;
  // [\s\S]* is used because a dot does not match a line break, and a raw literal may spread its
  // statement over several lines.
  static const std::regex sets_version(R"re(\bSET\b[\s\S]*\b(sync_version|last_modified_device)\s*=)re",
                                       std::regex::icase);
  // The column must stand in the first parentheses after INSERT, followed by VALUES or SELECT, so
  // that a mention elsewhere in the statement does not count.
  static const std::regex inserts_version(
      R"re(\bINSERT\b[^(]*\([^)]*\b(sync_version|last_modified_device)\b[^)]*\)\s*(VALUES|SELECT)\b)re",
      std::regex::icase);
  // Matched against code without strings or comments. The word boundary and the parenthesis
  // require the full name, so a longer name that merely contains one of these does not match.
  static const std::regex step_call(
      R"re(\b(bump_sync_version|bump_sync_version_in_tx|soft_delete_row|soft_delete_in_tx|write_sync_change|log_sync_change|log_sync_delete|log_audit_delete|log_audit_event|capture_field_changes|record_applied_change)\s*\()re");
  for (const auto& s : src.strings) {
    // The checks are independent, so one statement may give several findings. The excerpt is cut
    // at 80 characters to keep each on a short line.
    if (std::regex_search(s, sets_version)) out.push_back(name + ": sets sync_version: " + s.substr(0, 80));
    if (std::regex_search(s, inserts_version)) out.push_back(name + ": inserts sync_version: " + s.substr(0, 80));
    for (const auto& t : written_tables(s))
      if (kBookkeepingTables.contains(t)) out.push_back(name + ": writes " + t);
  }
  // Calls come after all findings from strings, wherever they stand in the file.
  for (std::sregex_iterator it(src.code.begin(), src.code.end(), step_call), end; it != end; ++it)
    out.push_back(name + ": calls " + (*it)[1].str());
  return out;
}

// Writes of tables the file's domain does not own, as "<file>: ..." lines.
std::vector<std::string> foreign_writes(const std::string& name, const Source& src,
                                        const std::map<std::string, std::string, std::less<>>& owners) {
  std::vector<std::string> out;
  std::string domain;
  // "src/domains/" is 12 characters long, so "src/domains/billing/billing.cpp" gives the 7
  // characters up to the next slash, "billing". Elsewhere the domain stays empty and equals no
  // owner, so each write of an owned table is reported.
  if (name.starts_with("src/domains/")) domain = name.substr(12, name.find('/', 12) - 12);
  for (const auto& s : src.strings)
    for (const auto& t : written_tables(s)) {
      auto it = owners.find(t);
      // A table that no domain owns is passed over here.
      if (it == owners.end() || it->second == domain) continue;
      out.push_back(name + ": writes " + t + " (owned by " + it->second + ")");
    }
  return out;
}

// What a scan found, one line for each breach, in the order of the sorted files.
struct Findings {
  std::vector<std::string> bookkeeping, foreign;
};

Findings scan(const fs::path& root, const std::map<std::string, std::string, std::less<>>& owners) {
  Findings f;
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".inc"))
      files.push_back(fs::relative(entry.path(), root).generic_string());
  }
  // A directory walk has no fixed order; sorting gives the same report on every machine, which the
  // exact comparisons in the last test rely on.
  std::sort(files.begin(), files.end());
  for (const auto& name : files) {
    // Skipped before reading, so these files are exempt from the ownership rule as well.
    if (name.starts_with("src/sync/")) continue;
    if (name.starts_with("src/database/migrations/steps")) continue;  // frozen history
    std::ifstream in(root / name);
    std::stringstream text;
    text << in.rdbuf();
    const auto src = read_source(text.str());
    for (auto& line : bookkeeping_by_hand(name, src)) f.bookkeeping.push_back(std::move(line));
    for (auto& line : foreign_writes(name, src, owners)) f.foreign.push_back(std::move(line));
  }
  return f;
}

TEST(HouseRules, NoBookkeepingIsWrittenByHandOutsideTheWritePath) {
  // The owners come from the program's own module list, so a table moved to another domain there
  // is judged by its new owner.
  const auto f = scan(KALVORO_SOURCE_DIR, main::program_modules().owners());
  // Each line is a failure of its own and does not stop the test, so one run shows every breach.
  for (const auto& line : f.bookkeeping) ADD_FAILURE() << line;
}

TEST(HouseRules, EachTableIsWrittenOnlyByTheDomainThatOwnsIt) {
  const auto f = scan(KALVORO_SOURCE_DIR, main::program_modules().owners());
  for (const auto& line : f.foreign) ADD_FAILURE() << line;
}

TEST(HouseRules, TheScanFindsStatementsAcrossLiteralsAndIgnoresComments) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before the scan reads it.
  auto write = [&](const std::string& name, const std::string& text) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  };
  // Each line tries one case: a commented statement, one split over two literals, a foreign table,
  // a direct call, a raw literal, a bare table name that is no statement, an insert with version
  // columns, an aliased update and a device column set alone.
  write("src/domains/billing/billing.cpp",
        "// UPDATE invoices SET sync_version = 1 in a comment is fine\n"
        "auto a = db.execute(\"UPDATE payments SET is_deleted = 1, \"\n"
        "                    \"sync_version = COALESCE(sync_version, 0) + 1 WHERE id = ?\", id);\n"
        "auto b = db.execute(\"UPDATE dental_treatment_items SET invoice_item_id = NULL WHERE id = ?\", id);\n"
        "log_audit_delete(db, ctx, \"payments\", id);\n"
        "auto c = db.execute(R\"sql(INSERT OR IGNORE INTO audit_log (id) VALUES (?))sql\", id);\n"
        "auto d = tx.update_fields(\"invoices\", id, fields);  // fine: the write path\n"
        "auto e = db.execute(\"INSERT INTO services (id, name, sync_version, last_modified_device) VALUES (?, ?, 1, ?)\");\n"
        "auto f = db.execute(\"UPDATE appointment_materials_planned AS p SET quantity_planned = 0 WHERE p.id = ?\");\n"
        "auto g = db.execute(\"UPDATE services SET name = ?, last_modified_device = ? WHERE id = ?\");\n");
  // Both lines would be findings anywhere else; here they must give none.
  write("src/sync/write_path.cpp", "db.execute(\"UPDATE x SET sync_version = 1\");\nbump_sync_version(db);\n");
  write("src/database/migrations/steps_old.cpp", "db.exec(\"UPDATE invoices SET sync_version = 0\");\n");
  // Written in lower case and outside the domains, so it tries both the patterns' disregard for
  // case and the empty domain.
  write("src/app/seed.cpp", "db.execute(\"insert into patients (id) values (?)\", id);\n");
  // A fixed map, so the expected findings do not change with the program's modules. The audit
  // table is left out and is therefore reported as bookkeeping only.
  const std::map<std::string, std::string, std::less<>> owners{{"invoices", "billing"},
                                                              {"payments", "billing"},
                                                              {"services", "billing"},
                                                              {"dental_treatment_items", "dental"},
                                                              {"patients", "patients"},
                                                              {"appointment_materials_planned", "scheduling"}};
  const auto f = scan(root, owners);
  // The first excerpt shows the two literals joined and then cut just before WHERE. The call comes
  // last although it stands in the middle of the file.
  EXPECT_EQ(f.bookkeeping, (std::vector<std::string>{
                               "src/domains/billing/billing.cpp: sets sync_version: UPDATE payments SET is_deleted = "
                               "1, sync_version = COALESCE(sync_version, 0) + 1",
                               "src/domains/billing/billing.cpp: writes audit_log",
                               "src/domains/billing/billing.cpp: inserts sync_version: INSERT INTO services (id, "
                               "name, sync_version, last_modified_device) VALUES (?, ?",
                               "src/domains/billing/billing.cpp: sets sync_version: UPDATE services SET name = ?, "
                               "last_modified_device = ? WHERE id = ?",
                               "src/domains/billing/billing.cpp: calls log_audit_delete"}));
  EXPECT_EQ(f.foreign, (std::vector<std::string>{
                           "src/app/seed.cpp: writes patients (owned by patients)",
                           "src/domains/billing/billing.cpp: writes dental_treatment_items (owned by dental)",
                           "src/domains/billing/billing.cpp: writes appointment_materials_planned (owned by scheduling)"}));
}

}  // namespace
}  // namespace kalvoro
