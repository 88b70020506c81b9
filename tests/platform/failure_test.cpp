// The failures that log their cause: what each writes to the log and how the
// envelope answers what it gives back.
#include <gtest/gtest.h>

#include <string>

#include "frame/response/response.hpp"
#include "platform/error.hpp"
#include "platform/internal.hpp"
#include "platform/log/log.hpp"

using platform::http::BufferedResponse;

namespace {

// Runs the helpers that turn a cause into a failure, and checks two outputs of each: the log line
// and the HTTP answer. Logged collects what a call writes, AnswerOf passes the returned error
// through response::HandleError, and CallerAt builds the source position the line must name. The
// tests cover failures logged on the spot, refusals that pass through silently, and failures noted
// first and logged when settled. Expected positions come from __LINE__, so the layout of the calls
// matters.
constexpr const char* kInternalBody =
    "{\"success\":false,\"message\":\"Internal server error\",\"errors\":[{\"code\":\"INTERNAL_ERROR\","
    "\"message\":\"Internal server error\"}]}\n";
// There is no errors list here, unlike in the body above. As both are sent with status 500, this
// is what tells an Internal answer from an Unexpected one.
constexpr const char* kUnexpectedBody = "{\"success\":false,\"message\":\"An unexpected error occurred\"}\n";

// The log lines written while fn runs.
template <class F>
std::string Logged(F fn) {
  // The sink is local and returned after capture is off, so nothing can write to it any more.
  // Nested use would not work: the inner call ends capture for the outer one too.
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  fn();
  platform::log::CaptureForTesting(nullptr);
  return sink;
}

struct Answer {
  int status;
  std::string body;
};
Answer AnswerOf(const platform::Error& e) {
  BufferedResponse w;
  response::HandleError(w, e);
  // The body is copied into the Answer, so it stays valid after the response object is gone.
  return {w.Status(), w.BodyRef()};
}

// The caller field of a line logged at this file's line.
std::string CallerAt(int line) { return "\"caller\":\"" + std::string(__FILE__) + ":" + std::to_string(line) + "\""; }

}  // namespace

TEST(LoggedFailures, LogTheCauseAndFieldsFromTheCallerAndAnswerTheirFiveHundred) {
  const platform::Error cause("pq: connection refused");
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing. The cause comes in as an
    // argument and the expected line goes out through the int reference.
    std::unexpected<platform::Error> (*fail)(const platform::Error&, int&);
    std::string fields;  // the log line's pieces between level and time
    std::string message;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"Internal with a text and a number",
       [](const platform::Error& c, int& line) {
         // The helper call must stay on the very next line, because the log is expected to name
         // that line as the caller. Putting a line between the two breaks the check.
         line = __LINE__ + 1;
         return platform::Internal(c, "Failed to get visit", {{"visit_id", std::string("v-1")}, {"attempt", 2}});
       },
       R"("level":"error","error":"pq: connection refused","visit_id":"v-1","attempt":2,)", "Failed to get visit", 500,
       kInternalBody},
      {"Unexpected with a cause",
       [](const platform::Error& c, int& line) {
         line = __LINE__ + 1;
         return platform::Unexpected(c, "Failed to get KB observations", {{"kind", "kb"}});
       },
       R"("level":"error","error":"pq: connection refused","kind":"kb",)", "Failed to get KB observations", 500,
       kUnexpectedBody},
      {"Unexpected without a cause",
       [](const platform::Error&, int& line) {
         line = __LINE__ + 1;
         return platform::Unexpected("Purchase order not found after its change", {{"po_id", "po-9"}});
       },
       R"("level":"error","po_id":"po-9",)", "Purchase order not found after its change", 500, kUnexpectedBody},
      {"Logged with its own answer",
       [](const platform::Error& c, int& line) {
         line = __LINE__ + 1;
         // The log and the client get different texts: the answer carries the message of the
         // AppError, the log line the last argument.
         return platform::Logged(platform::NewAppError("INTERNAL_ERROR", "Failed to validate token", 500), c,
                                 "Failed to check token blacklist");
       },
       R"("level":"error","error":"pq: connection refused",)", "Failed to check token blacklist", 500,
       R"({"success":false,"message":"Failed to validate token","errors":[{"code":"INTERNAL_ERROR","message":"Failed to validate token"}]})"
       "\n"},
      {"PassOrInternal of a plain failure",
       [](const platform::Error& c, int& line) {
         line = __LINE__ + 1;
         return platform::PassOrInternal(c, "Failed to add charge", {{"visit_id", "v-2"}});
       },
       R"("level":"error","error":"pq: connection refused","visit_id":"v-2",)", "Failed to add charge", 500,
       kInternalBody},
      {"PassOrUnexpected of a plain failure",
       [](const platform::Error& c, int& line) {
         line = __LINE__ + 1;
         return platform::PassOrUnexpected(c, "Failed to create KIA immunization");
       },
       R"("level":"error","error":"pq: connection refused",)", "Failed to create KIA immunization", 500,
       kUnexpectedBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int line = 0;
    // std::unexpected has no default constructor, so a placeholder is needed for the lambda to
    // assign over. If it were left in place, the answer checks below would be comparing the wrong
    // error.
    std::unexpected<platform::Error> failed = platform::Fail("unset");
    const std::string log = Logged([&] { failed = c.fail(cause, line); });
    // One line: level, the cause, the fields in their order, time, the
    // caller's own line, the message; never an answer's text.
    ASSERT_EQ(log.find('\n'), log.size() - 1) << log;
    // The time value changes from run to run, so the line is checked in two pieces: this one must
    // open the line and reach up to the time, the next must close it. Together they also rule out
    // extra fields ahead of the time.
    EXPECT_EQ(log.rfind("{" + c.fields + "\"time\":", 0), 0u) << log;
    EXPECT_NE(log.find(CallerAt(line) + ",\"message\":\"" + c.message + "\"}\n"), std::string::npos) << log;
    const Answer a = AnswerOf(failed.error());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // The answer never carries the cause.
    EXPECT_EQ(a.body.find("connection refused"), std::string::npos);
  }
}

TEST(LoggedFailures, ARefusalPassesUnloggedAndAsItIs) {
  const auto refusal = platform::NewConflictError("Stock is not enough");
  // Wrapped on purpose: the helpers have to recognise a refusal beneath added context, not just a
  // bare one.
  const platform::Error e = platform::Error::FromApp(refusal).Wrap("in tx");
  // Default arguments do not apply through a function pointer, so the call below passes the fields
  // and the source location explicitly as empty.
  for (auto pass : {&platform::PassOrInternal, &platform::PassOrUnexpected}) {
    std::unexpected<platform::Error> passed = platform::Fail("unset");
    const std::string log = Logged([&] { passed = pass(e, "Failed to dispense prescription", {}, {}); });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(passed.error().Is(refusal));
    // The wrapping text stays in the error, while the answer below shows just the refusal's own
    // message.
    EXPECT_EQ(passed.error().Text(), "in tx: Stock is not enough");
    const Answer a = AnswerOf(passed.error());
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(
        a.body,
        R"({"success":false,"message":"Stock is not enough","errors":[{"code":"CONFLICT","message":"Stock is not enough"}]})"
        "\n");
  }
}

// A failure noted inside a transaction's lambda (which may run again) logs
// nothing there; whichever settles it afterwards logs the noted line once,
// from the line that noted it, and answers as noted.
TEST(LoggedFailures, ANotedFailureIsLoggedOnceWhereItIsSettledWithItsOwnLine) {
  const platform::Error cause("pq: connection refused");
  using Settle = std::unexpected<platform::Error> (*)(const platform::Error&, std::string_view, platform::LogFields,
                                                      std::source_location);
  struct Case {
    const char* name;
    bool unexpected;  // noted with UnexpectedLater (else InternalLater)
    Settle settle;
  };
  // Both kinds of note are settled by the matching helpers and by one of the opposite kind. The
  // answer must follow the note: InternalLater settled by PassOrUnexpected still gives
  // kInternalBody.
  const Case cases[] = {
      {"InternalLater settled by PassOrInternal", false, &platform::PassOrInternal},
      {"InternalLater settled by PassOrUnexpected", false, &platform::PassOrUnexpected},
      {"InternalLater settled by Internal", false, &platform::Internal},
      {"UnexpectedLater settled by PassOrUnexpected", true, &platform::PassOrUnexpected},
      {"UnexpectedLater settled by PassOrInternal", true, &platform::PassOrInternal},
      {"UnexpectedLater settled by Unexpected", true, &platform::Unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int line = 0;
    std::unexpected<platform::Error> noted = platform::Fail("unset");
    const std::string inside = Logged([&] {
      // The two calls are written out separately because each needs its own __LINE__ directly
      // above it.
      if (c.unexpected) {
        line = __LINE__ + 1;
        noted = platform::UnexpectedLater(cause, "Failed to lock stock", {{"stock_id", "s-1"}, {"items", 3}});
      } else {
        line = __LINE__ + 1;
        noted = platform::InternalLater(cause, "Failed to lock stock", {{"stock_id", "s-1"}, {"items", 3}});
      }
      // A step further out wraps it, or notes it again: the first line stays.
      noted = platform::Fail(noted.error().Wrap("failed to dispense"));
      // Noting again must not replace the first message, fields or line. Were this one to win, the
      // log would say "Failed to dispense prescription item" and name this line.
      noted = platform::InternalLater(noted.error(), "Failed to dispense prescription item");
    });
    EXPECT_EQ(inside, "");
    // No application error is attached yet, so code further out cannot mistake the noted failure
    // for a refusal.
    EXPECT_EQ(noted.error().App(), nullptr);
    EXPECT_EQ(noted.error().Text(), "failed to dispense: pq: connection refused");

    std::unexpected<platform::Error> settled = platform::Fail("unset");
    // The settling call brings its own message, no fields and an empty location. None of these may
    // reach the log, which has to use what was noted.
    const std::string log =
        Logged([&] { settled = c.settle(noted.error(), "Failed to dispense prescription", {}, {}); });
    ASSERT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_EQ(log.rfind(R"({"level":"error","error":"failed to dispense: pq: connection refused","stock_id":"s-1",)"
                        R"("items":3,"time":)",
                        0),
              0u)
        << log;
    EXPECT_NE(log.find(CallerAt(line) + ",\"message\":\"Failed to lock stock\"}\n"), std::string::npos) << log;
    const Answer a = AnswerOf(settled.error());
    EXPECT_EQ(a.status, 500);
    // Chosen by how the failure was noted, not by the helper that settled it.
    EXPECT_EQ(a.body, c.unexpected ? kUnexpectedBody : kInternalBody);
  }

  // A conflict stays one when noted, so the transaction runs again; given up
  // on, its line is a warning.
  const platform::Error conflict =
      platform::Error("ERROR: could not serialize access (SQLSTATE 40001)").WithDatabaseFields("40001", "");
  // The SQLSTATE 40001 attached above marks a serialization failure, which a transaction may
  // retry. Noting must keep that mark, or the retry would not happen.
  auto noted = platform::InternalLater(conflict, "Failed to get prescription");
  EXPECT_TRUE(noted.error().IsConflict());
  const std::string log =
      Logged([&] { (void)platform::PassOrInternal(noted.error(), "Failed to dispense prescription"); });
  // Only the level differs from the other settled failures. The message checked next is again the
  // noted one, not that of PassOrInternal.
  EXPECT_EQ(log.rfind(R"({"level":"warn",)", 0), 0u) << log;
  EXPECT_NE(log.find(R"("message":"Failed to get prescription"})"), std::string::npos) << log;
}
