#pragma once
// TEMPORARY STAND-IN (not committed)
#include <chrono>
#include <string>
namespace kalvoro {
std::string format_compact_utc(std::chrono::system_clock::time_point t);
}
