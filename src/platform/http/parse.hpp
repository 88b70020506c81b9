#pragma once
// Reading a request from bytes into our Request: the listener feeds what the
// socket gives as it arrives, ParseRequest a whole buffer; both go through
// RequestReader, so the limits and checks are the same.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace platform::http {

// The head of a request (request line and every header field line, CRLFs
// included) may hold at most this many bytes ...
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// ... and one field line (name and value) at most this many. A trailer of a
// chunked body has the same limits. Either answers 431.
inline constexpr size_t kMaxFieldBytes = 16 * 1024;
// A response header field's name or value at most this many bytes: what the
// response serializer can hold (longer ones answer 500 instead).
inline constexpr size_t kMaxResponseFieldBytes = 65533;

// Body bytes held in memory across every connection, up to a cap, counted
// as they arrive; one client (the holder a body names: its address) holds at
// most its share of the cap, so that one client's bodies, sent or only
// announced, never refuse another's.
class BodyBudget {
 public:
  // share 0: an eighth of the cap.
  explicit BodyBudget(size_t cap, size_t share = 0);
  ~BodyBudget();
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;
  // Takes n bytes for `holder`; false (nothing taken) when they would pass
  // the cap or the holder's share.
  bool Take(const std::string& holder, size_t n);
  void Give(const std::string& holder, size_t n);
  [[nodiscard]] size_t Used() const;
  [[nodiscard]] size_t UsedBy(const std::string& holder) const;
  [[nodiscard]] size_t Cap() const { return cap_; }
  [[nodiscard]] size_t Share() const { return share_; }

 private:
  struct Holders;
  const size_t cap_;
  const size_t share_;
  std::unique_ptr<Holders> holders_;
};

// Parses one request. The head is read first; the caller then names the
// body's limit (which may depend on the head), and the body follows.
class RequestReader {
 public:
  enum class State {
    NeedMore,  // offer more bytes
    HeadDone,  // the head is complete: call SetBodyLimit
    Done,      // the request is complete
    Failed,    // refused: answer Status() and close
  };

  // Fills `out` (method, target, path, raw_query, route_path, headers, body).
  // Body bytes are taken from `budget` when one is given, as they arrive
  // (never what is only announced), for the holder SetBodyLimit names.
  explicit RequestReader(Request& out, std::shared_ptr<BodyBudget> budget = nullptr);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses from the front of data; returns how many bytes it used. What is
  // left must be offered again, with more bytes behind it. Takes nothing in
  // the state HeadDone, Done or Failed.
  size_t Feed(std::string_view data);
  // In the state HeadDone: the most body bytes this request may carry, and
  // the holder its bytes count against in the budget.
  void SetBodyLimit(size_t limit, std::string holder = {});
  // In the state HeadDone: whether a body follows the head.
  [[nodiscard]] bool BodyFollows() const;
  // The socket ended: a request begun but not complete is refused (400).
  void End();

  [[nodiscard]] State GetState() const;
  // Failed: the status to answer (400, 413, 431, 503) and the envelope's
  // message; an empty message answers a bare 400.
  [[nodiscard]] int Status() const;
  [[nodiscard]] const std::string& Message() const;
  // After the head: whether the connection may serve another request.
  [[nodiscard]] bool KeepAlive() const;
  // Done: hands over the share of the budget this request's body holds; it
  // is given back when every copy of the handle is gone (the reader keeps
  // none).
  [[nodiscard]] std::shared_ptr<void> TakeBudgetHold();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses one request from raw as the listener would (trailing bytes after a
// complete request are ignored). Gives 0 when out holds the request, else the
// status the listener would answer (400, 413, 431); input that ends before
// the request does answers 400.
int ParseRequest(std::string_view raw, Request& out, size_t body_limit);

// The listener's answer body for a refused request: the JSON envelope, or
// empty for a bare 400.
std::string RefusalBody(const std::string& message);

}  // namespace platform::http
