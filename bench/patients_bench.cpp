// The patient lists and searches of a ten-year practice (50,000 generated patients by default;
// --patients=N for another size), called through the gateway (JSON arguments, gate, pooled
// connection, record decoding, JSON answer) against the same statements stepped on a raw SQLCipher
// handle of the same encrypted file that only reads each column. Both sides use the same indexes.
//
// Warm: each case runs --reps times (default 15), gateway and raw side by side in every round, and
// the medians are compared. Cold: a fresh pool (for the gateway) and a fresh handle (for the raw side)
// answer their first page, so SQLite's page cache starts empty; the system's file cache stays warm.
// Memory: the peak resident growth while the whole unpaged list is answered, against its size.
#include <algorithm>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/json.hpp"
#include "store/connect.hpp"
#include "database/active_database.hpp"
#include "domains/patients/patients.hpp"
#include "support/gateway_host.hpp"
#include "support/patient_data.hpp"
#include "support/side_by_side.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;
namespace fs = std::filesystem;
namespace patients = kalvoro::db::patients;

const std::string kKey = "\"x'" + std::string(64, '5') + "'\"";

[[noreturn]] void die(const std::string& e) { testing::exit_with(e); }

struct Setup {
  std::unique_ptr<testing::GatewayHost> host = testing::or_exit(testing::GatewayHost::create({.key = kKey}), "gateway");
  std::string phone_digits;
  patients::PatientCursor far_key;  // the active list's row just before the page at 80 %
  double rebuild_ms = 0;             // refilling the search index and the character masks

  explicit Setup(int count) {
    auto c = testing::or_exit(host->pool()->acquire());
    kalvoro::bench::PatientDataOptions o;
    o.count = count;
    testing::or_exit(kalvoro::bench::generate_patients(c.get(), o), "generate");
    testing::or_exit(patients::install_patient_indexes(c.get()), "indexes");
    // What the first opening after an upgrade of the index's form pays once: both tables refilled.
    const auto t = std::chrono::steady_clock::now();
    testing::or_exit(patients::rebuild_patient_search(c.get()), "rebuild");
    rebuild_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    // No ANALYZE: the program never runs one.
    auto phone = c->query_value("SELECT phone FROM patients WHERE rowid = ?", std::int64_t{count / 2});
    if (!phone || !*phone) die("no phone");
    for (char ch : std::get<std::string>(**phone))
      if (ch != ' ') phone_digits += ch;
    auto q = patients::list_query(patients::PatientList::Active, std::nullopt, patients::PageRequest{count * 4 / 5 - 1, 1});
    auto st = testing::or_exit(c->prepare(q.sql));
    q.bind(st);
    auto rows = testing::or_exit(db::read_records<patients::Patient>(st));
    if (rows.empty()) die("no row before the far page");
    far_key = {rows[0].last_name, rows[0].first_name, rows[0].id, rows[0].updated_at};
  }
  db::ConnectOptions options() const { return host->connect_options(); }
};

std::string call(Setup& s, const std::string& name, const std::string& args) {
  return testing::or_exit(s.host->call(name, args), name);
}

// Steps a statement to the end reading every column into text, as the least any reader must do.
std::size_t drain(db::Statement& st) { return testing::or_exit(testing::drain(st)).bytes; }

struct Case {
  std::string name;
  std::string command;
  std::string args;
  patients::PatientList list;
  std::optional<std::string> query;
  std::optional<patients::PageRequest> page;
};

std::vector<Case> cases(const Setup& s, int count) {
  using L = patients::PatientList;
  const patients::PageRequest first{0, 25};
  const patients::PageRequest far{count * 4 / 5, 25};
  auto page_args = [](const patients::PageRequest& p) {
    return fmt::format(R"("page":{{"offset":{},"limit":{}}})", p.offset, p.limit);
  };
  auto search = [&](std::string name, std::string command, L list, std::string q) {
    return Case{std::move(name), std::move(command),
                fmt::format(R"({{"query":"{}",{}}})", q, page_args(first)), list, q, first};
  };
  return {
      search("search_surname", "search_patients", L::Active, "gonzá"),
      search("search_rare_word", "search_patients", L::Active, "paciente4242@"),
      search("search_three_words", "search_patients", L::Active, "maría lópez gómez"),
      search("search_phone_digits", "search_patients", L::Active, s.phone_digits),
      search("search_short_word", "search_patients", L::Active, "ox"),
      search("search_one_letter", "search_patients", L::Active, "a"),
      search("search_uncommon_letter", "search_patients", L::Active, "w"),
      search("search_one_digit", "search_patients", L::Active, "7"),
      search("search_word_and_letter", "search_patients", L::Active, "gonzá m"),
      search("search_no_match", "search_patients", L::Active, "qqqq9"),
      {"active_first_page", "get_patients", "{" + page_args(first) + "}", L::Active, std::nullopt, first},
      {"active_far_page", "get_patients", "{" + page_args(far) + "}", L::Active, std::nullopt, far},
      {"active_far_page_after_key", "get_patients",
       fmt::format(R"({{{},"after":{}}})", page_args(far), json::dump(json::encode(s.far_key))), L::Active, std::nullopt,
       patients::PageRequest{far.offset, far.limit, s.far_key}},
      search("all_filtered_page", "get_all_patients", L::All, "álvarez"),
      {"archived_first_page", "get_archived_patients", "{" + page_args(first) + "}", L::Archived, std::nullopt, first},
      search("archived_filtered_page", "get_archived_patients", L::Archived, "ruiz"),
  };
}

// The same page and count on a raw handle.
void raw(db::Connection& conn, const Case& c) {
  const auto short_words = patients::short_word_trigrams(conn, c.query);
  const bool walk = patients::broad_search(conn, c.query, &short_words);
  auto q = patients::list_query(c.list, c.query, c.page, true, walk, &short_words);
  auto st = conn.prepare(q.sql);
  if (!st) die(st.error());
  q.bind(*st);
  drain(*st);
  if (c.page) {
    auto n = patients::count_query(c.list, c.query, true, walk, &short_words);
    auto count = conn.prepare(n.sql);
    if (!count) die(count.error());
    n.bind(*count);
    drain(*count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = 50'000, reps = 15;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--patients=")) count = std::atoi(argv[i] + 11);
    if (a.starts_with("--reps=")) reps = std::max(1, std::atoi(argv[i] + 7));
  }
  Setup s(count);
  const auto all = cases(s, count);
  auto conn = db::open_connection(s.options());
  if (!conn) die(conn.error());

  std::cout << fmt::format("{} patients, {} rounds, medians in ms; search index and masks rebuilt in {:.0f} ms\n\n",
                           count, reps, s.rebuild_ms);
  namespace bench = kalvoro::bench;
  bench::print_table_head("case");
  for (const auto& c : all)
    bench::print_row(c.name, bench::time_warm(reps, {[&] { call(s, c.command, c.args); }, [&] { raw(*conn, c); }}));

  // The far page's own statement without its count, counted off by offset and sought after the key.
  {
    std::cout << "\n| page at 80 % alone (raw handle) | offset | after the key | offset/key |\n|---|---:|---:|---:|\n";
    const patients::PageRequest by_offset{count * 4 / 5, 25};
    const patients::PageRequest by_key{count * 4 / 5, 25, s.far_key};
    auto page_only = [&](const patients::PageRequest& page) {
      auto q = patients::list_query(patients::PatientList::Active, std::nullopt, page);
      auto st = conn->prepare(q.sql);
      if (!st) die(st.error());
      q.bind(*st);
      return drain(*st);
    };
    if (page_only(by_offset) != page_only(by_key)) die("the page after the key is not the page at the offset");
    const auto m = bench::time_rounds(reps, {[&] { page_only(by_offset); }, [&] { page_only(by_key); }});
    std::cout << fmt::format("| active list | {:.2f} | {:.2f} | {:.1f} |\n", m.gateway, m.raw, m.gateway / m.raw);
  }

  // Cold page cache: a new pool against a new handle, each answering the first page with its count.
  std::cout << "\n";
  bench::print_table_head("cold first page");
  for (const auto* name : {"active_first_page", "search_surname"}) {
    const auto& c = *std::find_if(all.begin(), all.end(), [&](const Case& k) { return k.name == name; });
    bench::print_row(name, bench::time_cold(std::min(reps, 7), *s.host, [&] { call(s, c.command, c.args); },
                                            [&](db::Connection& fresh) { raw(fresh, c); }));
  }

  // The whole unpaged list: time and peak memory against the answer's size.
  {
    std::size_t reply = 0, raw_bytes = 0;
    const auto m = bench::time_rounds(3, {[&] { reply = call(s, "get_patients", "{}").size(); },
                                          [&] {
                                            auto q = patients::list_query(patients::PatientList::Active,
                                                                          std::nullopt, std::nullopt);
                                            auto st = conn->prepare(q.sql);
                                            if (!st) die(st.error());
                                            raw_bytes = drain(*st);
                                          }});
    const std::size_t peak = bench::peak_growth([&] { reply = call(s, "get_patients", "{}").size(); });
    std::cout << fmt::format(
        "\nwhole active list unpaged: gateway {:.1f} ms, raw {:.1f} ms, gateway/raw {:.2f}; reply {:.1f} MB "
        "(column text {:.1f} MB); peak growth {:.1f} MB = {:.2f}x the reply\n",
        m.gateway, m.raw, m.gateway / m.raw, reply / 1e6, raw_bytes / 1e6, peak / 1e6,
        static_cast<double>(peak) / static_cast<double>(reply));
  }
  conn->close();
  return 0;
}
