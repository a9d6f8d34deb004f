// The request router: path cleaning (301), templates with {var} segments matched on the
// percent-encoded path, exact methods (404/405), and middlewares around matched routes only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/types.h"

namespace platform::http {

// The canonical form of a request path: rooted, no repeated slashes, no "." or ".." elements;
// a trailing slash is kept.
std::string CleanPath(std::string_view path);

class Router {
 public:
  // Middlewares wrap the handler of a matched route; the first added is the outermost. They
  // are all added before the first route, whose chain is then built once (std::logic_error
  // otherwise).
  void Use(Middleware middleware);

  // `pathTemplate` holds literal text and variables such as "{traceId}", each matching one or
  // more characters other than "/"; a variable written "{tag...}" (named "tag", and so in the
  // route's template) may also span "/", for a name that holds one. Routes are tried in the order
  // they were added.
  void Handle(std::string method, std::string pathTemplate, Handler handler);

  // The routes added so far, as method and template, in the order they are tried.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  // Sets the request's routeTemplate and pathVars for a matched route before calling it.
  boost::asio::awaitable<void> Serve(Request& request, Response& response) const;

 private:
  struct Token {
    bool variable;
    std::string text;    // literal text, or the variable's name
    bool spans = false;  // a variable that may hold "/"
  };
  struct Route {
    std::string method;
    std::string pathTemplate;
    std::vector<Token> tokens;
    Handler chain;  // the route's handler inside every middleware
  };

  static std::vector<Token> Compile(std::string_view pathTemplate);
  // Views into the path while matching: a variable's text is copied only once its route matches,
  // so a long segment costs one pass per route, not a copy per length tried.
  using VarViews = std::vector<std::pair<std::string_view, std::string_view>>;
  static bool Match(const std::vector<Token>& tokens, size_t token, std::string_view path,
                    VarViews& vars);

  std::vector<Route> routes_;
  std::vector<Middleware> middlewares_;
};

}  // namespace platform::http
