#pragma once
// The typed route adapter. A route is a function that declares what it takes
// by its parameters and gives back what it answers with:
//
//   using PatientId = kit::Id<"Invalid patient ID">;
//   g.Put("/{id}", kit::OK{"Patient updated successfully"},
//         [svc](const platform::Actor& a, PatientId id, const kit::Body<UpdatePatientRequest>& req) {
//           return svc->UpdatePatient(a, id, *req);
//         });
//
// The adapter reads the parameters in their order and stops at the first one
// it cannot give, answering for it; then it calls the route and writes the
// envelope of what came back. Parameters:
//   const platform::Scope&    the caller's health centre (401 "Unauthorized" when the token has none)
//   const platform::Actor&    the same with the caller's user (401 when either is missing)
//   kit::Id<"message">        the {id} path value as a UUID (400 with the route's message);
//                             kit::Id<"message", "name"> for {name}
//   kit::Path<"name">         a path value as text (400 "Invalid request" when it is not UTF-8,
//                             which no row matches and the database refuses);
//                             kit::Path<"name", "message"> refuses it with the route's message
//   kit::Required<"name">     a query value that must be there (400 "name is required")
//                             (this and kit::Query: 400 "Invalid query parameter" when a query value
//                             is not UTF-8, which no filter matches and the database refuses)
//   const kit::Body<T>&       the body decoded and validated (400 "Invalid request body", 422 with the failures)
//   const kit::Json<T>&       the body decoded only (400 "Invalid request body")
//   const kit::Query&         the query values
//   pagination::Params        page and per_page of the query
//   const platform::Context&  the request's context (routes of no centre)
//   a type of the route's own with `static kit::Result<T> From(const kit::Request&)`;
//   one that reads the signed-in caller has `From(const kit::Request&, const middleware::Caller*)`
//   instead and is given the caller the staff gate set (null when there is none). Only a
//   parameter read this way, Scope or Actor reads the caller: the frame refuses such a
//   route outside the staff group at start-up.
// The route returns kit::Result<T> (the same as platform::Expected<T>; a
// refusal of its own is an application error too, such as
// kit::BadRequest("...")) or T. The reply it is
// declared with writes it:
//   kit::OK{"message"}       200 with the value as data (a pagination::Page: its items as data, and meta)
//   kit::Created{"message"}  201 likewise
//   kit::Done{"message"}     200 with the message only (the route gives back nothing)
//   kit::NoContent{}         204
//   kit::Found{"message", "absent message"}  the route gives back an optional value: 200 with the
//                            value as data, or 200 with the absent message only when it holds none
//   kit::Bytes{status}       the status with the route's std::string as the body, as it is, of type
//                            application/json (a peer's own answer passed through)
// A failure is answered by its application error (HandleError), or 500.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/middleware/auth.hpp"
#include "frame/pagination/pagination.hpp"
#include "frame/response/response.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/json/decode.hpp"
#include "platform/scope.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"
#include "platform/validator/validator.hpp"

namespace kit {

using platform::http::Request;
using platform::http::ResponseWriter;

// A string literal as a template argument: kit::Id<"Invalid patient ID">.
template <size_t N>
struct Text {
  char chars[N]{};
  constexpr Text(const char (&s)[N]) {  // NOLINT: made from literals
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  [[nodiscard]] constexpr std::string_view View() const { return std::string_view(chars, N - 1); }
};

// ---------------------------------------------------------------- failures
// A route fails as the layers below it do, with a platform::Error: its
// application error decides the answer (response::HandleError), an error
// without one is 500 "An unexpected error occurred". A request the route
// itself refuses is an application error whose answer lists exactly the
// entries it gives (none: no error list).

template <class T>
using Result = platform::Expected<T>;

// The status with the message and the entries listed (none: no error list).
inline std::unexpected<platform::Error> Refuse(int status, std::string message,
                                               std::vector<platform::ErrorEntry> entries = {}) {
  return platform::Fail(platform::NewListedError(status, std::move(message), std::move(entries)));
}
// 400 with the message and no error list.
inline std::unexpected<platform::Error> BadRequest(std::string message) { return Refuse(400, std::move(message)); }
// 400 "Invalid request body".
inline std::unexpected<platform::Error> InvalidBody() { return BadRequest("Invalid request body"); }
// 401 "Unauthorized".
inline std::unexpected<platform::Error> Unauthorized() { return Refuse(401, "Unauthorized"); }

// The validator's verdict on a decoded record: 422 "Validation failed" with
// its failures, or nothing when the record is valid.
template <class T>
std::optional<platform::Error> Validate(const T& record) {
  auto errs = validator::Validator().Validate(record);
  if (errs.empty()) return std::nullopt;
  return platform::Error::FromApp(platform::NewFieldErrors(validator::ToResponseErrors(errs)));
}

// ---------------------------------------------------------------- parameters
// A parameter type of its own has `static Result<T> From(const Request&)`,
// or `From(const Request&, const middleware::Caller*)` when it reads the
// signed-in caller; the adapter calls it in the parameter's turn.

// Whether a value of the request (a path or query value, decoded) is text
// the routes may read: UTF-8. Other bytes match no row nor filter, and the
// database refuses them in a statement.
inline bool IsText(std::string_view value) { return platform::IsValidUtf8(value); }

// The refusal of a path value that is not text (IsText): 400 with the
// message the route gives a malformed value of it, "Invalid request" where
// it gives none. For handlers that read a path value themselves; kit::Path
// refuses so.
inline std::optional<platform::Error> PathRefusal(const Request& r, std::string_view name,
                                                  std::string_view message = "Invalid request") {
  if (IsText(r.Param(name))) return std::nullopt;
  return BadRequest(std::string(message)).error();
}

// A path value that is a UUID; 400 with Message when it is not one.
template <Text Message, Text Name = "id">
struct Id {
  platform::Uuid value;
  operator const platform::Uuid&() const { return value; }  // NOLINT: an id is a UUID
  const platform::Uuid& operator*() const { return value; }

  // What the route table lists of it (RouteInfo::path_values).
  static constexpr std::string_view kPathValue = Name.View();
  static constexpr std::string_view kMalformed = Message.View();
  static constexpr bool kUuid = true;

  static Result<Id> From(const Request& r) {
    auto id = platform::Uuid::Parse(r.Param(Name.View()));
    if (!id) return BadRequest(std::string(Message.View()));
    return Id{*id};
  }
};

// A path value as text; 400 with Message when it is not UTF-8.
template <Text Name, Text Message = "Invalid request">
struct Path {
  std::string value;
  operator const std::string&() const { return value; }  // NOLINT
  const std::string& operator*() const { return value; }

  static constexpr std::string_view kPathValue = Name.View();
  static constexpr std::string_view kMalformed = Message.View();
  static constexpr bool kUuid = false;

  static Result<Path> From(const Request& r) {
    if (auto refused = PathRefusal(r, Name.View(), Message.View())) return std::unexpected(std::move(*refused));
    return Path{r.Param(Name.View())};
  }
};

// The refusal of a request whose query holds a value that is not text
// (IsText), for the routes that read their query through the kit.
inline std::optional<platform::Error> QueryRefusal(const Request& r) {
  for (const auto& [key, value] : r.QueryPairs())
    if (!IsText(value)) return BadRequest("Invalid query parameter").error();
  return std::nullopt;
}

// A query value the route cannot do without: 400 "<name> is required" when
// it is absent or empty.
template <Text Name>
struct Required {
  std::string value;
  operator const std::string&() const { return value; }  // NOLINT
  const std::string& operator*() const { return value; }

  static Result<Required> From(const Request& r) {
    if (auto refused = QueryRefusal(r)) return std::unexpected(std::move(*refused));
    std::string v = r.Query(Name.View());
    if (v.empty()) return BadRequest(std::string(Name.View()) + " is required");
    return Required{std::move(v)};
  }
};

// The body decoded and validated.
template <class T>
struct Body {
  using value_type = T;
  T value;
  const T& operator*() const { return value; }
  const T* operator->() const { return &value; }

  static Result<Body> From(const Request& r) {
    Body out;
    if (!platform::json::DecodeInto(out.value, r.Body())) return InvalidBody();
    if (auto refused = Validate(out.value)) return std::unexpected(std::move(*refused));
    return out;
  }
};

// The body decoded, not validated (lists taken as they come, or records the
// route normalizes before it validates them with kit::Validate).
template <class T>
struct Json {
  using value_type = T;
  T value;
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  const T* operator->() const { return &value; }

  static Result<Json> From(const Request& r) {
    Json out;
    if (!platform::json::DecodeInto(out.value, r.Body())) return InvalidBody();
    return out;
  }
};

// The query values of the request.
class Query {
 public:
  explicit Query(const Request& r) : r_(&r) {}
  // The first value (decoded), empty when absent.
  [[nodiscard]] std::string Get(std::string_view name) const { return r_->Query(name); }
  [[nodiscard]] bool Has(std::string_view name) const { return r_->HasQuery(name); }
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const { return r_->QueryValues(name); }

 private:
  const Request* r_;
};

namespace detail {

// What the adapter keeps of a parameter between reading it and the call.
template <class A>
struct Held {
  using type = A;
};
template <>
struct Held<platform::Context> {
  using type = std::reference_wrapper<const platform::Context>;
};

// A parameter type that is given the signed-in caller.
template <class A>
concept TakesCaller = requires(const Request& r, const middleware::Caller* c) {
  A::From(r, c);
};

// Whether the route reads the signed-in caller (only staff routes may).
template <class A>
inline constexpr bool kReadsCaller =
    std::is_same_v<A, platform::Scope> || std::is_same_v<A, platform::Actor> || TakesCaller<A>;

const middleware::Caller* CallerOf(const Request& r);

template <class A>
Result<typename Held<A>::type> Read(Request& r) {
  if constexpr (std::is_same_v<A, platform::Context>) {
    return std::cref(r.Ctx());
  } else if constexpr (std::is_same_v<A, platform::Scope>) {
    const middleware::Caller* c = CallerOf(r);
    if (!c || !c->puskesmas_id) return Unauthorized();
    return platform::Scope{r.Ctx(), *c->puskesmas_id};
  } else if constexpr (std::is_same_v<A, platform::Actor>) {
    const middleware::Caller* c = CallerOf(r);
    if (!c || !c->puskesmas_id || !c->user_id) return Unauthorized();
    return platform::Actor{{r.Ctx(), *c->puskesmas_id}, *c->user_id};
  } else if constexpr (std::is_same_v<A, Query>) {
    if (auto refused = QueryRefusal(r)) return std::unexpected(std::move(*refused));
    return Query(r);
  } else if constexpr (std::is_same_v<A, pagination::Params>) {
    return pagination::NewParams(r);
  } else if constexpr (TakesCaller<A>) {
    return A::From(r, CallerOf(r));
  } else if constexpr (requires { A::From(r); }) {
    return A::From(r);
  } else {
    static_assert(sizeof(A) == 0, "a route parameter the adapter cannot read");
  }
}

// Function signatures of routes (lambdas, function objects, functions).
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class T>
struct IsPage : std::false_type {};
template <class T>
struct IsPage<pagination::Page<T>> : std::true_type {};

}  // namespace detail

// ---------------------------------------------------------------- replies

struct OK {
  std::string message;
};
struct Created {
  std::string message;
};
struct Done {
  std::string message;
};
struct NoContent {};
struct Found {
  std::string message;
  std::string absent;
};
struct Bytes {
  int status = 200;
};

namespace detail {

template <class T>
void WriteData(ResponseWriter& w, int status, const std::string& message, const T& value) {
  if constexpr (IsPage<T>::value) {
    response::SuccessWithMeta(w, status, message, value.items, value.meta);
  } else {
    response::Success(w, status, message, value);
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The body of a kit::Bytes reply.
void WriteBytes(ResponseWriter& w, int status, std::string bytes);

template <class Reply, class T>
void WriteSuccess(ResponseWriter& w, const Reply& reply, T* value) {
  if constexpr (std::is_same_v<Reply, Found>) {
    static_assert(IsOptional<std::remove_const_t<T>>::value, "kit::Found writes an optional value");
    if (!value->has_value()) return response::Message(w, 200, reply.absent);
    response::Success(w, 200, reply.message, **value);
  } else if constexpr (std::is_same_v<Reply, Bytes>) {
    static_assert(std::is_same_v<std::remove_const_t<T>, std::string>, "kit::Bytes writes a std::string");
    WriteBytes(w, reply.status, std::move(*value));
  } else if constexpr (std::is_same_v<Reply, OK> || std::is_same_v<Reply, Created>) {
    static_assert(!std::is_void_v<T>, "kit::OK and kit::Created write the value the route gives back");
    WriteData(w, std::is_same_v<Reply, OK> ? 200 : 201, reply.message, *value);
  } else if constexpr (std::is_same_v<Reply, Done>) {
    static_assert(std::is_void_v<T>, "kit::Done writes a message only: the route gives back nothing");
    response::Message(w, 200, reply.message);
  } else {
    static_assert(std::is_same_v<Reply, NoContent>, "a reply is kit::OK, Created, Done, NoContent, Found or Bytes");
    static_assert(std::is_void_v<T>, "kit::NoContent: the route gives back nothing");
    response::NoContent(w);
  }
}

template <class Reply, class F, class... A, size_t... I>
void Run(ResponseWriter& w, Request& r, const Reply& reply, const F& fn, std::tuple<A...>*, std::index_sequence<I...>) {
  std::tuple<std::optional<typename Held<A>::type>...> held;
  std::optional<platform::Error> refused;
  // (Unused by a route of no parameters.)
  [[maybe_unused]] auto read = [&](auto index) {
    constexpr size_t k = decltype(index)::value;
    using Param = std::tuple_element_t<k, std::tuple<A...>>;
    if (refused) return;
    auto v = Read<Param>(r);
    if (!v) {
      refused = std::move(v.error());
      return;
    }
    std::get<k>(held).emplace(std::move(*v));
  };
  (read(std::integral_constant<size_t, I>{}), ...);
  if (refused) return response::HandleError(w, *refused);

  using R = decltype(fn(*std::get<I>(held)...));
  if constexpr (std::is_void_v<R>) {
    fn(*std::get<I>(held)...);
    WriteSuccess<Reply, void>(w, reply, nullptr);
  } else if constexpr (IsExpected<R>::value) {
    R result = fn(*std::get<I>(held)...);
    if (!result) return response::HandleError(w, result.error());
    using T = typename R::value_type;
    if constexpr (std::is_void_v<T>) {
      WriteSuccess<Reply, void>(w, reply, nullptr);
    } else {
      WriteSuccess(w, reply, &*result);
    }
  } else {
    R result = fn(*std::get<I>(held)...);
    WriteSuccess(w, reply, &result);
  }
}

}  // namespace detail

// Whether a route function reads the signed-in caller.
template <class F>
constexpr bool ReadsCaller() {
  using Args = typename detail::Signature<F>::Args;
  return []<class... A>(std::tuple<A...>*) { return (detail::kReadsCaller<A> || ...); }(static_cast<Args*>(nullptr));
}

// The route function as an HTTP handler answering with reply.
template <class Reply, class F>
platform::http::Handler Adapt(Reply reply, F fn) {
  using Args = typename detail::Signature<F>::Args;
  return [reply = std::move(reply), fn = std::move(fn)](ResponseWriter& w, Request& r) {
    detail::Run(w, r, reply, fn, static_cast<Args*>(nullptr), std::make_index_sequence<std::tuple_size_v<Args>>{});
  };
}

}  // namespace kit
