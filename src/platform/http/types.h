// The request and reply as every layer, middleware and handler sees them: plain buffered
// values, free of the HTTP library's types, so that only the server files include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

// Header list with case-insensitive names, kept in insertion order.
class Headers {
 public:
  // First value of `name`, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` by one.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<Header>& all() const { return items_; }

 private:
  std::vector<Header> items_;
};

// Decoded query parameters: every value of every name, in order of appearance.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;    // the request-target as received: percent-encoded path, "?", query
  std::string path;      // percent-encoded path part of `target`
  std::string rawQuery;  // the part after the first "?", without it
  Headers headers;
  std::string body;

  // Filled by the router for a matched route.
  std::string routeTemplate;
  std::vector<std::pair<std::string, std::string>> pathVars;

  // Value of a path variable as it stood in the percent-encoded path, or empty.
  std::string_view pathVar(std::string_view name) const;
  // First decoded value of a query parameter; absent reads as empty.
  const std::string& query(std::string_view name) const;
  // Every decoded value of a query parameter, in order of appearance (a repeated parameter).
  std::vector<std::string> queryAll(std::string_view name) const;

 private:
  mutable std::optional<QueryValues> queryValues_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The lifetime rule of every handler and middleware, which are coroutines: the connection that
// read the request owns the Request and the Response and awaits the handler to its end, so both
// stay valid across each co_await of the handler, and not a moment after it returns. A handler
// therefore takes by value (or copies before its first co_await) anything that must outlive it,
// never spawns detached work holding a reference to either, and a coroutine it awaits takes its
// arguments by value: a reference parameter to a temporary would dangle after the first
// suspension. Whatever a Handler object captures (a client, a pool) lives as long as the router.
using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

}  // namespace platform::http
