#include "domains/inventory/inventory_derived.hpp"

#include "domains/inventory/inventory.hpp"
#include "sync/field_capture.hpp"

namespace kalvoro::db::inventory {

Status install_inventory_structures(Connection& db) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db, Transaction::Kind::Immediate));
  // The expiry repair is no member's edit: it must not be stamped or sent as one.
  ASSIGN_OR_RETURN(const auto mark, read_capture_mark(db));
  RETURN_IF_ERROR(install_inventory_schema(db));
  RETURN_IF_ERROR(discard_captures_after(db, mark));
  return tx.commit();
}

Status install_inventory_structures(const PoolHandle& pool) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  return install_inventory_structures(conn.get());
}

}  // namespace kalvoro::db::inventory
