/*
 * Looks up header fields, query parameters and path parameters of a request by name, and gives the
 * character test and reason phrases that HTTP text needs. Header lookups scan a list in insertion
 * order and compare names without case; query and path names must match exactly. The query lookups
 * share one list, decoded from raw_query on first use and kept on the request, so raw_query must
 * be final before the first of them runs.
 */
#include "platform/http/http.hpp"

#include <algorithm>
#include <cctype>

#include "platform/percent.hpp"

namespace platform::http {

bool IsTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The length check comes first, so the loop can index b with a's positions; two empty names are
// equal.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter for bytes above 127: where char is signed they would be negative, which
    // std::tolower does not accept.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (IEquals(k, name)) return v;
  // An absent field and one with an empty value both give an empty string; Has tells them apart.
  return {};
}
bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return IEquals(f.first, name); });
}
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (IEquals(k, name)) out.push_back(v);
  return out;
}
void Headers::Set(std::string_view name, std::string_view value) {
  // Removes every field of that name, whatever its case, so exactly one remains; it goes to the
  // end and does not keep the old position.
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return IEquals(f.first, name); });
}

const std::vector<std::pair<std::string, std::string>>& Request::QueryPairs() const {
  if (!query_cache_) {
    auto pairs = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    // Parse as Go does: pieces split at '&', each key=value percent-decoded,
    // '+' as a blank; a piece that does not decode is skipped.
    std::string_view q = raw_query;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      // The check for ';' runs before decoding, so a raw ';' drops the piece while "%3B" passes
      // and becomes part of the value.
      if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
      size_t eq = piece.find('=');
      // Only the first '=' splits: "a=1&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
      std::string_view k = piece.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      auto dk = PercentDecode(k, /*plus_is_space=*/true);
      auto dv = PercentDecode(v, /*plus_is_space=*/true);
      if (!dk || !dv) continue;
      pairs->emplace_back(std::move(*dk), std::move(*dv));
    }
    // Stored only once complete, even when no pair was found, so an empty query is not parsed
    // again.
    query_cache_ = std::move(pairs);
  }
  return *query_cache_;
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : QueryPairs())
    if (k == name) return v;
  return {};
}
bool Request::HasQuery(std::string_view name) const {
  for (const auto& [k, v] : QueryPairs())
    if (k == name) return true;
  return false;
}
std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : QueryPairs())
    if (k == name) out.push_back(v);
  return out;
}
std::string Request::Param(std::string_view name) const {
  // The map's transparent comparator lets find take the view without building a string.
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // An unlisted status gives an empty view, which the caller must allow for.
      return "";
  }
}

}  // namespace platform::http
