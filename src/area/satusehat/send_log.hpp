#pragma once
// The send log: each FHIR resource sent to the national platform by a create
// of the pass-through, successful or not. A create hands its entry to a
// bounded queue that one writer thread stores, so that the create never waits
// for the database and a failure to record never changes its answer; the
// queue is drained at shutdown, so no entry is lost on a graceful stop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frame/pagination/pagination.hpp"
#include "platform/context.hpp"
#include "platform/describe.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::satusehat {

// One row of satusehat_send_logs, columns in table order.
struct SatuSehatSendLog {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  Opt<platform::Uuid> puskesmas_id;
  Opt<platform::Uuid> user_id;
  std::string fhir_resource;
  std::string fhir_method;
  Opt<std::string> fhir_path;
  platform::OmitEmpty<platform::RawJson> request_body;
  platform::OmitEmpty<platform::RawJson> response_body;
  Opt<int> response_status;
  Opt<std::string> fhir_resource_id;
  bool success = false;
  Opt<std::string> error_message;
  Opt<std::string> internal_resource_type;
  Opt<platform::Uuid> internal_resource_id;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(SatuSehatSendLog, (),
                      (id, puskesmas_id, user_id, fhir_resource, fhir_method, fhir_path, request_body, response_body,
                       response_status, fhir_resource_id, success, error_message, internal_resource_type,
                       internal_resource_id, created_at))

// What a create hands to the log. The bodies and the error text are the
// caller's, read before LogSend returns.
struct LogSendParams {
  std::optional<platform::Uuid> PuskesmasID;
  std::optional<platform::Uuid> UserID;
  std::string FHIRResource;
  std::string FHIRMethod;
  std::string FHIRPath;
  std::string_view RequestBody;   // JSON text
  std::string_view ResponseBody;  // the platform's bytes, JSON or not
  int ResponseStatus = 0;
  bool Success = false;
  std::string_view ErrorMessage;
  std::string FHIRResourceID;
  std::string InternalResourceType;
  std::optional<platform::Uuid> InternalResourceID;
};

// The list's filters: the caller's centre always; the others when set.
struct SatuSehatSendLogListParams {
  platform::Uuid PuskesmasID;
  std::string FHIRResource;
  std::string InternalResourceType;
  std::optional<platform::Uuid> InternalResourceID;
  std::optional<bool> Success;
  std::optional<platform::Time> DateFrom;
  std::optional<platform::Time> DateTo;
  int64_t Offset = 0;
  int64_t Limit = 20;
  std::string SortBy;
  std::string SortOrder;
};

class SatuSehatSendLogRepository {
 public:
  explicit SatuSehatSendLogRepository(std::shared_ptr<platform::db::Pool> pool);
  // One INSERT of every column but created_at; an all-zero id gets a new one.
  platform::Expected<void> Create(const platform::Context& ctx, SatuSehatSendLog& entry) const;
  // A page of the centre's entries and the number matching.
  platform::Expected<std::pair<std::vector<SatuSehatSendLog>, int64_t>> List(const platform::Context& ctx,
                                                                             const SatuSehatSendLogListParams& p) const;

 private:
  std::shared_ptr<platform::db::Pool> pool_;
};

// The platform identifier of a created resource: the top-level "id" of a
// JSON object when it is a string; "" otherwise.
std::string ExtractFHIRIDFromResponse(std::string_view answer);

// The bodies and the error text an entry keeps, each at most this many
// bytes: a longer one is cut and ends with CutMarker.
inline constexpr size_t kKeptBytes = 64 * 1024;
// "...[cut: <n> bytes]", n the length of the whole text.
std::string CutMarker(size_t whole);

// The entry as LogSend builds it from the parameters: empty texts are null,
// an answer that is not one JSON value is kept as a JSON string, and so is
// the beginning of a body longer than kKeptBytes, marked as cut.
SatuSehatSendLog EntryOf(const LogSendParams& p);

class SatuSehatAuditService {
 public:
  struct Options {
    // Entries, and bytes of their texts, held at most; more are dropped with
    // an error line.
    size_t capacity = 10000;
    size_t max_bytes = 32u << 20;
    std::chrono::milliseconds drain_timeout{10000};
  };
  SatuSehatAuditService(std::shared_ptr<SatuSehatSendLogRepository> repo, Options options);
  explicit SatuSehatAuditService(std::shared_ptr<SatuSehatSendLogRepository> repo)
      : SatuSehatAuditService(std::move(repo), Options{}) {}
  ~SatuSehatAuditService();
  SatuSehatAuditService(const SatuSehatAuditService&) = delete;
  SatuSehatAuditService& operator=(const SatuSehatAuditService&) = delete;

  // Queues the entry and returns at once; never blocks on the database.
  void LogSend(const LogSendParams& p);
  // Stops taking entries and stores every queued one, waiting at most
  // drain_timeout for the database; later calls return at once.
  void Drain();
  platform::Expected<pagination::Page<platform::List<SatuSehatSendLog>>> List(
      const platform::Context& ctx, const SatuSehatSendLogListParams& p) const;

 private:
  void Run();

  std::shared_ptr<SatuSehatSendLogRepository> repo_;
  const Options options_;
  // The writer's context: no request's end cancels it; Drain gives it a deadline.
  const platform::ContextPtr ctx_ = platform::Context::Background();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<SatuSehatSendLog, size_t>> queue_;  // entries and their sizes
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::mutex join_mu_;
  std::thread writer_;
};

}  // namespace area::satusehat
