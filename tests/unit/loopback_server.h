// Test support for the outbound HTTP client: a tiny HTTP/1.1 server on 127.0.0.1 (ephemeral port,
// keep-alive) that records every request and answers each with what the test's function returns,
// including replies a real client must survive (no reason phrase, a dropped connection, a body
// cut short, a slow answer). It runs on its own thread, so the client under test shares nothing
// with it but the socket.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at{};  // when its head had arrived

  // First value of a header, names compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

struct CannedReply {
  enum class Action {
    Reply,
    Drop,           // close the connection without answering
    Cut,            // announce a Content-Length larger than the body sent, then close
    ReplyAndClose,  // answer, then close the connection without having said so
  };
  std::string statusLine = "HTTP/1.1 200 OK";
  std::vector<std::pair<std::string, std::string>> headers{};  // beside the type and length
  std::string body{};
  size_t repeat = 1;  // the body is sent this many times (big replies without a big string here)
  // Chunked: the head says "Transfer-Encoding: chunked" instead of a length, and `start`, then
  // the body `repeat` times, go as they are: the test writes the chunk framing itself.
  bool chunked = false;
  std::string start{};
  std::chrono::milliseconds delay{0};
  Action action = Action::Reply;
};

class LoopbackServer {
 public:
  using Responder = std::function<CannedReply(const SeenRequest&)>;

  explicit LoopbackServer(Responder respond);
  ~LoopbackServer();

  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<SeenRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  Responder respond_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 on which nothing listens.
unsigned short ClosedPort();

// The io_context the client under test runs on, run by `threads` threads until destruction.
class IoThreads {
 public:
  explicit IoThreads(int threads);
  ~IoThreads();
  boost::asio::io_context& io() { return io_; }

  // Runs `task` on the io_context and waits for its result.
  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace testsupport
