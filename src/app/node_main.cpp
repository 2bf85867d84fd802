// The headless host: the same start-up task, background loops and command gateway as the window,
// driven over standard input and output for tests and benchmarks.
//
//   in:  {"id": <any>, "cmd": "<command>", "args": {...}}            one request per line
//        the same with "bodyBase64" and "headers" for a command that takes raw bytes
//   out: {"id": <id>, "result": <value>} or {"id": <id>, "error": "<text>", "kind": "<kind>"}
//        one reply per line; the kind is the failure's kind by name (kind_name in core/result.hpp)
//        a command answering bytes gives {"bytesBase64": "<standard base64>"} as its value
//        {"event": "<name>", "payload": <value>}                      one line per event
//        {"ready": true}                                              once the start-up task has ended
//
// Data folder, temporary folder and keyring mode come from the environment, as for the window.
// Replies come in the order commands finish. A long list's line is written as its rows are read; a
// read failing partway ends that line unfinished (it parses as no JSON) and the error line follows.
// At the end of input the host answers what is still running, stops the loops and exits 0. Standard
// output carries only these lines: everything else the program prints goes to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.hpp"
#include "app/host.hpp"
#include "database/migrations/stop.hpp"
#include "app/trace_log.hpp"

namespace {

using namespace kalvoro;
using namespace kalvoro::main;

constexpr std::string_view kInvalidRequest = "invalid request: expected {\"id\", \"cmd\", \"args\"}";

std::mutex g_out_mutex;
int g_out_fd = -1;

// Writes the pieces, the caller holding g_out_mutex.
void write_unlocked(std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    for (std::size_t done = 0; done < piece.size();) {
      ssize_t n = ::write(g_out_fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
}

// Writes the pieces as one line, in one go with respect to other lines.
void write_pieces(std::initializer_list<std::string_view> pieces) {
  std::lock_guard lock(g_out_mutex);
  write_unlocked(pieces);
}

// A reply whose line is being written piece by piece: the output is held from its first piece on.
struct StreamedReply {
  std::unique_lock<std::mutex> line;
  std::size_t bytes = 0;
};

void write_line(std::string_view line) { write_pieces({line, "\n"}); }

// The reply's text is the command's JSON as the gateway wrote it; it goes out as it is, neither
// read into a tree again nor copied.
void write_reply(const std::string& id, const Result<std::string>& r) {
  if (r) {
    write_pieces({"{\"id\":", id, ",\"result\":", *r, "}\n"});
  } else {
    write_line("{\"id\":" + id + "," + failure_fields(r.error()) + "}");
  }
}

// Replies go to the original standard output only; the descriptor 1 itself now leads to standard
// error, so whatever else writes there (a library, a start-up note) cannot break a reply line.
void take_standard_output() {
  std::fflush(stdout);
  g_out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (g_out_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "kalvoro-node: cannot set up standard output: %s\n", std::strerror(errno));
    std::exit(1);
  }
}

}  // namespace

int main() {
  keep_standard_streams_open();
  install_panic_hook();
  take_standard_output();
  auto app = std::make_shared<AppHandle>();
  auto out = std::make_shared<CallbackEventSink>([](std::string_view name, const json::Json& payload) {
    write_line("{\"event\":" + json::dump(json::Json(std::string(name))) + ",\"payload\":" + json::dump(payload) + "}");
  });
  Host host = make_host(app, out, std::cerr);

  std::thread setup_thread([&] {
    host.setup->run(startup_task_for(host), SetupHost{}, background_work_for(host));
    write_line(R"({"ready":true})");
  });

  std::mutex pending_mutex;
  std::condition_variable pending_done;
  std::size_t pending = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = read_call_envelope(line);
    if (!call) {
      write_reply("null", fail(std::string(kInvalidRequest) + ": " + call.error(), ErrorKind::Invalid));
      continue;
    }
    std::string id = "null";
    if (const auto* member = call->member("id")) {
      auto parsed = json::parse(member->text);
      if (!parsed || parsed->has_duplicates()) {
        write_reply("null", fail(std::string(kInvalidRequest) + ": id: " + (parsed ? std::string("duplicate field") : std::string(parsed.error())), ErrorKind::Invalid));
        continue;
      }
      id = json::dump(parsed->value());
    }
    if (auto s = check_args_object(call->args); !s) {
      write_reply(id, fail(s.error()));
      continue;
    }
    auto body = read_call_body(*call);
    if (!body) {
      write_reply(id, fail(body.error()));
      continue;
    }
    {
      std::lock_guard lock(pending_mutex);
      ++pending;
    }
    // A long list goes out as its rows are read: the reply line is opened with the first piece and
    // held until the last, so no other line lands inside it.
    auto streamed = std::make_shared<StreamedReply>();
    auto pieces = [streamed, id](std::string_view piece) {
      if (!streamed->line.owns_lock()) {
        streamed->line = std::unique_lock(g_out_mutex);
        write_unlocked({"{\"id\":", id, ",\"result\":"});
      }
      write_unlocked({piece});
      streamed->bytes += piece.size();
    };
    auto finished = [&, id, streamed](Result<std::string> r) {
      std::size_t size = r ? r->size() : 0;
      if (streamed->line.owns_lock()) {
        size += streamed->bytes;
        if (r) {
          write_unlocked({*r, "}\n"});
        } else {
          // The line begun cannot become an answer: it is ended unfinished, so it reads as no
          // JSON at all, and the error follows as the reply.
          write_unlocked({"\n", "{\"id\":", id, ",", failure_fields(r.error()), "}\n"});
        }
        streamed->line.unlock();
      } else {
        write_reply(id, r);
      }
      r = fail(std::string());
      release_memory_after_reply(size);
      std::lock_guard lock(pending_mutex);
      if (--pending == 0) pending_done.notify_all();
    };
    std::string cmd = std::move(call->cmd);
    std::string args(call->args);
    if (*body) {
      // The line's text is no longer needed once the body is decoded from it.
      call = fail(std::string());
      std::string().swap(line);
      host.setup->sink().invoke_with_body(std::move(cmd), std::move(args), std::move(**body), std::move(finished));
    } else {
      host.setup->sink().invoke_streamed(std::move(cmd), std::move(args), std::move(pieces), std::move(finished));
    }
  }

  // Input ended with no call waiting for its answer: leaving must not wait for a database upgrade.
  // It stops between statements and the next start carries on. Calls still waiting (held until the
  // start-up ends) are answered as usual.
  {
    std::lock_guard lock(pending_mutex);
    if (pending == 0 && host.context) kalvoro::db::migrations::request_migration_stop(*host.context);
  }
  setup_thread.join();
  {
    std::unique_lock lock(pending_mutex);
    pending_done.wait(lock, [&] { return pending == 0; });
  }
  host.setup->stop();
  sweep_at_exit(host);
  host.runtime->shutdown();
  // A try-out's data goes with it: its keys were only in this process.
  if (host.context) kalvoro::remove_tryout_folder(host.context->paths);
  return 0;
}
