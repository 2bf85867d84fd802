#pragma once
// What every LAN lab case starts with: a lab of its own, named after the running test, or a skip
// that says why there is none (no root, no network namespaces).
#include <gtest/gtest.h>

#include <string>

#include "support/lan_lab.hpp"

namespace kalvoro::testing {

inline std::string lab_test_label() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

}  // namespace kalvoro::testing

#define LAB_OR_SKIP(lab)                                                                       \
  auto lab##_made = ::kalvoro::testing::LanLab::create(::kalvoro::testing::lab_test_label()); \
  if (!lab##_made) GTEST_SKIP() << "no lab network: " << lab##_made.error();                  \
  auto& lab = **lab##_made
