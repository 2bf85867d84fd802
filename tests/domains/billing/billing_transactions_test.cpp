// Each billing write is one transaction together with its bookkeeping, and what decides it is read
// inside that transaction: a voided payment or a removed line commits with its audit and change-log
// rows (never after them, on another connection), and an invoice edited or created while another
// writer held the file works from what that writer committed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domains/billing/billing.hpp"
#include "store/pool.hpp"
#include "support/gateway_fixture.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::main {
namespace {

namespace billing = db::billing;
using Rows = std::vector<std::vector<std::string>>;

// The rows each transaction of one connection wrote (table and rowid), one list per commit.
class CommitLog {
 public:
  explicit CommitLog(sqlite3* db) : db_(db) {
    sqlite3_update_hook(db_, &CommitLog::on_update, this);
    sqlite3_commit_hook(db_, &CommitLog::on_commit, this);
    sqlite3_rollback_hook(db_, &CommitLog::on_rollback, this);
  }
  ~CommitLog() {
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_commit_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
  }
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  using Commit = std::set<std::pair<std::string, sqlite3_int64>>;
  // The rows of the commit that wrote `table`, empty when none did.
  Commit commit_writing(const std::string& table) const {
    for (const auto& c : commits_)
      for (const auto& [t, rowid] : c)
        if (t == table) return c;
    return {};
  }
  // The rowids of `table` in the commit, as a list for an IN clause ("" when none).
  static std::string rowids(const Commit& commit, const std::string& table) {
    std::string out;
    for (const auto& [t, rowid] : commit)
      if (t == table) out += (out.empty() ? "" : ", ") + std::to_string(rowid);
    return out;
  }

 private:
  static void on_update(void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
    static_cast<CommitLog*>(self)->pending_.emplace(table, rowid);
  }
  static int on_commit(void* self) {
    auto* log = static_cast<CommitLog*>(self);
    if (!log->pending_.empty()) log->commits_.push_back(std::move(log->pending_));
    log->pending_.clear();
    return 0;
  }
  static void on_rollback(void* self) { static_cast<CommitLog*>(self)->pending_.clear(); }

  sqlite3* db_;
  Commit pending_;
  std::vector<Commit> commits_;
};

class BillingTransactions : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    if (HasFatalFailure()) return;
    sign_in_owner();
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    t.sql("DELETE FROM branding");
    t.sql("INSERT INTO branding (id, practice_name, primary_color, default_tax_rate, tax_base, tax_rounding) VALUES "
          "('singleton', 'Clinic', '#0066CC', 16, 'pre_discount', 'nearest')");
    auto p = app->try_state<db::DatabasePool>()->take();
    ASSERT_TRUE(p.has_value());
    pool = *p;
  }

  // An invoice of two lines, 100 and 3 × 0.1.
  Json create() {
    return ok_json("create_invoice", R"({"input":{"patient_id":"p1","items":[)"
                                     R"({"description":"Consult","quantity":1,"unit_price":100},)"
                                     R"({"description":"Gauze","quantity":3,"unit_price":0.1}]}})");
  }

  // A pool of one connection to the same file, whose commits `log` watches. A second connection
  // cannot be had while the first is out.
  void watch_one_connection() {
    db::PoolOptions options = db::active_pool_options();
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::milliseconds(300);
    auto p = db::Pool::open(db::ConnectOptions{t.path(), db::OpenMode::ReadWrite, kalvoro::testing::TempDatabase::kKeyText},
                            options);
    ASSERT_TRUE(p.has_value()) << p.error();
    single = *p;
    auto conn = single->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    log.emplace(conn->get().handle());
  }

  // Holds the file's write lock, as another writer in the middle of its transaction does, runs
  // `statements` in it, and lets `racer` start meanwhile; the racer reaches the lock and waits while
  // the holder commits.
  template <class Racer>
  void while_another_writer_commits(const std::string& statements, Racer racer) {
    std::optional<Result<db::WriteTransaction>> held(db::WriteTransaction::begin(*ctx, pool));
    ASSERT_TRUE(held->has_value()) << held->error();
    ASSERT_TRUE((*held)->db().exec(statements).has_value());
    std::thread other(racer);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE((*held)->commit().has_value());
    held.reset();
    other.join();
  }

  void TearDown() override {
    log.reset();
    if (single) single->close();
  }

  // What the audit and change-log rows of one commit say: "<action or operation> <type> <id>".
  Rows bookkeeping_of(const CommitLog::Commit& commit) {
    return t.rows("SELECT action, entity_type, entity_id FROM audit_log WHERE rowid IN (" +
                  CommitLog::rowids(commit, "audit_log") + ") UNION ALL SELECT operation, entity_type, entity_id "
                  "FROM sync_changelog WHERE rowid IN (" + CommitLog::rowids(commit, "sync_changelog") + ") ORDER BY 1, 2");
  }

  db::PoolHandle pool;
  db::PoolHandle single;
  std::optional<CommitLog> log;
};

TEST_F(BillingTransactions, AVoidedPaymentCommitsWithItsAuditAndChangeRows) {
  auto inv = create();
  const auto id = inv["id"].get<std::string>();
  auto paid = ok_json("add_payment", R"({"input":{"invoice_id":")" + id + R"(","amount":20,"payment_method":"cash"}})");
  const auto payment = paid["id"].get<std::string>();
  watch_one_connection();
  ASSERT_FALSE(HasFatalFailure());

  auto voided = billing::void_payment(*ctx, single, payment);
  ASSERT_TRUE(voided.has_value()) << voided.error();
  // The payment's audit row belongs to the transaction that voided it, beside the invoice it moved.
  EXPECT_EQ(bookkeeping_of(log->commit_writing("payments")),
            (Rows{{"delete", "payment", payment}, {"delete", "payment", payment}, {"mutate", "invoice", id},
                  {"update", "invoice", id}}));
}

TEST_F(BillingTransactions, ARemovedLineCommitsWithItsAuditAndChangeRows) {
  auto inv = create();
  const auto id = inv["id"].get<std::string>();
  const auto line = t.rows("SELECT id FROM invoice_items WHERE invoice_id = '" + id + "' AND description = 'Gauze'")[0][0];
  watch_one_connection();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(billing::remove_invoice_item(*ctx, single, line, id).has_value());
  // The line's audit row belongs to the transaction that removed it, beside the invoice it moved.
  EXPECT_EQ(bookkeeping_of(log->commit_writing("invoice_items")),
            (Rows{{"delete", "invoice_item", line}, {"delete", "invoice_item", line}, {"mutate", "invoice", id},
                  {"update", "invoice", id}}));
}

TEST_F(BillingTransactions, AnEditWorksFromTheInvoiceAsAnotherWriterLeftIt) {
  auto inv = create();
  const auto id = inv["id"].get<std::string>();
  // Meanwhile another writer took the 100 line off: the subtotal is 0.30 from then on.
  Result<billing::Invoice> edited = fail(std::string("not run"));
  while_another_writer_commits(
      "UPDATE invoice_items SET is_deleted = 1 WHERE invoice_id = '" + id + "' AND description = 'Consult'; "
      "UPDATE invoices SET subtotal = 0.3, tax_amount = 0.05, total = 0.35 WHERE id = '" + id + "';",
      [&] {
        billing::UpdateInvoiceInput in;
        in.discount_amount = 80;
        edited = billing::update_invoice(*ctx, pool, id, in);
      });
  ASSERT_FALSE(edited.has_value()) << "a discount above the subtotal stored as " << edited->discount_amount.value_or(0);
  EXPECT_EQ(edited.error(), "Discount (80.00) cannot exceed subtotal (0.30).");
  EXPECT_EQ(t.rows("SELECT subtotal, COALESCE(discount_amount, 0) FROM invoices WHERE id = '" + id + "'"),
            (Rows{{"0.3", "0.0"}}));
}

TEST_F(BillingTransactions, ANewInvoiceTakesThePracticeSettingsThatStandWhenItIsWritten) {
  // Meanwhile the practice stopped charging tax by default.
  Result<billing::Invoice> made = fail(std::string("not run"));
  while_another_writer_commits("UPDATE branding SET default_tax_rate = 0, tax_rounding = 'up';", [&] {
    billing::CreateInvoiceInput in;
    in.patient_id = "p1";
    in.items.push_back({"Consult", 1, 100, std::nullopt, std::nullopt});
    made = billing::create_invoice_record(*ctx, pool, in);
  });
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->tax_rate, 0.0);
  EXPECT_EQ(made->tax_rounding, "up");
  EXPECT_EQ(made->total, 100.0);
}

// A bill for a patient this device does not hold (made on another device and not arrived yet, or
// never there) is refused by name, and nothing of it is written.
TEST_F(BillingTransactions, ABillForAPatientNotHeldHereIsRefusedAsNotFound) {
  const auto before = t.rows("SELECT (SELECT count(*) FROM invoices), (SELECT count(*) FROM invoice_items)");
  EXPECT_EQ(error("create_invoice", R"({"input":{"patient_id":"p-elsewhere","items":[)"
                                    R"({"description":"Consult","quantity":1,"unit_price":100}]}})"),
            "Patient not found");
  EXPECT_EQ(t.rows("SELECT (SELECT count(*) FROM invoices), (SELECT count(*) FROM invoice_items)"), before);
  EXPECT_TRUE(create().contains("id"));
}

}  // namespace
}  // namespace kalvoro::main
