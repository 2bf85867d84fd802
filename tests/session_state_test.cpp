// Who is signed in: nobody at start, the last stored id afterwards.
#include "session_state.hpp"

#include <gtest/gtest.h>

namespace kalvoro::session_state {
namespace {

TEST(SessionState, NobodyAtStartThenSetAndClear) {
  SessionState s;
  EXPECT_EQ(s.read_session_value(), std::nullopt);
  EXPECT_EQ(s.require_session_value(), Result<std::string>(fail("AUTH_REQUIRED")));
  s.set_session_value("user-1");
  s.set_session_value("user-2");
  EXPECT_EQ(s.read_session_value(), "user-2");
  EXPECT_EQ(s.require_session_value(), Result<std::string>("user-2"));
  s.clear_session_value();
  EXPECT_EQ(s.read_session_value(), std::nullopt);
  EXPECT_EQ(s.require_session_value().error(), "AUTH_REQUIRED");
}

}  // namespace
}  // namespace kalvoro::session_state
