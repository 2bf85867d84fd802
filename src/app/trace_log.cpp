/*
 * Appends trace lines and keeps one crash record in files under the temp folder, with hooks on
 * terminate, fatal signals and failed assertions to write that record. Ordinary code builds
 * strings in append_trace_log and log_panic, while the signal handler uses log_panic_raw with
 * fixed buffers; both routes end in append_line and replace_file, which share the checks of
 * open_diag_file. install_panic_hook must run first for the hooks to act. read_crash_note and
 * remove_crash_log look in the same two places that open_diag_file chooses from.
 */
#include "app/trace_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>

namespace kalvoro::main {
namespace {

// Everything below the std::string layer must stay async-signal-safe: fixed buffers, raw syscalls.
struct Buf {
  char data[4096];
  std::size_t len = 0;
  void add(const char* s, std::size_t n) {
    // What does not fit is dropped without notice, so len never passes the size of data.
    for (std::size_t i = 0; i < n && len < sizeof(data); ++i) data[len++] = s[i];
  }
  void add(const char* s) { add(s, std::strlen(s)); }
  void add(std::string_view s) { add(s.data(), s.size()); }
  void add_uint(unsigned long long v) {
    char tmp[24];
    int n = 0;
    // The loop runs at least once so that 0 prints as "0". Digits arrive lowest first (305 is
    // stored as "503") and are added in reverse.
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) add(&tmp[--n], 1);
  }
  // The NUL-terminated copy for paths.
  const char* c_str() {
    // A full buffer gives up its last byte for the NUL. Otherwise len stays as it was, so more can
    // be added afterwards, as open_diag_file does with its folder path.
    if (len >= sizeof(data)) len = sizeof(data) - 1;
    data[len] = '\0';
    return data;
  }
};

unsigned long long unix_seconds() {
  struct timespec ts {};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<unsigned long long>(ts.tv_sec);
}

void temp_dir_into(Buf& b) {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) {
    b.add(t);
  } else {
    b.add("/tmp");
  }
}

// Builds "<tmp>/kalvoro-<uid>"; read_crash_note and remove_crash_log spell out the same path and
// have to change with it.
void private_dir_into(Buf& b) {
  temp_dir_into(b);
  b.add("/kalvoro-");
  b.add_uint(geteuid());
}

// A file we may write: a regular file that this user owns.
bool acceptable(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

int open_checked(const char* path, int flags) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
  // then run on the descriptor, so they describe the very file that will be written, even if the
  // path is changed meanwhile.
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  if (!acceptable(fd)) {
    close(fd);
    return -1;
  }
  // The mode passed to open applies only to a file created by that call and is narrowed by the
  // umask; this sets it on an existing file too.
  if (flags & O_CREAT) fchmod(fd, 0600);
  return fd;
}

// The private folder: created 0700 when missing; used only when it is a real folder of this user.
bool ensure_private_dir(const char* path) {
  // An existing entry is fine at this point, because lstat below judges what it is; a link to a
  // folder does not pass.
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // A folder of this user that is open to group or others is tightened rather than refused.
  if ((st.st_mode & 0077) != 0 && chmod(path, 0700) != 0) return false;
  return true;
}

// Tries the shared temp folder first and falls back to the private one when the file there cannot
// be opened or fails the checks, for instance because another user owns that name. When both fail
// the answer is -1, and the writers then return without a word.
int open_diag_file(std::string_view name, int flags) {
  Buf shared;
  temp_dir_into(shared);
  shared.add("/");
  shared.add(name);
  int fd = open_checked(shared.c_str(), flags);
  if (fd >= 0) return fd;
  Buf dir;
  private_dir_into(dir);
  if (!ensure_private_dir(dir.c_str())) return -1;
  dir.add("/");
  dir.add(name);
  return open_checked(dir.c_str(), flags);
}

void write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an error
    // other than an interruption drops the rest.
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

void append_line(std::string_view name, const char* data, std::size_t len) {
  // With O_APPEND each write lands at the current end, so processes sharing the log do not
  // overwrite one another's lines.
  int fd = open_diag_file(name, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return;
  write_all(fd, data, len);
  close(fd);
}

void replace_file(std::string_view name, const char* data, std::size_t len) {
  // Truncate only after the checks, so a planted file of someone else is never emptied.
  int fd = open_diag_file(name, O_WRONLY | O_CREAT);
  if (fd < 0) return;
  if (ftruncate(fd, 0) == 0) write_all(fd, data, len);
  close(fd);
}

// Control characters would let one message forge further lines.
void add_escaped(std::string& out, std::string_view s) {
  // Taken as unsigned, UTF-8 bytes from 0x80 up pass unchanged. Backslashes are not escaped, so a
  // second pass over escaped text changes nothing.
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char tmp[12];
          std::snprintf(tmp, sizeof tmp, "\\u{%x}", c);
          out += tmp;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// The variant for the signal path: a plain "?" stands for each control character, since snprintf
// is not on the list of async-signal-safe functions.
void add_escaped(Buf& b, std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      b.add("?");
    } else {
      b.add(&c, 1);
    }
  }
}

// The process's own name as the kernel keeps it: threads inherit it, so a thread showing it was
// never named by its creator.
char g_process_comm[17] = {};

// On Linux the main thread's id equals the process id.
bool is_main_thread() { return syscall(SYS_gettid) == getpid(); }

void thread_name_into(Buf& b) {
  if (is_main_thread()) {
    b.add("main");
    return;
  }
  char name[17] = {};
  // Until install_panic_hook has filled g_process_comm the comparison is skipped, and an inherited
  // name is reported as it is.
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0' ||
      (g_process_comm[0] != '\0' && std::strcmp(name, g_process_comm) == 0)) {
    b.add("<unnamed>");
    return;
  }
  b.add(name);
}

// Signal-safe crash record: payload and location are fixed texts here.
void log_panic_raw(const char* location, const char* payload) {
  // The thread name is the one part that can hold arbitrary bytes, so only it is escaped. The
  // message is built once and used for both files; the trace line adds the pid and the word
  // "panic".
  Buf msg;
  msg.add("thread=");
  Buf thread;
  thread_name_into(thread);
  add_escaped(msg, std::string_view(thread.data, thread.len));
  msg.add(" at ");
  msg.add(location);
  msg.add(" :: ");
  msg.add(payload);

  // Read once, so both records carry the same second.
  unsigned long long now = unix_seconds();
  Buf trace;
  trace.add("[");
  trace.add_uint(now);
  trace.add("] pid=");
  trace.add_uint(static_cast<unsigned long long>(getpid()));
  trace.add(" panic :: ");
  trace.add(msg.data, msg.len);
  trace.add("\n");
  append_line(kTraceLogName, trace.data, trace.len);

  Buf crash;
  crash.add("[");
  crash.add_uint(now);
  crash.add("] ");
  crash.add(msg.data, msg.len);
  crash.add("\n");
  replace_file(kCrashLogName, crash.data, crash.len);
}

std::atomic<bool> g_installed{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signal_payload(int sig) {
  switch (sig) {
    case SIGSEGV: return "fatal signal SIGSEGV (invalid memory access)";
    case SIGBUS: return "fatal signal SIGBUS (bus error)";
    case SIGFPE: return "fatal signal SIGFPE (arithmetic error)";
    case SIGILL: return "fatal signal SIGILL (illegal instruction)";
    case SIGABRT: return "fatal signal SIGABRT (aborted)";
    default: return "fatal signal";
  }
}

// After a hook has recorded the crash, abort() must not record it a second time.
void restore_default_abort() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  int saved = errno;
  log_panic_raw("<unknown>", signal_payload(sig));
  // End the way the signal would have: default action, raised again.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  errno = saved;
  // The signal is blocked while its own handler runs, so this one stays pending and takes the
  // default action when the handler returns.
  raise(sig);
}

void on_terminate() {
  auto d = describe_exception(std::current_exception());
  log_panic(d.location, d.payload);
  // Must come before abort(): otherwise on_fatal_signal would replace the crash file just written
  // with the poorer SIGABRT text.
  restore_default_abort();
  std::abort();
}

}  // namespace

std::filesystem::path temp_dir() {
  Buf b;
  temp_dir_into(b);
  return std::filesystem::path(std::string(b.data, b.len));
}

std::filesystem::path crash_log_path() { return temp_dir() / kCrashLogName; }

// Logging must not disturb the caller, so a failed allocation costs the line and nothing else.
void append_trace_log(std::string_view tag, std::string_view message) noexcept {
  try {
    std::string line;
    line.reserve(tag.size() + message.size() + 48);
    line += '[';
    line += std::to_string(unix_seconds());
    line += "] pid=";
    line += std::to_string(getpid());
    line += ' ';
    add_escaped(line, tag);
    line += " :: ";
    add_escaped(line, message);
    line += '\n';
    append_line(kTraceLogName, line.data(), line.size());
  } catch (...) {
  }
}

Status check_trace_sizes(std::string_view event, std::string_view detail) {
  const auto too_long = [](std::string_view what, std::size_t n, std::size_t limit) {
    return fail(std::string(what) + " is too long: " + std::to_string(n) + " bytes (limit " + std::to_string(limit) +
                " bytes)");
  };
  // Sizes are in bytes and the limits are inclusive: a text of exactly the limit passes. The event
  // name is checked first, so it is the one reported when both are too long.
  if (event.size() > kMaxTraceEventBytes) return too_long("Trace event name", event.size(), kMaxTraceEventBytes);
  if (detail.size() > kMaxTraceDetailBytes) return too_long("Trace detail", detail.size(), kMaxTraceDetailBytes);
  return ok();
}

// Joins the parts without escaping them; log_panic escapes the result. log_panic_raw writes the
// same layout by hand, so the two have to be changed together.
std::string panic_message(std::string_view thread, std::string_view location, std::string_view payload) {
  std::string out = "thread=";
  out += thread;
  out += " at ";
  out += location;
  out += " :: ";
  out += payload;
  return out;
}

std::string format_location(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
}

std::string current_thread_name() {
  Buf b;
  thread_name_into(b);
  return std::string(b.data, b.len);
}

void log_panic(std::string_view location, std::string_view payload) noexcept {
  try {
    std::string msg;
    // Escaped here because replace_file writes its bytes as given; the further escaping in
    // append_trace_log finds nothing left to change.
    add_escaped(msg, panic_message(current_thread_name(), location, payload));
    append_trace_log("panic", msg);
    std::string crash = "[" + std::to_string(unix_seconds()) + "] " + msg + "\n";
    replace_file(kCrashLogName, crash.data(), crash.size());
  } catch (...) {
    // Reached when building a string failed, for instance for lack of memory; the fixed buffers of
    // this route need no allocation.
    log_panic_raw("<unknown>", "<panic while recording a panic>");
  }
}

PanicDescription describe_exception(std::exception_ptr e) {
  // These texts remain for exceptions of other types. Only a Panic carries its place, so every
  // other kind keeps "<unknown>" as location.
  PanicDescription d{"<unknown>", "<non-string panic payload>"};
  if (!e) {
    d.payload = "terminate called without an active exception";
    return d;
  }
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    d.location = format_location(p.where());
    d.payload = p.what();
  } catch (const std::exception& ex) {
    d.payload = ex.what();
  } catch (const std::string& s) {
    d.payload = s;
  } catch (const char* s) {
    d.payload = s ? s : "<non-string panic payload>";
  } catch (...) {
  }
  return d;
}

// With one of the descriptors 0 to 2 closed, the next file opened would take its number and
// receive whatever is written to that stream. Going upwards fills the gaps in order: with 0 and 2
// closed, the first open answers 0 and the second 2.
void keep_standard_streams_open() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() answers the lowest free number, which is this one while the lower ones are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void install_panic_hook() {
  // Only the first call that gets a name stores it. The array starts zeroed and one byte less than
  // its size is copied, so it stays terminated.
  if (g_process_comm[0] == '\0') {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    std::strncpy(g_process_comm, name.c_str(), sizeof g_process_comm - 1);
  }
  std::set_terminate(on_terminate);

  // A stack overflow leaves no stack for the handler; give the main thread a spare one.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  // The alternate stack belongs to the calling thread alone, so this has to run on the main
  // thread. The buffer is static because it must outlive the call.
  sigaltstack(&ss, nullptr);

  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK puts the handler on the spare stack. SA_RESETHAND restores the default action on
    // entry, so a fault of the same kind inside the handler ends the process instead of looping.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  // Set last: from here on a failed assertion is recorded instead of printed.
  g_installed.store(true);
}

// Joins the records of the shared and the private folder, in that order, and trims white space at
// both ends. A place with no acceptable file adds nothing, and blank text counts as no note.
std::optional<std::string> read_crash_note() {
  auto read_one = [](const std::string& path) -> std::optional<std::string> {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    if (!acceptable(fd)) {
      close(fd);
      return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
  };
  std::string note;
  for (const auto& path : {crash_log_path().string(),
                           (temp_dir() / ("kalvoro-" + std::to_string(geteuid())) / kCrashLogName).string()}) {
    if (auto t = read_one(path)) note += *t;
  }
  auto first = note.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  auto last = note.find_last_not_of(" \t\r\n");
  // For "\n[5] x\n" first is 1 and last is 5, which gives the five characters "[5] x".
  return note.substr(first, last - first + 1);
}

void remove_crash_log() noexcept {
  std::error_code ec;
  auto shared = crash_log_path();
  // Only our own file: unlinking in a sticky /tmp fails for others' files anyway, but a check is cheap.
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is not a regular file and stays.
  if (lstat(shared.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    std::filesystem::remove(shared, ec);
  }
  // A missing file is no error here, and the overload taking ec reports file-system errors without
  // throwing.
  std::filesystem::remove(temp_dir() / ("kalvoro-" + std::to_string(geteuid())) / kCrashLogName, ec);
}

}  // namespace kalvoro::main

// Assertion failures: glibc's assert() calls this; defining it here lets the failure be recorded
// with its place before the process aborts as it always would.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                          const char* function) noexcept {
  using namespace kalvoro::main;
  // Before the hooks are installed the message goes to standard error and SIGABRT has no handler
  // of ours to reset.
  if (!g_installed.load()) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function ? function : "?", assertion);
  } else {
    try {
      // Same form as format_location; an assertion knows no column, so 0 stands there, as in
      // "a.cpp:12:0".
      std::string location = std::string(file) + ":" + std::to_string(line) + ":0";
      log_panic(location, std::string("assertion failed: ") + assertion);
    } catch (...) {
    }
    restore_default_abort();
  }
  std::abort();
}
