#include "platform/http/router.h"

#include <stdexcept>

namespace platform::http {
namespace {

// 301 to the cleaned path with the query as sent, and nothing else: no body, no content type.
void Redirect(const Request& request, std::string_view cleanPath, Response& response) {
  std::string location;
  location.reserve(cleanPath.size() + request.rawQuery.size() + 1);
  for (char c : cleanPath) {
    // Browsers read "/\\host" as "//host", another site's address: a backslash stays a path byte.
    if (c == '\\') {
      location += "%5C";
    } else {
      location.push_back(c);
    }
  }
  if (request.target.find('?') != std::string::npos) location += "?" + request.rawQuery;
  response.status = 301;
  response.headers.set("Location", location);
}

void NotFound(Response& response) {
  response.status = 404;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

}  // namespace

std::string CleanPath(std::string_view path) {
  // Lexical processing only, element by element; `out` always starts with "/".
  std::string out = "/";
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      i += 2;
      // Drop the last element; ".." at the root stays at the root.
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      if (out.size() > 1) out.pop_back();
    } else {
      if (out.size() > 1) out.push_back('/');
      for (; i < n && path[i] != '/'; ++i) out.push_back(path[i]);
    }
  }
  if (!path.empty() && path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void Router::Use(Middleware middleware) {
  // Each route's chain is built once, when it is added: a later middleware would miss it.
  if (!routes_.empty()) throw std::logic_error("Router::Use after Router::Handle");
  middlewares_.push_back(std::move(middleware));
}

void Router::Handle(std::string method, std::string pathTemplate, Handler handler) {
  auto tokens = Compile(pathTemplate);
  // The route is named with its variables as "{name}", the marker of one that spans "/" left
  // out: logs, metrics and the API's description name it so.
  for (size_t at; (at = pathTemplate.find("...}")) != std::string::npos;) pathTemplate.erase(at, 3);
  Handler chain = std::move(handler);
  for (auto m = middlewares_.rbegin(); m != middlewares_.rend(); ++m)
    chain = (*m)(std::move(chain));
  routes_.push_back(
      Route{std::move(method), std::move(pathTemplate), std::move(tokens), std::move(chain)});
}

std::vector<Router::Token> Router::Compile(std::string_view pathTemplate) {
  std::vector<Token> tokens;
  while (!pathTemplate.empty()) {
    size_t open = pathTemplate.find('{');
    size_t close = open == std::string_view::npos ? open : pathTemplate.find('}', open);
    if (close == std::string_view::npos) {
      tokens.push_back(Token{false, std::string(pathTemplate)});
      break;
    }
    if (open > 0) tokens.push_back(Token{false, std::string(pathTemplate.substr(0, open))});
    std::string_view name = pathTemplate.substr(open + 1, close - open - 1);
    const bool spans = name.ends_with("...");
    if (spans) name.remove_suffix(3);
    tokens.push_back(Token{true, std::string(name), spans});
    pathTemplate.remove_prefix(close + 1);
  }
  return tokens;
}

bool Router::Match(const std::vector<Token>& tokens, size_t token, std::string_view path,
                   VarViews& vars) {
  if (token == tokens.size()) return path.empty();
  const Token& t = tokens[token];
  if (!t.variable) {
    return path.starts_with(t.text) && Match(tokens, token + 1, path.substr(t.text.size()), vars);
  }
  // A variable takes as many characters as it can and gives back until the rest matches.
  size_t longest = t.spans ? path.size() : std::min(path.find('/'), path.size());
  for (size_t len = longest; len >= 1; --len) {
    vars.emplace_back(t.text, path.substr(0, len));
    if (Match(tokens, token + 1, path.substr(len), vars)) return true;
    vars.pop_back();
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> names;
  for (const Route& route : routes_) names.emplace_back(route.method, route.pathTemplate);
  return names;
}

boost::asio::awaitable<void> Router::Serve(Request& request, Response& response) const {
  std::string clean = CleanPath(request.path);
  if (clean != request.path) {
    Redirect(request, clean, response);
    co_return;
  }
  bool pathMatched = false;
  VarViews vars;
  for (const Route& route : routes_) {
    vars.clear();
    if (!Match(route.tokens, 0, request.path, vars)) continue;
    if (route.method != request.method) {
      pathMatched = true;
      continue;
    }
    request.routeTemplate = route.pathTemplate;
    request.pathVars.clear();
    for (const auto& [name, value] : vars) request.pathVars.emplace_back(name, value);
    co_await route.chain(request, response);
    co_return;
  }
  if (pathMatched) {
    response.status = 405;
    co_return;
  }
  NotFound(response);
}

}  // namespace platform::http
