// The process's one outbound HTTP client: libcurl's multi interface driven from the server's
// event loop, so an exchange never holds a thread while it waits, and one pool of keep-alive
// connections shared by every caller (both Druid clients and the chat notice). A request is
// never sent twice: a GET always goes on a connection of its own, which it does not keep.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/result.h"

namespace platform::http {

struct ClientReply {
  int status = 0;
  std::string statusText;  // code and reason phrase, as in "500 Internal Server Error"
  std::string body;
};

class Client {
 public:
  explicit Client(boost::asio::io_context& io);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange; `timeout` covers connecting, sending, waiting and reading the whole body.
  // A transport failure (no connection, reset, time limit) is an error; any status is a reply.
  boost::asio::awaitable<Result<ClientReply>> Post(std::string url, std::string contentType,
                                                   std::string body,
                                                   std::chrono::nanoseconds timeout);
  boost::asio::awaitable<Result<ClientReply>> Get(std::string url,
                                                  std::chrono::nanoseconds timeout);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
