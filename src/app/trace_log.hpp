#pragma once
// The two diagnostic files in the temporary directory: the append-only trace log of one-line
// breadcrumbs, and the crash log that holds the last crash only and is read at the next start.
//
// Both writers open, write and close on every call so that a line is on disk before the call
// returns, even when the process dies right after. They never fail towards the caller and are safe
// to call from any thread, before anything else exists, and from inside the crash hooks.
//
// The fixed names live in a shared folder, so a file planted there by someone else (a symlink, a
// file of another user) is never followed or written: such a name is refused and the file goes to a
// private folder "$TMPDIR/kalvoro-<uid>/" (0700) instead. Files are created 0600.
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kalvoro::main {

inline constexpr std::string_view kTraceLogName = "kalvoro-trace.log";
inline constexpr std::string_view kCrashLogName = "kalvoro-last-crash.log";

// $TMPDIR when set and not empty, else "/tmp"; looked up on every call.
std::filesystem::path temp_dir();
// The crash log's path in the temporary directory (where a reader looks first).
std::filesystem::path crash_log_path();

// What one trace line from the page may carry: an event name and a detail of a real trace's size.
inline constexpr std::size_t kMaxTraceEventBytes = 128;
inline constexpr std::size_t kMaxTraceDetailBytes = 65'536;
// "Trace event name is too long: <n> bytes (limit 128 bytes)", and the same for the detail.
Status check_trace_sizes(std::string_view event, std::string_view detail);

// Appends "[<unix seconds>] pid=<pid> <tag> :: <message>\n" in one append-mode write. Control
// characters in the tag and message are escaped so one call always gives exactly one line.
void append_trace_log(std::string_view tag, std::string_view message) noexcept;

// "thread=<thread> at <location> :: <payload>".
std::string panic_message(std::string_view thread, std::string_view location, std::string_view payload);

// "<file>:<line>:<column>".
std::string format_location(const std::source_location& loc);

// The name crash lines give the calling thread: "main" on the process's main thread, the name its
// creator gave it, or "<unnamed>".
std::string current_thread_name();

// Records one crash: a "panic" trace line, and the crash log rewritten to "[<unix seconds>] <message>\n".
// Prints nothing. `location` is "<unknown>" when the crash carries none.
void log_panic(std::string_view location, std::string_view payload) noexcept;

// Installs the process-wide crash hooks: std::terminate (uncaught exceptions), assertion failures
// and fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) each record the crash with
// log_panic and then end the process as they would have without the hook. Call first thing in main.
void install_panic_hook();

// Opens /dev/null on each of standard input, output and error that the process was started without
// (a launcher that closed them): otherwise the next file the program opens takes that number, and
// what it writes to the stream goes into that file, or a redirection of the stream fails. Call
// before anything opens a file.
void keep_standard_streams_open() noexcept;

// A failure the program cannot continue from, thrown with the place it was raised so that the crash
// line names it when nothing catches it.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// The location and payload text a crash line gives an exception (what() for std::exception,
// the text of a thrown string, "<non-string panic payload>" for anything else).
struct PanicDescription {
  std::string location;
  std::string payload;
};
PanicDescription describe_exception(std::exception_ptr e);

// The previous run's crash note: the crash log's text, trimmed, or nothing when there is no crash
// log, it is empty, or it is not a regular file of this user. Reads the private folder as well.
std::optional<std::string> read_crash_note();
// Deletes the crash log (both places); a failure is ignored.
void remove_crash_log() noexcept;

}  // namespace kalvoro::main
