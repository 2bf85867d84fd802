// kalvoro-cloud-standin: the stand-in cloud on loopback.
//
//   kalvoro-cloud-standin --cert server.pem --key server.key [--port 0] [--bind 127.0.0.1]
//                         [--demo-account email:password] [--access-ttl-ms 900000]
//
// Prints "listening on https://<bind>:<port>" once it accepts connections, then serves until it is
// terminated. One request per connection; every connection is its own coroutine on one thread.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <csignal>
#include <cstdio>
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

// Turns the command line into a TLS context, a Cloud and a listening socket, then drives one
// io_context from main. The accept loop gives each connection its own detached coroutine, which
// reads one request, copies it into a standin::Request, gets a Reply from the Cloud and writes it
// back with the delays it asks for. The Cloud is shared by reference and has no lock around it
// here: one thread runs the io_context, and handle() is a plain call that no other coroutine can
// interrupt.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The wait's error lands in ec and is dropped, so a cancelled timer ends the pause early instead
// of throwing. The thread stays free for other connections meanwhile.
awaitable<void> pause(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Takes the stream by value so that the coroutine frame owns the socket: each co_return closes it.
// The Cloud is a reference and has to outlive the coroutine's use of it.
awaitable<void> serve(beast::ssl_stream<beast::tcp_stream> stream, standin::Cloud& cloud) {
  beast::error_code ec;
  // One deadline for handshake and request read together, so a silent client cannot hold the
  // connection open.
  stream.next_layer().expires_after(std::chrono::seconds(30));
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  stream.next_layer().expires_never();

  standin::Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  // Without a '?' find gives npos and substr keeps the whole target; "/a/b?page=2" becomes "/a/b".
  r.path = r.target.substr(0, r.target.find('?'));
  // HTTP field names ignore case, so they are stored in lower case; a repeated field keeps its
  // last value.
  for (const auto& field : req) r.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  r.body = req.body();

  standin::Reply reply = cloud.handle(r);
  if (reply.hang) {
    // Never answer: the caller's own time limit has to end the call.
    co_await pause(10 * 60 * 1000);
    co_return;
  }
  if (reply.delay_ms > 0) co_await pause(reply.delay_ms);

  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  res.set(http::field::server, "kalvoro-cloud-standin");
  res.set(http::field::content_type, reply.content_type);
  // Runs after the defaults, and set() replaces, so a reply's own header wins over the server name
  // or content type above.
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(false);
  res.body() = reply.body;
  // Derives Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();

  // This deadline spans the header, the pause and the body, so body_delay_ms uses up part of the
  // 30 seconds.
  stream.next_layer().expires_after(std::chrono::seconds(30));
  if (reply.body_delay_ms > 0) {
    // The serializer remembers what has been sent: the second write continues with the body
    // instead of repeating the header.
    http::response_serializer<http::string_body> sr{res};
    co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await pause(reply.body_delay_ms);
    co_await http::async_write(stream, sr, asio::redirect_error(use_awaitable, ec));
  } else {
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  }
  co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
}

awaitable<void> listen(tcp::acceptor& acceptor, asio::ssl::context& tls, standin::Cloud& cloud) {
  for (;;) {
    beast::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // An aborted accept ends the loop; other errors are skipped so that one failed connection
      // does not stop the server.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(stream), cloud), asio::detached);
  }
}

int usage() {
  std::cerr << "usage: kalvoro-cloud-standin --cert FILE --key FILE [--port N] [--bind ADDR]"
               " [--demo-account EMAIL:PASSWORD] [--access-ttl-ms N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, bind = "127.0.0.1", demo;
  unsigned short port = 0;
  long ttl_ms = 15 * 60 * 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value so that the loop does not read it as an option; at the end of the
    // list it returns an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--cert") cert = next();
    else if (a == "--key") key = next();
    else if (a == "--bind") bind = next();
    else if (a == "--port") port = static_cast<unsigned short>(std::stoi(next()));
    else if (a == "--demo-account") demo = next();
    else if (a == "--access-ttl-ms") ttl_ms = std::stol(next());
    else return usage();
  }
  if (cert.empty() || key.empty()) return usage();

  try {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls.use_certificate_chain_file(cert);
    tls.use_private_key_file(key, asio::ssl::context::pem);

    standin::Cloud cloud{std::chrono::milliseconds(ttl_ms)};
    // The seed has to exist before the first request that signs or asks for the public key.
    standin::make_identity_seed(cloud);
    // Splits at the first colon, so the password may hold more: "e:p:q" gives email "e" and
    // password "p:q". Without a colon no account is made.
    if (auto colon = demo.find(':'); colon != std::string::npos) {
      standin::User u;
      u.email = demo.substr(0, colon);
      u.password = demo.substr(colon + 1);
      u.first_name = "Demo";
      u.last_name = "Member";
      cloud.add_user(std::move(u));
    }

    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(bind), port));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    asio::co_spawn(io, listen(acceptor, tls, cloud), asio::detached);

    // Port 0 lets the system choose, so the real port is read back from the bound socket; endl
    // flushes it at once to a waiting parent process.
    std::cout << fmt::format("listening on https://{}:{}", bind, acceptor.local_endpoint().port()) << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "kalvoro-cloud-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
