// How a role's stored permission list becomes what the member may do.
#include "access_gate/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalvoro::access_gate {
namespace {

using List = std::vector<std::string>;

// One stored list and the permissions expected from it. `access` must be in alphabetical order,
// because it is compared with the set in the set's own order.
struct RoleCase {
  const char* what;
  List entries;
  std::optional<List> access;  // nullopt: unrestricted
};

TEST(RoleAccess, ResolvesStoredListsToPermissionSets) {
  // A "read" grant and an exact permission are treated differently: "records:read" also brings
  // prescriptions:view, while "records:view" brings only itself. An exact permission adds the view
  // permission of its area where there is one, so staff:manage gives staff:view too, but
  // users:manage stands alone because users:view does not exist. Entries that match nothing are
  // skipped without an error.
  const std::vector<RoleCase> cases = {
      {"mixed case read grant and a padded exact permission",
       {"Records:Read", "  billing:create "},
       List{"billing:create", "billing:view", "prescriptions:view", "records:view"}},
      {"records write also grants prescriptions",
       {"records:write"},
       List{"prescriptions:create", "prescriptions:edit", "prescriptions:view", "records:create", "records:delete",
            "records:edit", "records:view"}},
      {"area all, a read grant and an exact manage permission",
       {"inventory:all", "reports:write", "staff:manage"},
       List{"inventory:manage", "inventory:view", "reports:view", "staff:manage", "staff:view"}},
      {"ALL in capitals", {"ALL"}, std::nullopt},
      {"admin with a leading blank", {" admin"}, std::nullopt},
      {"all beside other entries", {"patients:read", "all"}, std::nullopt},
      {"all as an area grants nothing", {"all:patients"}, List{}},
      {"empty list", {}, List{}},
      {"no colon, unknown area, no such permission", {"patients", "lab:read", "users:view"}, List{}},
      {"exact records:view does not bring prescriptions", {"records:view"}, List{"records:view"}},
      {"users:manage grants only itself", {"users:manage"}, List{"users:manage"}},
      {"unknown action", {"billing:delete", "billing:own"}, List{}},
      {"further colons stay in the action", {"billing:all:x"}, List{}},
      {"non-ASCII letters are not folded", {"PATİENTS:view"}, List{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = role_access(c.entries);
    // Unrestricted cases end here, since c.access holds no list to compare with.
    if (!c.access) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(List(got->begin(), got->end()), *c.access);
  }
}

// Runs whole role lists through the resolver, which returns a plain set and has no way to say
// "unrestricted".
TEST(RoleAccess, SystemRoleListsResolve) {
  const List manager = {"patients:all", "appointments:all", "records:all", "inventory:all", "services:all",
                        "billing:all",  "reports:read",     "staff:all",   "documents:all"};
  auto m = resolve_role_permissions(manager);
  // Everything but settings and users; "services" and "documents" are no areas of the catalogue.
  EXPECT_EQ(m.size(), 23u);
  EXPECT_FALSE(m.contains("settings:view"));
  EXPECT_FALSE(m.contains("users:manage"));

  const List readonly = {"patients:read", "appointments:read", "records:read", "inventory:read",
                         "services:read", "billing:read",      "documents:read"};
  // Seven entries give six permissions: services and documents yield nothing, the other five yield
  // one view each, and records:read adds prescriptions:view.
  auto r = resolve_role_permissions(readonly);
  EXPECT_EQ(List(r.begin(), r.end()), (List{"appointments:view", "billing:view", "inventory:view", "patients:view",
                                            "prescriptions:view", "records:view"}));
  // "admin" is whole access for the gate but just an unknown word for the resolver.
  EXPECT_TRUE(resolve_role_permissions(List{"admin"}).empty());
}

TEST(RoleAccess, CatalogueHelpers) {
  // The area is the text before the first colon, or the whole text if there is no colon.
  EXPECT_EQ(permission_area("records:view"), "records");
  EXPECT_EQ(permission_area("records"), "records");
  EXPECT_EQ(permission_area("a:b:c"), "a");
  PermissionSet s;
  grant_area_permissions("prescriptions", s);
  // The catalogue lists view before create and edit, whereas the set itself would give create,
  // edit, view.
  EXPECT_EQ(in_catalogue_order(s), (List{"prescriptions:view", "prescriptions:create", "prescriptions:edit"}));
  // Areas are matched by exact case, so this call adds nothing and the size stays at 3. Text has
  // to be lower-cased before it gets here.
  grant_area_permissions("Prescriptions", s);
  EXPECT_EQ(s.size(), 3u);
  // Inserting into the set loses the catalogue's order: appointments:view would come before
  // patients:view. Finding patients:view in front shows that the order is restored from the
  // catalogue.
  PermissionSet all;
  for (auto p : KNOWN_PERMISSIONS) all.emplace(p);
  auto ordered = in_catalogue_order(all);
  EXPECT_EQ(ordered.front(), "patients:view");
  EXPECT_EQ(ordered.back(), "users:manage");
}

}  // namespace
}  // namespace kalvoro::access_gate
