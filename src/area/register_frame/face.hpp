#pragma once
// The face of the register frame: what the visit-bound programme registers
// (immunization, family planning, MTBS, MTBM, nutrition, adolescent health)
// build on. A register record names the medical record and the visit it was
// taken at, carries the programme's form fields and who created and last
// changed it; it belongs to the health centre of its visit, which every
// statement here checks.
//
// A register describes its form once, in the table's order, and names
// itself:
//
//   struct NutritionForm { int64_t umur_bulan = 0; ... };
//   BOOST_DESCRIBE_STRUCT(NutritionForm, (), (umur_bulan, ...))
//
//   struct NutritionRegister : register_frame::Forms<NutritionForm> {
//     static constexpr Names kNames{...};
//     // The update rule: which fields the request overwrites.
//     static void Overwrite(Record& rec, const UpdateRequest& req);
//   };
//
// Forms<Form> gives the record (Entry: id, the visit refs, the form, the
// stamps and the authors), the create body (the visit refs and the form),
// the update body (the form) and the answer (the record; a register whose
// answer leaves the authors out names EntryAnswer<Form>). Register<Module> gives
// create, the reads, update and delete with the register audit entry, and
// DeclareRoutes (area/register_frame/face_routes.hpp) its five routes. The
// form fields are copied by name from the create request; nothing is
// computed from them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/db/write.hpp"
#include "platform/describe.hpp"
#include "platform/error.hpp"
#include "platform/internal.hpp"
#include "platform/records.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace audit {
class AuditService;
}

namespace area::register_frame {

// ---------------------------------------------------------------- records

// The parts of a register row around its form, in the table's order.
struct Key {
  platform::Uuid id;
};
BOOST_DESCRIBE_STRUCT(Key, (), (id))
// The medical record and the visit the row was taken at.
struct VisitRefs {
  platform::Uuid medical_record_id;
  platform::Uuid visit_id;
};
BOOST_DESCRIBE_STRUCT(VisitRefs, (), (medical_record_id, visit_id))
struct Stamps {
  platform::Time created_at;
  platform::Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Stamps, (), (created_at, updated_at))
struct Authors {
  std::optional<platform::Uuid> created_by;
  std::optional<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(Authors, (), (created_by, updated_by))

// The row of a register: every column, JSON keys = column names.
template <class Form>
struct Entry : Key, VisitRefs, Form, Stamps, Authors {
  BOOST_DESCRIBE_CLASS(Entry, (Key, VisitRefs, Form, Stamps, Authors), (), (), ())
};
// The row without its authors, for the registers that answer so.
template <class Form>
struct EntryAnswer : Key, VisitRefs, Form, Stamps {
  BOOST_DESCRIBE_CLASS(EntryAnswer, (Key, VisitRefs, Form, Stamps), (), (), ())
};
// The create body: the visit refs and the form.
template <class Form>
struct CreateBody : VisitRefs, Form {
  BOOST_DESCRIBE_CLASS(CreateBody, (VisitRefs, Form), (), (), ())
};

// The records of a register whose form is Form; the update body is the form.
template <class Form>
struct Forms {
  using Record = Entry<Form>;
  using CreateRequest = CreateBody<Form>;
  using UpdateRequest = Form;
  using Response = Entry<Form>;
};

// ---------------------------------------------------------------- rules

// What one register calls itself.
struct Names {
  std::string_view table;          // "kia_immunizations"
  std::string_view record;         // "KIA immunization": "... not found", "Failed to create ..."
  std::string_view resource_type;  // of the register audit entry
  std::string_view create_action;
  std::string_view update_action;
  std::string_view delete_action;  // empty: the register's delete writes no entry
  std::string_view visit_key;      // the create metadata's key of the visit: "visit" or "visit_id"
};

// A failure of a layer below is logged with its cause and message and
// answered 500 "An unexpected error occurred" (platform::Unexpected); an
// absent record 404 with the message and no error list (platform::NewBareError).

// The visit-record check of a create, inside its transaction: the medical
// record must be one of the actor's centre and of the request's visit, and it
// is held (FOR SHARE) until the insert commits, and so is the visit's living
// patient (visit::HoldVisit). 404 "Medical record not found" for an unknown
// one (another centre's too), 422 "visit ID does not match medical record"
// for one of another visit, 404 "Visit not found" when the visit's patient
// is deleted; a failed read is the database's error as it is.
platform::Expected<void> CheckVisitRecord(const platform::db::Querier& q, const platform::Actor& a,
                                          const platform::Uuid& medical_record_id, const platform::Uuid& visit_id);

// 404 "<record><tail>" without an error list ("Tb assessment not found").
// Built out of line: g++ 12, optimising a message built and moved here,
// takes the moved temporary's short-string buffer for a 32-byte object and
// warns of a copy past it (-Warray-bounds), which is not there.
std::shared_ptr<const platform::AppError> RecordNotFound(std::string_view record, std::string_view tail);

// Writes the register audit entry of the actor's centre: on create the
// metadata names the visit under names.visit_key, otherwise the path id under
// "id". A failed write is logged by the audit service; the operation stands.
void WriteAudit(::audit::AuditService& audit, const platform::Actor& a, const Names& names, std::string_view action,
                std::string_view op, const platform::Uuid& resource_id, std::string_view key,
                const platform::Uuid& value);

// The SQL of a register table, from the record's description.
template <class Record>
class Store {
 public:
  Store(std::shared_ptr<platform::db::Pool> pool, std::string_view table) : pool_(std::move(pool)), table_(table) {}

  // Inserts every column but the three the database sets, which it reads
  // back, after check(tx) passed in the same transaction (its error is given
  // back unchanged, nothing stored).
  template <class Check>
  platform::Expected<void> Create(const platform::Context& ctx, Record& rec, Check&& check) const {
    namespace db = platform::db;
    return pool_->InTx(ctx, [&](db::Tx& tx) -> platform::Expected<void> {
      if (auto ok = check(static_cast<const db::Querier&>(tx)); !ok) return ok;
      db::Args args;
      std::string sql =
          "INSERT INTO " + table_ + " " + db::InsertList(args, rec, kInsert) + " RETURNING id, created_at, updated_at";
      return db::WriteReturning(tx, ctx, rec, {}, sql, args);
    });
  }

  // The record of the centre.
  platform::Expected<std::optional<Record>> FindByID(const platform::Scope& s, const platform::Uuid& id) const {
    return pool_->template SelectOne<Record>(s.ctx, Select() + " WHERE r.id = $1 AND v.puskesmas_id = $2", id,
                                             s.puskesmas_id);
  }

  // The newest record of the centre's visit.
  platform::Expected<std::optional<Record>> FindByVisit(const platform::Scope& s, const platform::Uuid& visit) const {
    return pool_->template SelectOne<Record>(
        s.ctx,
        Select() + " WHERE r.visit_id = $1 AND v.puskesmas_id = $2 ORDER BY r.created_at DESC, r.id DESC LIMIT 1",
        visit, s.puskesmas_id);
  }

  // Loads the centre's record under a row lock, lets change() overwrite it
  // and stores the form fields and updated_by (the actor) with the current
  // time, all in one transaction; gives the stored row, or none when the
  // centre has no such record.
  template <class Change>
  platform::Expected<std::optional<Record>> Update(const platform::Actor& a, const platform::Uuid& id,
                                                   Change&& change) const {
    namespace db = platform::db;
    std::optional<Record> out;
    auto done = pool_->InTx(a.ctx, [&](db::Tx& tx) -> platform::Expected<void> {
      auto stored = db::LockedUpdate<Record>(
          tx, a.ctx, {"", Select() + " WHERE r.id = $1 AND v.puskesmas_id = $2 FOR UPDATE OF r", id, a.puskesmas_id},
          [&](Record& rec) {
            change(rec);
            rec.updated_by = a.user_id;
          },
          [&](db::Args& args, const Record& rec) {
            args.Append(rec.id);
            return "UPDATE " + table_ + " SET " + db::Assignments(args, rec, kWritable) +
                   ", updated_at = CURRENT_TIMESTAMP WHERE id = $1 RETURNING " + db::Columns(kAll);
          },
          {});
      if (!stored) return platform::Fail(stored.error());
      out = std::move(*stored);
      return {};
    });
    if (!done) return platform::Fail(done.error());
    return out;
  }

  // Deletes the centre's record; false when it has none.
  platform::Expected<bool> Delete(const platform::Scope& s, const platform::Uuid& id) const {
    auto n = pool_->Exec(
        s.ctx,
        "DELETE FROM " + table_ + " r USING visits v WHERE r.id = $1 AND v.id = r.visit_id AND v.puskesmas_id = $2", id,
        s.puskesmas_id);
    if (!n) return platform::Fail(n.error());
    return *n > 0;
  }

 private:
  static constexpr auto kAll = platform::db::AllColumns<Record>();
  static constexpr auto kInsert = platform::db::ColumnsExcept<Record>({"id", "created_at", "updated_at"});
  // The form fields and updated_by; the identifiers and the creation stay.
  static constexpr auto kWritable = platform::db::ColumnsExcept<Record>(
      {"id", "medical_record_id", "visit_id", "created_at", "updated_at", "created_by"});

  [[nodiscard]] std::string Select() const {
    return "SELECT " + platform::db::Columns(kAll, "r") + " FROM " + table_ + " r JOIN visits v ON v.id = r.visit_id";
  }

  std::shared_ptr<platform::db::Pool> pool_;
  std::string table_;
};

// A register: its records and the audit trail.
template <class M>
class Register {
 public:
  using Record = typename M::Record;
  using Response = typename M::Response;

  Register(std::shared_ptr<platform::db::Pool> pool, std::shared_ptr<::audit::AuditService> audit)
      : store_(std::move(pool), M::kNames.table), audit_(std::move(audit)) {}

  static Response Answer(const Record& rec) {
    if constexpr (std::is_same_v<Response, Record>) {
      return rec;
    } else {
      return platform::Copied<Response>(rec);
    }
  }

  // The medical record is checked and held in the insert's transaction: a
  // record that is not the centre's (or goes meanwhile) stores nothing.
  platform::Expected<Response> Create(const platform::Actor& a, const typename M::CreateRequest& req) const {
    Record rec;
    platform::CopyMembers(rec, req);
    rec.created_by = a.user_id;
    rec.updated_by = a.user_id;
    auto check = [&](const platform::db::Querier& q) {
      return CheckVisitRecord(q, a, req.medical_record_id, req.visit_id);
    };
    if (auto r = store_.Create(a.ctx, rec, check); !r) {
      return platform::PassOrUnexpected(r.error(), "Failed to create " + std::string(M::kNames.record));
    }
    WriteAudit(*audit_, a, M::kNames, M::kNames.create_action, "create", rec.id, M::kNames.visit_key, req.visit_id);
    return Answer(rec);
  }

  // The stored record after the module's update rule.
  platform::Expected<Response> Update(const platform::Actor& a, const platform::Uuid& id,
                                      const typename M::UpdateRequest& req) const {
    auto rec = store_.Update(a, id, [&](Record& r) { M::Overwrite(r, req); });
    if (!rec) return platform::Unexpected(rec.error(), "Failed to update " + std::string(M::kNames.record));
    if (!*rec) return platform::Fail(NotFound());
    WriteAudit(*audit_, a, M::kNames, M::kNames.update_action, "update", (*rec)->id, "id", id);
    return Answer(**rec);
  }

  platform::Expected<void> Delete(const platform::Actor& a, const platform::Uuid& id) const {
    auto gone = store_.Delete(a, id);
    if (!gone) return platform::Unexpected(gone.error(), "Failed to delete " + std::string(M::kNames.record));
    if (!*gone) return platform::Fail(NotFound());
    if (!M::kNames.delete_action.empty())
      WriteAudit(*audit_, a, M::kNames, M::kNames.delete_action, "delete", id, "id", id);
    return {};
  }

  platform::Expected<std::optional<Record>> FindByID(const platform::Scope& s, const platform::Uuid& id) const {
    auto rec = store_.FindByID(s, id);
    if (!rec) return platform::Unexpected(rec.error(), "Failed to get " + std::string(M::kNames.record));
    return rec;
  }
  platform::Expected<std::optional<Record>> FindByVisit(const platform::Scope& s, const platform::Uuid& visit) const {
    auto rec = store_.FindByVisit(s, visit);
    if (!rec) return platform::Unexpected(rec.error(), "Failed to get " + std::string(M::kNames.record) + " by visit");
    return rec;
  }

  // The reads that answer an absent record 404 "<record> not found" and
  // "<record> not found for visit".
  platform::Expected<Response> GetByID(const platform::Scope& s, const platform::Uuid& id) const {
    auto rec = FindByID(s, id);
    if (!rec) return platform::Fail(rec.error());
    if (!*rec) return platform::Fail(NotFound());
    return Answer(**rec);
  }
  platform::Expected<Response> GetByVisit(const platform::Scope& s, const platform::Uuid& visit) const {
    auto rec = FindByVisit(s, visit);
    if (!rec) return platform::Fail(rec.error());
    if (!*rec) return platform::Fail(RecordNotFound(M::kNames.record, " not found for visit"));
    return Answer(**rec);
  }

 private:
  static std::shared_ptr<const platform::AppError> NotFound() { return RecordNotFound(M::kNames.record, " not found"); }

  Store<Record> store_;
  std::shared_ptr<::audit::AuditService> audit_;
};

}  // namespace area::register_frame
