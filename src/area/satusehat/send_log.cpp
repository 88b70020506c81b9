#include "area/satusehat/send_log.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/internal.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/utf8.hpp"

namespace area::satusehat {

namespace db = platform::db;
namespace log = platform::log;
using platform::Expected;
using platform::Fail;

namespace {

const std::string kSelect = "SELECT " + db::Columns<SatuSehatSendLog>() + " FROM satusehat_send_logs";
constexpr auto kInsert = db::ColumnsExcept<SatuSehatSendLog>({"created_at"});

// The columns a list may be sorted by: those of the table.
constexpr std::array<std::string_view, 15> kSortColumns = {"id",
                                                           "puskesmas_id",
                                                           "user_id",
                                                           "fhir_resource",
                                                           "fhir_method",
                                                           "fhir_path",
                                                           "request_body",
                                                           "response_body",
                                                           "response_status",
                                                           "fhir_resource_id",
                                                           "success",
                                                           "error_message",
                                                           "internal_resource_type",
                                                           "internal_resource_id",
                                                           "created_at"};

std::optional<std::string> Text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The length of text's longest prefix of at most n bytes that does not end
// inside a UTF-8 sequence.
size_t PrefixAtBoundary(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The beginning of text and the cut marker: the longest prefix (at most
// kKeptBytes) whose JSON string, with the marker, fits in kKeptBytes, so
// that what the list answers of it stays within that too.
std::string CutText(std::string_view text) {
  const std::string marker = CutMarker(text.size());
  auto piece = [&](size_t n) { return std::string(text.substr(0, PrefixAtBoundary(text, n))) + marker; };
  auto fits = [](const std::string& t) {
    std::string quoted;
    platform::json::AppendString(quoted, t);
    return quoted.size() <= kKeptBytes;
  };
  // Escaping only lengthens, so the longest fitting prefix is found by
  // halving.
  size_t lo = 0, hi = std::min(text.size(), kKeptBytes);
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(piece(mid))) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return piece(lo);
}

// The bytes when they are one JSON value; else the bytes as a JSON string,
// so that an answer that is no JSON is still kept. A body whose encoding
// would pass kKeptBytes (either way) is kept as a JSON string of its
// beginning, marked as cut.
std::string AsJSON(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string quoted;
  if (bytes.size() <= kKeptBytes) {
    // The list writes the value with this escaping: it must fit as well.
    std::string sorted;
    if (platform::IsValidUtf8(bytes) && bytes.find('\0') == std::string_view::npos &&
        platform::json::AppendSorted(sorted, bytes) && sorted.size() <= kKeptBytes)
      return std::string(bytes);
    platform::json::AppendString(quoted, bytes);
    if (quoted.size() <= kKeptBytes) return quoted;
    quoted.clear();
  }
  platform::json::AppendString(quoted, CutText(bytes));
  return quoted;
}

// An error text whose JSON string fits in kKeptBytes, its end marked when it
// was cut.
std::optional<std::string> KeptText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() <= kKeptBytes) {
    std::string quoted;
    platform::json::AppendString(quoted, text);
    if (quoted.size() <= kKeptBytes) return std::string(text);
  }
  return CutText(text);
}

// What an entry holds in memory while it waits in the queue.
size_t SizeOf(const SatuSehatSendLog& e) {
  size_t n = sizeof e + e.fhir_resource.size() + e.fhir_method.size() + e.request_body.value.text.size() +
             e.response_body.value.text.size();
  for (const auto* t :
       {&e.fhir_path.value, &e.fhir_resource_id.value, &e.error_message.value, &e.internal_resource_type.value})
    if (*t) n += (*t)->size();
  return n;
}

}  // namespace

// ---------------------------------------------------------------- repository

SatuSehatSendLogRepository::SatuSehatSendLogRepository(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Expected<void> SatuSehatSendLogRepository::Create(const platform::Context& ctx, SatuSehatSendLog& entry) const {
  if (entry.id.IsNil()) entry.id = platform::Uuid::New();
  db::Args args;
  std::string sql = "INSERT INTO satusehat_send_logs " + db::InsertList(args, entry, kInsert);
  auto n = pool_->Exec(ctx, sql, args);
  if (!n) return Fail(n.error().Wrap("create satusehat send log"));
  return {};
}

Expected<std::pair<std::vector<SatuSehatSendLog>, int64_t>> SatuSehatSendLogRepository::List(
    const platform::Context& ctx, const SatuSehatSendLogListParams& p) const {
  db::Args args;
  std::string where = " WHERE puskesmas_id = " + args.Add(p.PuskesmasID);
  if (!p.FHIRResource.empty()) where += " AND fhir_resource = " + args.Add(p.FHIRResource);
  if (!p.InternalResourceType.empty()) where += " AND internal_resource_type = " + args.Add(p.InternalResourceType);
  if (p.InternalResourceID) where += " AND internal_resource_id = " + args.Add(*p.InternalResourceID);
  if (p.Success) where += " AND success = " + args.Add(*p.Success);
  if (p.DateFrom) where += " AND created_at >= " + args.Add(*p.DateFrom);
  // date_to names a day: all of it is included (the day after reckoned by
  // the database, which has one after 9999-12-31 too).
  if (p.DateTo) where += " AND created_at < " + args.Add(*p.DateTo) + "::timestamptz + interval '1 day'";

  auto total = pool_->SelectOne<int64_t>(ctx, "SELECT COUNT(*) FROM satusehat_send_logs" + where, args);
  if (!total) return Fail(total.error().Wrap("count satusehat send logs"));

  std::string_view column = "created_at";
  for (std::string_view c : kSortColumns)
    if (c == p.SortBy) column = c;
  std::string sql = kSelect + where + " ORDER BY " + std::string(column) + (p.SortOrder == "asc" ? " ASC" : " DESC");
  // The id only breaks ties, so that pages do not overlap.
  sql += ", id";
  sql += " LIMIT " + args.Add(p.Limit < 1 ? int64_t{20} : p.Limit);
  sql += " OFFSET " + args.Add(std::max<int64_t>(0, p.Offset));
  auto rows = pool_->Select<SatuSehatSendLog>(ctx, sql, args);
  if (!rows) return Fail(rows.error().Wrap("list satusehat send logs"));
  return std::make_pair(std::move(*rows), total->value_or(0));
}

// ---------------------------------------------------------------- entries

std::string ExtractFHIRIDFromResponse(std::string_view answer) {
  auto doc = platform::json::ParseDocument(answer);
  if (!doc || doc->Kind(0) != platform::json::NodeKind::kObject) return {};
  // Members follow the object's node: a key, then its value. Of a key given
  // twice the last counts, as a decoder into a map keeps it.
  std::string id;
  const uint32_t end = doc->At(0).a;
  for (uint32_t i = 1; i < end;) {
    const uint32_t value = i + 1;
    if (doc->Text(i) == "id") id = doc->Kind(value) == platform::json::NodeKind::kString ? doc->Text(value) : "";
    i = doc->Next(value);
  }
  return id;
}

std::string CutMarker(size_t whole) { return "...[cut: " + std::to_string(whole) + " bytes]"; }

SatuSehatSendLog EntryOf(const LogSendParams& p) {
  SatuSehatSendLog e;
  e.puskesmas_id = p.PuskesmasID;
  e.user_id = p.UserID;
  e.fhir_resource = p.FHIRResource;
  e.fhir_method = p.FHIRMethod;
  e.fhir_path = Text(p.FHIRPath);
  e.request_body = platform::RawJson{AsJSON(p.RequestBody)};
  e.response_body = platform::RawJson{AsJSON(p.ResponseBody)};
  e.response_status = p.ResponseStatus;
  e.success = p.Success;
  e.error_message = KeptText(p.ErrorMessage);
  e.fhir_resource_id = Text(p.FHIRResourceID);
  e.internal_resource_type = Text(p.InternalResourceType);
  e.internal_resource_id = p.InternalResourceID;
  return e;
}

// ---------------------------------------------------------------- service

SatuSehatAuditService::SatuSehatAuditService(std::shared_ptr<SatuSehatSendLogRepository> repo, Options options)
    : repo_(std::move(repo)), options_(options) {
  writer_ = std::thread([this] { Run(); });
}

SatuSehatAuditService::~SatuSehatAuditService() { Drain(); }

void SatuSehatAuditService::LogSend(const LogSendParams& p) {
  SatuSehatSendLog entry = EntryOf(p);
  const size_t size = SizeOf(entry);
  const char* refusal = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refusal = "Send log closed, entry dropped";
    } else if (queue_.size() >= options_.capacity || queued_bytes_ + size > options_.max_bytes) {
      refusal = "Send log queue full, entry dropped";
    } else {
      queue_.emplace_back(std::move(entry), size);
      queued_bytes_ += size;
    }
  }
  if (refusal) {
    log::Error().Str("fhir_resource", p.FHIRResource).Msg(refusal);
    return;
  }
  cv_.notify_one();
}

void SatuSehatAuditService::Drain() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      ctx_->SetDeadline(platform::Context::Clock::now() + options_.drain_timeout);
    }
  }
  cv_.notify_all();
  std::lock_guard join(join_mu_);
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

void SatuSehatAuditService::Run() {
  for (;;) {
    SatuSehatSendLog entry;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // drained and closed
      entry = std::move(queue_.front().first);
      queued_bytes_ -= queue_.front().second;
      queue_.pop_front();
    }
    if (auto res = repo_->Create(*ctx_, entry); !res)
      log::Error().Err(res.error()).Str("fhir_resource", entry.fhir_resource).Msg("Failed to log SatuSehat send");
  }
}

Expected<pagination::Page<platform::List<SatuSehatSendLog>>> SatuSehatAuditService::List(
    const platform::Context& ctx, const SatuSehatSendLogListParams& p) const {
  auto rows = repo_->List(ctx, p);
  if (!rows) return platform::Internal(rows.error(), "Failed to list SatuSehat send logs");
  pagination::Page<platform::List<SatuSehatSendLog>> out;
  if (!rows->first.empty()) out.items = platform::List<SatuSehatSendLog>(std::move(rows->first));
  const int64_t total = rows->second;
  const int64_t per = p.Limit < 1 ? 20 : p.Limit;
  out.meta = pagination::Meta{p.Offset / per + 1, per, total, total / per + (total % per != 0 ? 1 : 0)};
  return out;
}

}  // namespace area::satusehat
