// A stand-in for the Druid broker in load runs: every request, whatever its method, path or
// body, is answered 200 with the same bytes, read once from a file at start-up. The status line,
// the headers and the body are laid out once, so answering is one write of ready bytes; with
// --delay-ms every reply is held back by that long first (a timer, so waiting holds no thread).
//
//   broker_standin --listen 127.0.0.1:PORT --reply FILE [--delay-ms N] [--threads N]
//                  [--record FILE]
//
// --record writes the first request's target and body to FILE (target on the first line), so a
// load run can send the broker exactly what the service sends it.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string replyFile;
  std::string recordFile;
  int delayMs = 0;
  int threads = 2;
};

struct Shared {
  std::string response;  // status line, headers and body, ready to write
  std::chrono::milliseconds delay{0};
  std::string recordFile;
  std::atomic<bool> recorded{false};
};

asio::awaitable<void> Serve(tcp::socket socket, Shared& shared) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(64 << 20);
    auto [ec, n] =
        co_await bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!shared.recordFile.empty() && !shared.recorded.exchange(true)) {
      std::ofstream out(shared.recordFile, std::ios::binary);
      out << parser.get().target() << '\n' << parser.get().body();
    }
    if (shared.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), shared.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(shared.response),
                                                     asio::as_tuple(asio::use_awaitable));
    if (wec || !parser.get().keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, Shared& shared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors, most likely: let connections close before accepting again.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), shared), asio::detached);
  }
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--listen") {
      size_t colon = value.rfind(':');
      if (colon == std::string::npos) return false;
      o.host = value.substr(0, colon);
      o.port = static_cast<unsigned short>(std::atoi(value.c_str() + colon + 1));
    } else if (name == "--reply") {
      o.replyFile = value;
    } else if (name == "--record") {
      o.recordFile = value;
    } else if (name == "--delay-ms") {
      o.delayMs = std::atoi(value.c_str());
    } else if (name == "--threads") {
      o.threads = std::max(1, std::atoi(value.c_str()));
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.port != 0 && !o.replyFile.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << "usage: broker_standin --listen HOST:PORT --reply FILE [--delay-ms N] "
                 "[--threads N] [--record FILE]\n";
    return 2;
  }
  std::ifstream in(options.replyFile, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << options.replyFile << "\n";
    return 2;
  }
  std::stringstream body;
  body << in.rdbuf();

  Shared shared;
  shared.delay = std::chrono::milliseconds(options.delayMs);
  shared.recordFile = options.recordFile;
  shared.response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.str().size()) + "\r\n\r\n" + body.str();

  asio::io_context io(options.threads);
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address(options.host), options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(io, Accept(acceptor, shared), asio::detached);

  std::vector<std::thread> threads;
  for (int i = 1; i < options.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}
