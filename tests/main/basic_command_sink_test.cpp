// The window's stand-in command sink: its few answers, delivered from another thread as the gateway's are.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "main/basic_command_sink.hpp"

namespace kalvoro::main {
namespace {

TEST(BasicCommandSink, AnswersItsCommands) {
  // trace_frontend writes into the trace log of TMPDIR: keep it in a folder of this test.
  std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  auto dir = std::filesystem::temp_directory_path() / ("kalvoro-sink-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("TMPDIR", dir.c_str(), 1);
  BasicCommandSink sink("1.0.22");
  struct Case {
    const char* name;
    const char* args;
    Result<std::string> want;
  };
  const Case cases[] = {
      {"app_version", "{}", std::string("\"1.0.22\"")},
      {"trace_frontend", R"({"event":"e2e","detail":"hello"})", std::string("null")},
      {"trace_frontend", R"({"event":"e2e"})", fail("invalid args `detail` for command `trace_frontend`: missing field")},
      {"trace_frontend", R"({"event":1,"detail":"x"})", fail("invalid args `event` for command `trace_frontend`: expected a string")},
      {"trace_frontend", "[1]", fail("invalid args for command trace_frontend: expected an object")},
      {"get_patients", "{}", fail("Command get_patients not found")},
  };
  for (const auto& c : cases) {
    std::promise<std::pair<Result<std::string>, std::thread::id>> p;
    sink.invoke(c.name, c.args, [&](Result<std::string> r) { p.set_value({std::move(r), std::this_thread::get_id()}); });
    auto [got, thread] = p.get_future().get();
    EXPECT_EQ(got, c.want) << c.name << " " << c.args;
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  std::ifstream trace(dir / "kalvoro-trace.log");
  std::string line;
  std::getline(trace, line);
  EXPECT_NE(line.find(" fe:e2e :: hello"), std::string::npos) << line;
  if (saved.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved.c_str(), 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kalvoro::main
