#pragma once
// What the page may ask the desktop to open: web, mail, phone and message addresses, and received
// attachments saved into this user's private attachments folder. Never desktop entries, programs or
// scripts, wherever they lie: the page offers "Save as" for those.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kalvoro::main {

struct OpenTarget {
  enum class Kind { Uri, File };
  Kind kind;
  std::string value;  // the address as given, or the canonical file path
};

// "<tmp>/kalvoro-attachments-<uid>": where decrypted attachments are saved for opening.
std::filesystem::path attachments_open_dir();

// Decides one request. `attachments_dir` is attachments_open_dir() in the program; tests pass their own.
Result<OpenTarget> check_open_target(std::string_view requested, const std::filesystem::path& attachments_dir);

}  // namespace kalvoro::main
