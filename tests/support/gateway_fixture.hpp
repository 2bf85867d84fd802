#pragma once
// A command gateway over a real migrated database in a pool, with the access state managed and
// every command registered: what a test of commands called from the page starts from.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/modules.hpp"
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "database/active_database.hpp"
#include "gateway/app_handle.hpp"
#include "gateway/common.hpp"
#include "gateway/gateway.hpp"
#include "gateway/runtime.hpp"
#include "session_state.hpp"
#include "support/gateway_host.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::testing {

class GatewayFixture : public ::testing::Test {
 protected:
  // Derived fixtures call this first and stop when it failed (HasFatalFailure()).
  void SetUp() override {
    ctx = AppContext::for_tests(t.dir() / "app");
    auto pool = db::Pool::open(db::ConnectOptions{t.path(), db::OpenMode::ReadWrite, TempDatabase::kKeyText},
                               db::active_pool_options());
    ASSERT_TRUE(pool.has_value()) << pool.error();
    // What every opening makes outside the numbered schema (indexes, guards), as the program has it.
    auto derived = main::program_modules().install_derived(*pool);
    ASSERT_TRUE(derived.has_value()) << derived.error();
    auto started = start_gateway(app, runtime, ctx, *pool, GatewayAccess::Managed);
    ASSERT_TRUE(started.has_value()) << started.error();
    gateway = std::move(*started);
  }

  // The member's session on this device, and the access it gives.
  void sign_in(const std::string& user) {
    app->try_state<session_state::SessionState>()->set_session_value(user);
    main::refresh_access_role(*app);
  }

  // The practice's owner on the member mirror, signed in on this device: every command is allowed.
  void sign_in_owner() {
    t.sql("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
          "VALUES ('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
    sign_in("u-owner");
  }

  // A command's answer as compact text, failing the test on an error.
  std::string ok_text(const std::string& name, const std::string& args = "{}") {
    auto r = call(*gateway, name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args << ": " << (r ? std::string() : std::string(r.error()));
    return r ? *r : "";
  }
  // The same answer parsed (null after an error).
  main::Json ok_json(const std::string& name, const std::string& args = "{}") {
    auto r = call(*gateway, name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args << ": " << (r ? std::string() : std::string(r.error()));
    if (!r) return nullptr;
    auto doc = json::parse(*r);
    EXPECT_TRUE(doc.has_value()) << *r;
    return doc ? doc->value() : main::Json(nullptr);
  }
  // A command's error text, failing the test when it answered.
  std::string error(const std::string& name, const std::string& args = "{}") {
    auto r = call(*gateway, name, args);
    EXPECT_FALSE(r.has_value()) << name << " " << args << " answered " << (r ? *r : "");
    return r ? std::string() : std::string(r.error());
  }

  TempDatabase t;
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<main::AppHandle> app = std::make_shared<main::AppHandle>();
  std::shared_ptr<main::Runtime> runtime = std::make_shared<main::Runtime>(main::RuntimeOptions{4, 2});
  std::unique_ptr<main::CommandGateway> gateway;
};

}  // namespace kalvoro::testing
