// The smallest program that shows why the service does not use Asio's io_uring backend with Boost
// 1.81: each connection reads a request, then races a trivial handler against a
// read-readiness wait on its own socket, as the service does to notice a caller that hangs up, and
// answers. The handler wins at once, so the wait is cancelled every time. With epoll it serves
// any number of connections; with io_uring it serves one, but two or more on one io_context
// corrupt the heap within seconds (SIGSEGV or a malloc abort). With -DNO_WAIT (the wait left out)
// io_uring serves them all. Built and driven by hand (see bench/README.md, "io_uring"):
//   g++ -std=c++23 -O2 -DBOOST_ASIO_HAS_IO_URING -DBOOST_ASIO_DISABLE_EPOLL \
//       bench/uring_wait_cancel.cpp -o /tmp/uring_wait_cancel -luring -pthread
//   /tmp/uring_wait_cancel 31000 & wrk -t1 -c16 -d3s http://127.0.0.1:31000/
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> Handler() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> HangUp(tcp::socket& socket) {
#ifndef NO_WAIT
  auto [ec] =
      co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
#endif
  asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Serve(tcp::socket socket) {
  static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::string buffer;
  for (;;) {
    buffer.resize(4096);
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await (Handler() || HangUp(socket));
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(reply),
                                                     asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  asio::io_context io(1);
  tcp::acceptor acceptor(
      io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  asio::co_spawn(io, Accept(acceptor), asio::detached);
  io.run();
}
