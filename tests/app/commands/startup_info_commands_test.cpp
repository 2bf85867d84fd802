#include "app/commands/startup_info.hpp"

#include <gtest/gtest.h>

namespace kalvoro::main {
namespace {

// What the page receives for each answer.
template <class T>
std::string dump(const T& answer) {
  return json::encode_text(answer);
}
std::string dump(const Status& done) { return done ? "null" : "error: " + static_cast<const std::string&>(done.error()); }

TEST(StartupInfoCommands, ACleanStartAnswersNull) {
  db::StartupErrorState error;
  db::StartupWarningState warning;
  db::ActiveDatabase active;
  EXPECT_EQ(dump(get_startup_error(error)), "null");
  EXPECT_EQ(dump(get_startup_warning(warning)), "null");
  EXPECT_EQ(dump(get_current_database_info(active)), "null");
  active.set({std::nullopt, "/data/kalvoro/personal.db"});
  EXPECT_EQ(dump(get_current_database_info(active)),
            R"({"organization_id":null,"db_path":"/data/kalvoro/personal.db"})");
}

TEST(StartupInfoCommands, TheErrorStaysForEveryReader) {
  db::StartupErrorState error;
  error.set(Error("Failed to initialize database: boom", ErrorKind::Corrupt));
  EXPECT_EQ(dump(get_startup_error(error)), R"({"error":"Failed to initialize database: boom","kind":"corrupt"})");
  EXPECT_EQ(dump(get_startup_error(error)), R"({"error":"Failed to initialize database: boom","kind":"corrupt"})");
}

TEST(StartupInfoCommands, AWarningIsShownUntilDismissed) {
  db::StartupWarningState warning;
  warning.set({"restore_imaging_missing", std::nullopt});
  EXPECT_EQ(dump(get_startup_warning(warning)), R"({"code":"restore_imaging_missing","detail":null})");
  EXPECT_EQ(dump(dismiss_startup_warning(warning)), "null");
  EXPECT_EQ(dump(get_startup_warning(warning)), "null");
  EXPECT_EQ(dump(dismiss_startup_warning(warning)), "null");
  warning.set({"restore_imaging_failed", "disk full"});
  EXPECT_EQ(dump(get_startup_warning(warning)), R"({"code":"restore_imaging_failed","detail":"disk full"})");
}

}  // namespace
}  // namespace kalvoro::main
