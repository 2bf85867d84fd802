// The gateway host the benchmarks start from: a command answers over its own migrated file, a
// fresh pool sees what the earlier one wrote, a statement is read to its end, a failed start
// reports why, and the scratch folder goes with the host.
#include "support/gateway_host.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/json.hpp"
#include "store/pool.hpp"

namespace kalvoro::testing {
namespace {

const std::string kKey = "\"x'" + std::string(64, '3') + "'\"";

TEST(GatewayHost, AnswersCommandsOverItsOwnFileAndCleansUp) {
  std::filesystem::path folder;
  {
    auto host = GatewayHost::create({.key = kKey});
    ASSERT_TRUE(host.has_value()) << host.error();
    folder = (*host)->dir.path();
    EXPECT_TRUE(std::filesystem::exists(folder / "practice.db"));

    auto made = (*host)->call("create_patient", R"({"input":{"first_name":"Rosa","last_name":"Díaz"}})");
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_FALSE((*host)->call("no_such_command").has_value());

    // A fresh pool reads the same file.
    ASSERT_TRUE((*host)->reopen_pool().has_value());
    auto listed = (*host)->call("get_patients", R"({"page":{"offset":0,"limit":5}})");
    ASSERT_TRUE(listed.has_value()) << listed.error();
    auto doc = json::parse(*listed);
    ASSERT_TRUE(doc.has_value()) << *listed;
    EXPECT_EQ(doc->value()["total"], 1) << *listed;

    auto conn = (*host)->pool()->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto st = conn->get().prepare("SELECT first_name, last_name, NULL FROM patients");
    ASSERT_TRUE(st.has_value()) << st.error();
    auto drained = drain(*st);
    ASSERT_TRUE(drained.has_value()) << drained.error();
    EXPECT_EQ(drained->rows, 1);
    EXPECT_EQ(drained->bytes, std::string("Rosa").size() + std::string("Díaz").size());
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(GatewayHost, AFailedStartSaysWhy) {
  // A key the cipher refuses stops the start at opening the file.
  auto host = GatewayHost::create({.key = "not a key"});
  ASSERT_FALSE(host.has_value());
  EXPECT_FALSE(host.error().empty());
}

TEST(GatewayHost, AProgramEndingOnAnErrorTakesItsScratchFoldersWithIt) {
  const std::string prefix = "kalvoro-scratch-exit-" + std::to_string(::getpid());
  auto left = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
      n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_EXIT(
      {
        static ScratchDir kept(prefix);
        ScratchDir also(prefix);
        exit_with("generate: database or disk is full");
      },
      ::testing::ExitedWithCode(1), "disk is full");
  EXPECT_EQ(left(), 0);
}

}  // namespace
}  // namespace kalvoro::testing
