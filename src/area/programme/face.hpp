#pragma once
// The face of the special programmes: what the registers that hang their
// records on a programme's participants and visits (HIV counselling, IMS
// assessments, tuberculosis) may use.
//
// A failure of the database under a programme register is logged with its
// cause and answered 500 "An unexpected error occurred" without its text
// (platform::Unexpected).
//
// - CheckVisit, CheckParticipant: that the caller's centre has the visit or
//   the participant.
// - VisitRecordService: the registers that keep one record per visit of a
//   participant, saved by visit (created, or its form fields replaced whole)
//   and read by visit, both for visits of the caller's centre only. A
//   register names its table and what its record is called; its routes keep
//   their own answers. The record holds id, visit_id, participant_id, the
//   form fields and created_at/updated_at (keys equal the columns); the save
//   body holds the form fields, visit_id and participant_id.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"
#include "platform/error.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace area::programme {

// Nothing when the centre has the visit (of a patient not deleted); 404
// "Visit not found" when it has not; a failed look-up goes back with its line
// ("Failed to find visit", platform::UnexpectedLater), which the caller's
// PassOrUnexpected logs once, and is answered 500. Asked in a transaction
// (tx), the visit found is held (FOR SHARE) until it ends.
platform::Expected<void> CheckVisit(const std::shared_ptr<platform::db::Pool>& pool, const platform::Scope& s,
                                    const platform::Uuid& visit_id, const platform::db::Querier* tx = nullptr);
// The same for a participant of one of the centre's activities: 404
// "Participant not found", "Failed to find participant".
platform::Expected<void> CheckParticipant(const std::shared_ptr<platform::db::Pool>& pool, const platform::Scope& s,
                                          const platform::Uuid& participant_id,
                                          const platform::db::Querier* tx = nullptr);

// The SET clause of an upsert that takes the offered row's values:
// "a = EXCLUDED.a, b = EXCLUDED.b" for the set's columns.
template <class T>
std::string TakeExcluded(const platform::db::ColumnSet<T>& set) {
  std::string out;
  const std::string cols = platform::db::Columns(set);
  size_t start = 0;
  while (start < cols.size()) {
    size_t end = cols.find(", ", start);
    if (end == std::string::npos) end = cols.size();
    const std::string name = cols.substr(start, end - start);
    if (!out.empty()) out += ", ";
    out += name + " = EXCLUDED." + name;
    start = end + 2;
  }
  return out;
}

// The SQL of a register table, one row per visit.
template <class Record>
class VisitRecordStore {
 public:
  VisitRecordStore(std::shared_ptr<platform::db::Pool> pool, std::string_view table)
      : pool_(std::move(pool)), table_(table) {}

  // Inserts the visit's record or, when the visit has one, replaces its form
  // fields (visit, participant and creation time stay), in one statement on
  // the unique visit (run by q, the save's transaction); the stored row is
  // read back into rec.
  platform::Expected<void> Upsert(const platform::db::Querier& q, const platform::Context& ctx, Record& rec) const {
    namespace db = platform::db;
    static const std::string set = TakeExcluded(kForm);
    db::Args args;
    const std::string sql = "INSERT INTO " + table_ + " " + db::InsertList(args, rec, kInsert) +
                            " ON CONFLICT (visit_id) DO UPDATE SET " + set +
                            ", updated_at = CURRENT_TIMESTAMP RETURNING " + db::Columns(kAll);
    return db::WriteReturning(q, ctx, rec, {}, sql, args);
  }

  platform::Expected<std::optional<Record>> GetByVisitID(const platform::Context& ctx,
                                                         const platform::Uuid& visit_id) const {
    return pool_->template SelectOne<Record>(ctx,
                                             "SELECT " + platform::db::Columns(kAll) + " FROM " + table_ +
                                                 " WHERE visit_id = $1 ORDER BY created_at DESC LIMIT 1",
                                             visit_id);
  }

 private:
  static constexpr auto kAll = platform::db::AllColumns<Record>();
  static constexpr auto kInsert = platform::db::ColumnsExcept<Record>({"id", "created_at", "updated_at"});
  static constexpr auto kForm =
      platform::db::ColumnsExcept<Record>({"id", "visit_id", "participant_id", "created_at", "updated_at"});

  std::shared_ptr<platform::db::Pool> pool_;
  std::string table_;
};

// The rules of a register: the visit and the participant must be the
// centre's. A database failure is logged and answered without its text
// ("Failed to save <record>", "Failed to get <record>").
template <class Record, class Request>
class VisitRecordService {
 public:
  VisitRecordService(std::shared_ptr<platform::db::Pool> pool, std::string_view table, std::string_view record)
      : store_(pool, table), pool_(std::move(pool)), record_(record) {}

  // 404 "Visit not found" / "Participant not found" when the centre has no
  // such visit or participant; nothing is stored then. Both are checked and
  // held in the save's transaction.
  platform::Expected<Record> Upsert(const platform::Scope& s, const Request& req) const {
    Record rec;
    platform::CopyMembers(rec, req);
    auto done = pool_->InTx(s.ctx, [&](platform::db::Tx& tx) -> platform::Expected<void> {
      if (auto visit = CheckVisit(pool_, s, req.visit_id, &tx); !visit) return visit;
      if (auto participant = CheckParticipant(pool_, s, req.participant_id, &tx); !participant) return participant;
      return store_.Upsert(tx, s.ctx, rec);
    });
    if (!done) return platform::PassOrUnexpected(done.error(), "Failed to save " + record_);
    return rec;
  }

  // 404 "Visit not found" for a visit the centre does not have; none for
  // one of its visits without a record.
  platform::Expected<std::optional<Record>> GetByVisitID(const platform::Scope& s,
                                                         const platform::Uuid& visit_id) const {
    if (auto visit = CheckVisit(pool_, s, visit_id); !visit)
      return platform::PassOrUnexpected(visit.error(), "Failed to find visit");
    auto found = store_.GetByVisitID(s.ctx, visit_id);
    if (!found) return platform::Unexpected(found.error(), "Failed to get " + record_);
    return found;
  }

 private:
  VisitRecordStore<Record> store_;
  std::shared_ptr<platform::db::Pool> pool_;
  std::string record_;
};

}  // namespace area::programme
