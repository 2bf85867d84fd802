// kalvoro-calendar-standin: stand-ins for the two calendar providers on loopback.
//
//   kalvoro-calendar-standin --cert server.pem --key server.key [--port 0]
//
// Prints "listening on https://127.0.0.1:<port>" once it accepts connections, then serves until it
// is terminated: Google under /google, Microsoft under /microsoft, the test's controls under
// /__control/. One request per connection; every connection is its own coroutine on one thread.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "standin.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Suspends only the calling coroutine, so other connections go on being served meanwhile. A timer
// error lands in `ec` and is dropped, so the wait does not throw.
awaitable<void> pause(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

// The stream is taken by value so that the coroutine owns the connection and closes it on any
// return; `standin` is shared by reference between connections and has to outlive them.
awaitable<void> serve(beast::ssl_stream<beast::tcp_stream> stream, calstandin::Standin& standin) {
  beast::error_code ec;
  // One 30 second deadline covers both the handshake and the reading of the request. It is lifted
  // afterwards, since a reply may be held back for much longer.
  stream.next_layer().expires_after(std::chrono::seconds(30));
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  stream.next_layer().expires_never();

  calstandin::Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  // Without a '?' find gives npos and the whole target is kept; "/google/x?a=1" gives "/google/x",
  // while `target` keeps its query.
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& field : req) r.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
  r.body = req.body();

  calstandin::Reply reply = standin.handle(r);
  if (reply.hold) {
    // A held request is listed under its own id and polled every 20 ms until another request's
    // handling marks it released. It is looked up afresh each round because the list can change
    // while this coroutine is suspended.
    const std::uint64_t id = ++standin.held_counter;
    standin.held.push_back({id, r.method, r.path, false});
    for (;;) {
      co_await pause(20);
      auto it = std::find_if(standin.held.begin(), standin.held.end(), [&](const auto& h) { return h.id == id; });
      if (it->released) break;
    }
    // Built only after the release, this replaces the first reply, and its own hang, drop and
    // delay settings apply below.
    reply = standin.answer(r);
  }
  if (reply.hang) {
    co_await pause(10 * 60 * 1000);
    co_return;
  }
  // Closes the TCP socket beneath TLS, so the client gets neither an HTTP response nor a TLS
  // closing message.
  if (reply.drop) {
    stream.next_layer().socket().close(ec);
    co_return;
  }
  if (reply.delay_ms > 0) co_await pause(reply.delay_ms);

  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  res.set(http::field::server, "kalvoro-calendar-standin");
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  // `set` replaces a field of the same name, so a reply can override the server and content type
  // given above.
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(false);
  res.body() = reply.body;
  // Derives Content-Length from the body, so it must follow the body's assignment.
  res.prepare_payload();
  stream.next_layer().expires_after(std::chrono::seconds(30));
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
}

awaitable<void> listen(tcp::acceptor& acceptor, asio::ssl::context& tls, calstandin::Standin& standin) {
  for (;;) {
    beast::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    // An aborted accept ends the loop; after any other error the next connection is still awaited.
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(stream), standin), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances `i` past the value so that the loop doesn't read it as an option.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--cert") cert = next();
    else if (a == "--key") key = next();
    else if (a == "--port") port = static_cast<unsigned short>(std::stoi(next()));
    else {
      std::cerr << "usage: kalvoro-calendar-standin --cert FILE --key FILE [--port N]\n";
      return 2;
    }
  }
  if (cert.empty() || key.empty()) {
    std::cerr << "usage: kalvoro-calendar-standin --cert FILE --key FILE [--port N]\n";
    return 2;
  }
  try {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls.use_certificate_chain_file(cert);
    tls.use_private_key_file(key, asio::ssl::context::pem);
    calstandin::Standin standin;
    // Binds and listens at once, so a taken port throws here. Port 0 lets the system choose, which
    // is why the line printed below asks the acceptor for the real number.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    asio::co_spawn(io, listen(acceptor, tls, standin), asio::detached);
    // std::endl flushes, so a parent process reading a pipe sees the line immediately; connections
    // made before `run` starts wait in the listen queue.
    std::cout << fmt::format("listening on https://127.0.0.1:{}", acceptor.local_endpoint().port()) << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "kalvoro-calendar-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
