/*
 * Applies one cross-origin policy, built from the configuration when the middleware is created and
 * shared read-only by its requests. A preflight is checked for origin, method and headers and
 * answered on the spot; another request gets its headers added and goes on to the next handler. A
 * refusal is expressed by leaving the allow headers out, not by an error status. Configured values
 * are normalised once in the constructor and request values at each check, so the comparisons are
 * plain equality.
 */
#include "frame/middleware/cors.hpp"

#include <memory>
#include <string>
#include <vector>

namespace middleware {

namespace {

// The answer headers a browser client may read: the paging links and total,
// a download's file name and whether an export was cut short, and the
// request's identifier (to quote when reporting a fault).
constexpr const char* kExposedHeaders = "Link, X-Total-Count, Content-Disposition, X-Export-Truncated, X-Request-ID";

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The canonical form of a header name: upper case at the start and after each
// '-', lower case elsewhere ("x-request-id" -> "X-Request-Id").
std::string CanonicalHeaderKey(std::string_view s) {
  std::string out(s);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Splits a header list ("content-type, x-request-id") into canonical names.
// Blanks and commas separate names; characters other than letters, digits,
// '-', '_' and '.' are dropped.
std::vector<std::string> ParseHeaderList(std::string_view list) {
  std::vector<std::string> headers;
  std::string h;
  bool upper = true;
  for (size_t i = 0; i < list.size(); ++i) {
    char b = list[i];
    if (b >= 'a' && b <= 'z') {
      h.push_back(upper ? static_cast<char>(b - 'a' + 'A') : b);
    } else if (b >= 'A' && b <= 'Z') {
      h.push_back(upper ? b : static_cast<char>(b - 'A' + 'a'));
    } else if (b == '-' || b == '_' || b == '.' || (b >= '0' && b <= '9')) {
      h.push_back(b);
    }
    // The end of the list closes a name like a separator does, or the last name would be lost.
    if (b == ' ' || b == ',' || i == list.size() - 1) {
      // In ", " the comma ends the name and the blank then finds h empty, so no empty name is
      // stored and the next one still starts in upper case.
      if (!h.empty()) {
        headers.push_back(h);
        h.clear();
        upper = true;
      }
    } else {
      upper = b == '-';
    }
  }
  return headers;
}

// An origin pattern split at its first '*'; a second '*' would stay in the suffix as a literal
// character.
struct Wildcard {
  std::string prefix, suffix;
  [[nodiscard]] bool Match(std::string_view s) const {
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" must not match
    // "aba", though both ends fit. The '*' may stand for nothing, so "abba" matches.
    return s.size() >= prefix.size() + suffix.size() && s.starts_with(prefix) && s.ends_with(suffix);
  }
};

class Cors {
 public:
  explicit Cors(const config::CORSConfig& cfg) : allow_credentials_(cfg.AllowCredentials), max_age_(cfg.MaxAge) {
    // An empty list allows every origin, so leaving the setting out opens the policy rather than
    // closing it.
    if (cfg.AllowedOrigins.empty()) {
      all_origins_ = true;
    } else {
      for (const auto& o : cfg.AllowedOrigins) {
        std::string origin = LowerAscii(o);
        if (origin == "*") {
          // One "*" anywhere in the list overrides the other entries, including those already
          // read.
          all_origins_ = true;
          origins_.clear();
          wildcards_.clear();
          break;
        }
        if (size_t i = origin.find('*'); i != std::string::npos) {
          wildcards_.push_back({origin.substr(0, i), origin.substr(i + 1)});
        } else {
          origins_.push_back(origin);
        }
      }
    }

    if (cfg.AllowedHeaders.empty()) {
      headers_ = {"Origin", "Accept", "Content-Type"};
    } else {
      for (const auto& h : cfg.AllowedHeaders) {
        if (h == "*") {
          all_headers_ = true;
          headers_.clear();
          break;
        }
        // HeadersAllowed compares with case, so the name must be stored in the form
        // ParseHeaderList gives.
        headers_.push_back(CanonicalHeaderKey(h));
      }
      // Browsers may name Origin in a preflight: it is always allowed.
      if (!all_headers_) headers_.push_back("Origin");
    }

    if (cfg.AllowedMethods.empty()) {
      methods_ = {"GET", "POST", "HEAD"};
    } else {
      for (const auto& m : cfg.AllowedMethods) methods_.push_back(Upper(m));
    }
  }

  // Only sets headers; the caller sends the status. The checks all come before the first allow
  // header, so a refused preflight carries none of them.
  void Preflight(platform::http::ResponseWriter& w, const platform::http::Request& req) const {
    auto& h = w.Header();
    std::string origin = req.Header("Origin");
    // The Vary entries are added before any check, because a refusal depends on these request
    // headers as much as a grant does and a cache must keep the answers apart.
    h.Add("Vary", "Origin");
    h.Add("Vary", "Access-Control-Request-Method");
    h.Add("Vary", "Access-Control-Request-Headers");
    if (origin.empty() || !OriginAllowed(origin)) return;
    std::string method = req.Header("Access-Control-Request-Method");
    if (!MethodAllowed(method)) return;
    std::vector<std::string> requested = ParseHeaderList(req.Header("Access-Control-Request-Headers"));
    if (!HeadersAllowed(requested)) return;

    // A specific origin is echoed as the client sent it, not in the lowered form used for
    // matching, since the browser compares it with its own.
    h.Set("Access-Control-Allow-Origin", all_origins_ ? std::string("*") : origin);
    // Names just the method asked for, not the configured list; the headers below are likewise the
    // requested ones.
    h.Set("Access-Control-Allow-Methods", Upper(method));
    if (!requested.empty()) {
      std::string joined;
      for (const auto& r : requested) {
        if (!joined.empty()) joined.append(", ");
        joined.append(r);
      }
      h.Set("Access-Control-Allow-Headers", joined);
    }
    if (allow_credentials_) h.Set("Access-Control-Allow-Credentials", "true");
    // With zero or a negative value the header is left out and the browser's own default caching
    // time applies.
    if (max_age_ > 0) h.Set("Access-Control-Max-Age", std::to_string(max_age_));
  }

  void Actual(platform::http::ResponseWriter& w, const platform::http::Request& req) const {
    auto& h = w.Header();
    std::string origin = req.Header("Origin");
    h.Add("Vary", "Origin");
    // A request that fails here still reaches the handler; the browser merely keeps the answer
    // from the calling page.
    if (origin.empty() || !OriginAllowed(origin) || !MethodAllowed(req.method)) return;
    h.Set("Access-Control-Allow-Origin", all_origins_ ? std::string("*") : origin);
    h.Set("Access-Control-Expose-Headers", kExposedHeaders);
    if (allow_credentials_) h.Set("Access-Control-Allow-Credentials", "true");
  }

 private:
  [[nodiscard]] bool OriginAllowed(std::string_view origin) const {
    if (all_origins_) return true;
    // Configured origins were lowered in the constructor, so the comparison ignores case.
    std::string o = LowerAscii(origin);
    for (const auto& a : origins_)
      if (a == o) return true;
    for (const auto& w : wildcards_)
      if (w.Match(o)) return true;
    return false;
  }
  [[nodiscard]] bool MethodAllowed(std::string_view method) const {
    if (methods_.empty()) return false;
    std::string m = Upper(method);
    // OPTIONS passes even when it is not configured, which also covers an OPTIONS request that is
    // no preflight.
    if (m == "OPTIONS") return true;
    for (const auto& a : methods_)
      if (a == m) return true;
    return false;
  }
  [[nodiscard]] bool HeadersAllowed(const std::vector<std::string>& requested) const {
    // A preflight that names no headers has nothing to refuse. Otherwise one unlisted name is
    // enough to fail the whole request.
    if (all_headers_ || requested.empty()) return true;
    for (const auto& r : requested) {
      bool found = false;
      for (const auto& a : headers_)
        if (a == r) {
          found = true;
          break;
        }
      if (!found) return false;
    }
    return true;
  }

  // When set, both origin lists are ignored.
  bool all_origins_ = false;
  std::vector<std::string> origins_;
  std::vector<Wildcard> wildcards_;
  bool all_headers_ = false;
  std::vector<std::string> headers_;
  std::vector<std::string> methods_;
  bool allow_credentials_;
  // In seconds, as Access-Control-Max-Age expects.
  int max_age_;
};

}  // namespace

platform::http::Middleware CORS(const config::CORSConfig& cfg) {
  // Held by shared_ptr so that each handler wrapped by this middleware, and its copies, use the
  // same policy and keep it alive.
  auto cors = std::make_shared<const Cors>(cfg);
  return [cors](platform::http::Handler next) -> platform::http::Handler {
    return [cors, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& req) {
      // An OPTIONS request without this header is an ordinary one and goes to the handler.
      if (req.method == "OPTIONS" && !req.Header("Access-Control-Request-Method").empty()) {
        // A preflight is answered here and goes no further.
        cors->Preflight(w, req);
        // The status is 200 for refused preflights too; the headers carry the verdict.
        w.WriteHeader(200);
        return;
      }
      // Runs before the handler, which may send the headers with its first write.
      cors->Actual(w, req);
      next(w, req);
    };
  };
}

}  // namespace middleware
