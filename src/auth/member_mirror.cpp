#include "auth/member_mirror.hpp"

namespace kalvoro::db::member_mirror {

Result<std::int64_t> replace_mirror(Connection& db, const std::vector<OrgMemberMirrorInput>& members,
                                    const std::string& synced_at) {
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail("Failed to start tx: " + tx.error());
  if (auto r = db.exec("DELETE FROM org_member_mirror"); !r) return fail(r.error());
  auto st = db.prepare(
      "INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  if (!st) return fail(st.error());
  std::int64_t written = 0;
  for (const auto& m : members) {
    st->reset();
    st->bind_all(m.qv_user_id, m.email, m.display_name, m.role, m.status, synced_at);
    if (auto r = st->run(); !r) return fail(r.error());
    ++written;
  }
  if (auto c = tx->commit(); !c) return fail("Failed to commit mirror replace: " + c.error());
  return written;
}

Result<std::vector<OrgMemberMirrorRow>> list_mirror(Connection& db) {
  auto st = db.prepare(
      "SELECT qv_user_id, email, display_name, role, status, last_synced_at FROM org_member_mirror "
      "ORDER BY display_name ASC, qv_user_id ASC");
  if (!st) return fail(st.error());
  std::vector<OrgMemberMirrorRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back({st->text(0), st->text(1), st->text(2), st->text(3), st->text(4), st->text(5)});
  }
}

Result<std::optional<std::string>> last_synced(Connection& db) {
  auto st = db.prepare("SELECT last_synced_at FROM org_member_mirror ORDER BY last_synced_at DESC LIMIT 1");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return st->opt_text(0);
}

Result<std::int64_t> clear_mirror(Connection& db) {
  if (auto r = db.exec("DELETE FROM org_member_mirror"); !r) return fail(r.error());
  return db.changes();
}

}  // namespace kalvoro::db::member_mirror
