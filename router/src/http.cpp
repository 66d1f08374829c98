/*
 * Compares header names, builds simple responses and resolves a method and path to a handler by
 * scanning the routes in the order they were added. Lookups return pointers and views into the
 * table or the headers rather than copies.
 */
#include "router/src/http.hpp"

#include <algorithm>

namespace vantu_router::http {

// Folds only ASCII A-Z, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  // The view points into `headers` and is valid only while that entry is unchanged.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Routes& Routes::add(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
  return *this;
}

Routes::Match Routes::find(std::string_view method, std::string_view path) const {
  Match m;
  bool path_known = false;
  const Handler* get = nullptr;
  std::vector<std::string_view> methods;
  for (const Route& r : routes_) {
    if (r.path != path) continue;
    path_known = true;
    if (r.method == method) {
      // Points into routes_, so a later add() may move the route and leave this dangling.
      m.handler = &r.handler;
      return m;
    }
    if (r.method == "GET") get = &r.handler;
    methods.push_back(r.method);
  }
  if (!path_known) {
    m.status = 404;
    return m;
  }
  // Reached only when the path has no HEAD route of its own, since an exact match returns above.
  if (method == "HEAD" && get) {
    m.handler = get;
    m.head = true;
    return m;
  }
  m.status = 405;
  std::vector<std::string_view> allow;
  // Drops duplicates and lists HEAD after GET: routes for GET and POST give "GET,HEAD,POST".
  for (auto x : methods) {
    if (std::find(allow.begin(), allow.end(), x) == allow.end()) allow.push_back(x);
    if (x == "GET" && std::find(allow.begin(), allow.end(), "HEAD") == allow.end()) allow.push_back("HEAD");
  }
  for (std::size_t i = 0; i < allow.size(); ++i) {
    if (i) m.allow += ",";
    m.allow += allow[i];
  }
  return m;
}

}  // namespace vantu_router::http
