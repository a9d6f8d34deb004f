#include "loopback_server.h"

#include <strings.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

LoopbackServer::LoopbackServer(Responder respond)
    : respond_(std::move(respond)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  io_.stop();
  thread_.join();
}

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::vector<SeenRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

asio::awaitable<void> LoopbackServer::acceptLoop() {
  for (;;) {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    ++connections_;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

SeenRequest ParseHead(std::string_view head) {
  SeenRequest r;
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(Trim(line.substr(colon + 1))));
  }
  return r;
}

}  // namespace

asio::awaitable<void> LoopbackServer::serve(tcp::socket socket) {
  std::string buffer;
  try {
    for (;;) {
      size_t headEnd = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                       "\r\n\r\n", asio::use_awaitable);
      SeenRequest request = ParseHead(std::string_view(buffer).substr(0, headEnd - 2));
      request.at = std::chrono::steady_clock::now();
      buffer.erase(0, headEnd);
      size_t length = 0;
      std::string lengthText = request.header("Content-Length");
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
      if (buffer.size() < length) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(length - buffer.size()),
                                  asio::use_awaitable);
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }

      CannedReply reply = respond_(request);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io_, reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (reply.action == CannedReply::Action::Drop) co_return;

      size_t announced = reply.body.size() * reply.repeat;
      if (reply.action == CannedReply::Action::Cut) announced += 100;
      std::string head = reply.statusLine + "\r\nContent-Type: application/json\r\n" +
                         (reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                        : "Content-Length: " + std::to_string(announced) + "\r\n");
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      head += "\r\n";
      head += reply.start;
      co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
      for (size_t i = 0; i < reply.repeat; ++i) {
        co_await asio::async_write(socket, asio::buffer(reply.body), asio::use_awaitable);
      }
      if (reply.action == CannedReply::Action::Cut ||
          reply.action == CannedReply::Action::ReplyAndClose) {
        co_return;
      }
    }
  } catch (const boost::system::system_error&) {
    // The peer closed the connection: this connection is done.
  }
}

unsigned short ClosedPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();  // closed again when `probe` goes
}

IoThreads::IoThreads(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  // Everything the client left pending must end on its own once it is gone; a hang here is a
  // client that leaks work.
  work_.reset();
  for (auto& t : threads_) t.join();
}

}  // namespace testsupport
