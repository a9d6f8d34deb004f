/*
 * Wraps a handler with the cross-origin reply headers. Preflights are answered here and never
 * reach the wrapped handler; other requests get their headers first and are then passed on. A
 * refusal shows only as missing allow headers, not as an error status, so enforcing it is left to
 * the browser.
 */
#include "platform/http/cors.h"

#include <algorithm>
#include <array>

namespace platform::http {
namespace {

constexpr std::array<std::string_view, 3> kAllowedMethods = {"GET", "POST", "HEAD"};
constexpr std::array<std::string_view, 4> kAllowedHeaders = {"Origin", "Accept", "Content-Type",
                                                             "X-Requested-With"};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool IsMethodAllowed(std::string_view method) {
  std::string upper = Upper(method);
  // A preflight's own method is always acceptable.
  return upper == "OPTIONS" || std::ranges::find(kAllowedMethods, upper) != kAllowedMethods.end();
}

// Compares exactly, so names must already have the capitalisation ParseHeaderList gives them. An
// empty list is allowed.
bool AreHeadersAllowed(const std::vector<std::string>& names) {
  return std::ranges::all_of(names, [](const std::string& name) {
    return std::ranges::find(kAllowedHeaders, name) != kAllowedHeaders.end();
  });
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

// Letters are upper-cased at the start of a name and after '-' or '_', and lower-cased elsewhere:
// "x-requested-with,ACCEPT" gives "X-Requested-With" and "Accept".
std::vector<std::string> ParseHeaderList(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  bool upper = true;
  for (size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c >= 'a' && c <= 'z') {
      name.push_back(upper ? static_cast<char>(c - 32) : c);
    } else if (c >= 'A' && c <= 'Z') {
      name.push_back(upper ? c : static_cast<char>(c + 32));
    } else if (c == '-' || c == '_' || (c >= '0' && c <= '9')) {
      name.push_back(c);
    }
    // The end of the list also closes a name, after its last character has been stored. Adjacent
    // separators, as in ", ", add no empty name.
    if (c == ' ' || c == ',' || i + 1 == list.size()) {
      if (!name.empty()) names.push_back(std::move(name));
      name.clear();
      upper = true;
    } else {
      upper = c == '-' || c == '_';
    }
  }
  return names;
}

bool IsPreflight(const Request& request) {
  return request.method == "OPTIONS" &&
         !request.headers.get("Access-Control-Request-Method").empty();
}

void AddPreflightHeaders(const Request& request, Headers& reply) {
  // Caches must keep answers for different origins and requests apart.
  reply.add("Vary", "Origin");
  reply.add("Vary", "Access-Control-Request-Method");
  reply.add("Vary", "Access-Control-Request-Headers");
  if (request.headers.get("Origin").empty()) return;
  std::string_view method = request.headers.get("Access-Control-Request-Method");
  if (!IsMethodAllowed(method)) return;
  auto names = ParseHeaderList(request.headers.get("Access-Control-Request-Headers"));
  if (!AreHeadersAllowed(names)) return;
  reply.set("Access-Control-Allow-Origin", "*");
  reply.set("Access-Control-Allow-Methods", Upper(method));
  if (!names.empty()) reply.set("Access-Control-Allow-Headers", Join(names));
}

void AddActualRequestHeaders(const Request& request, Headers& reply) {
  // Needed even without an Origin: a cache could otherwise hand that reply, which lacks the allow
  // header, to a cross-origin request.
  reply.add("Vary", "Origin");
  if (request.headers.get("Origin").empty()) return;
  // A method outside the list, such as PUT, gets no allow header here, yet Cors still runs the
  // wrapped handler.
  if (!IsMethodAllowed(request.method)) return;
  reply.set("Access-Control-Allow-Origin", "*");
}

Handler Cors(Handler next) {
  // The coroutine reads `next` from the closure, so the closure must outlive each call started on
  // it.
  return [next = std::move(next)](Request& request,
                                  Response& response) -> boost::asio::awaitable<void> {
    if (IsPreflight(request)) {
      AddPreflightHeaders(request, response.headers);
      response.status = 200;
      co_return;
    }
    AddActualRequestHeaders(request, response.headers);
    co_await next(request, response);
  };
}

}  // namespace platform::http
