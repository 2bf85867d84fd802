/*
 * Turns a requested string into an address to pass on unchanged or into the canonical path of a
 * file, and answers with an error text otherwise. check_open_target picks the branch from the
 * lower-cased start of the request: web, mail and phone addresses get a check of their shape,
 * while file URLs and absolute paths go through check_file, which judges the resolved path and the
 * file's owner, mode and first bytes. A request that matches no branch is refused. No state is
 * kept between calls, so an answer about a file holds for the moment of the call.
 */
#include "app/open_rule.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

#include "app/trace_log.hpp"

namespace kalvoro::main {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_control(std::string_view s) {
  // Where char is signed, UTF-8 bytes from 0x80 up would be negative without the cast, compare
  // below 0x20 and count as control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string refused(std::string_view what) {
  return "This address or file cannot be opened: " + std::string(what);
}

// Types whose "default handler" runs code.
constexpr std::array<std::string_view, 26> kRunnable = {
    ".desktop", ".sh",  ".bash", ".zsh", ".csh", ".ksh", ".fish", ".py",  ".pl",      ".rb",   ".php", ".js",  ".jar",
    ".exe",     ".msi", ".bat",  ".cmd", ".com", ".vbs", ".ps1",  ".run", ".appimage", ".deb", ".rpm", ".bin", ".x86_64"};

bool looks_runnable(const std::filesystem::path& p) {
  // Only the last extension counts, in any case: "a.txt.SH" gives ".sh".
  std::string ext = lower(p.extension().string());
  if (std::find(kRunnable.begin(), kRunnable.end(), ext) != kRunnable.end()) return true;
  std::ifstream in(p, std::ios::binary);
  char head[4] = {};
  in.read(head, 4);
  // The first bytes catch a script or program under a harmless name; gcount is what really
  // arrived, so two bytes suffice for "#!" but the ELF mark needs four.
  auto n = in.gcount();
  if (n >= 2 && head[0] == '#' && head[1] == '!') return true;                    // script
  if (n == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;  // program
  return false;
}

Result<OpenTarget> check_file(std::string_view requested, const std::filesystem::path& path,
                              const std::filesystem::path& attachments_dir) {
  std::error_code ec;
  struct stat dst {};
  // lstat does not follow a link, so a symbolic link standing in for the folder fails S_ISDIR.
  if (lstat(attachments_dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != geteuid()) {
    return fail(refused(requested));
  }
  auto dir = std::filesystem::canonical(attachments_dir, ec);
  if (ec) return fail(refused(requested));
  // Links and ".." are resolved before the comparison below, so a link inside the folder is judged
  // by its target.
  auto file = std::filesystem::canonical(path, ec);
  if (ec) return fail("File not found: " + std::string(requested));
  auto rel = file.lexically_relative(dir);
  // For the folder /t/a the file /t/b/x comes out as "../b/x" and is refused; "." is the folder
  // itself.
  if (rel.empty() || rel.native().starts_with("..") || rel == ".") return fail(refused(requested));
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return fail(refused(requested));
  if ((st.st_mode & 0111) != 0 || looks_runnable(file)) {
    return fail("This file type cannot be opened directly; save it and open it from your files: " + file.filename().string());
  }
  return OpenTarget{OpenTarget::Kind::File, file.string()};
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist: "%41" becomes "A", while a cut-off "%4" at the end is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::filesystem::path attachments_open_dir() {
  return temp_dir() / ("kalvoro-attachments-" + std::to_string(geteuid()));
}

Result<OpenTarget> check_open_target(std::string_view requested, const std::filesystem::path& attachments_dir) {
  if (requested.empty() || has_control(requested)) return fail(refused(requested));
  // Only the start is lowered, enough for the longest prefix compared; the request keeps its own
  // case in the answer.
  std::string l = lower(requested.substr(0, std::min<std::size_t>(requested.size(), 16)));
  auto uri = [&] { return OpenTarget{OpenTarget::Kind::Uri, std::string(requested)}; };

  for (std::string_view scheme : {"http://", "https://"}) {
    if (l.starts_with(scheme)) {
      auto rest = requested.substr(scheme.size());
      auto host = rest.substr(0, rest.find_first_of("/?#"));
      if (host.empty() || host.find_first_of(" \\") != std::string_view::npos) return fail(refused(requested));
      return uri();
    }
  }
  for (std::string_view scheme : {"mailto:", "tel:", "sms:"}) {
    if (l.starts_with(scheme)) {
      if (requested.size() == scheme.size()) return fail(refused(requested));
      return uri();
    }
  }
  if (l.starts_with("file://")) {
    auto rest = requested.substr(7);
    if (!rest.starts_with("/")) {  // file://host/... is not a local file
      if (lower(rest.substr(0, 10)) != "localhost/") return fail(refused(requested));
      // Dropping nine characters keeps the slash: "localhost/tmp/a" becomes "/tmp/a".
      rest = rest.substr(9);
    }
    // Query and fragment are cut before decoding, so an encoded "%3F" or "%23" stays part of the
    // file name.
    return check_file(requested, percent_decode(rest.substr(0, rest.find_first_of("?#"))), attachments_dir);
  }
  if (requested.front() == '/') return check_file(requested, std::string(requested), attachments_dir);
  return fail(refused(requested));
}

}  // namespace kalvoro::main
