#pragma once
// The two shapes every write of a record takes, said once.
//
// A write that reads its row back: an INSERT or UPDATE ... RETURNING the
// columns the database set, read into the record by column name; a
// statement that gives no row is a failure, never a success or an absence.
//
//   if (auto ok = db::WriteReturning(tx, ctx, rec, "failed to create poli",
//                                    "INSERT INTO polis ... RETURNING created_at", args); !ok)
//     return ok;
//
// A locked update: the row read under its lock (SELECT ... FOR UPDATE), the
// change applied to what it holds, the row written back (UPDATE ...
// RETURNING), all in the caller's transaction, so that a concurrent writer
// applies its change to what this one stored.
//
//   auto stored = db::LockedUpdate<Poli>(
//       tx, ctx, {"failed to get poli", select + " WHERE id = $1 AND puskesmas_id = $2 FOR UPDATE", id, centre},
//       [&](Poli& p) { p.name = name; },
//       [&](db::Args& args, const Poli& p) {
//         return "UPDATE polis SET " + db::Assignments(args, p, kEditable) + " WHERE id = " + args.Add(p.id) +
//                " RETURNING updated_at";
//       },
//       "failed to update poli");
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/context.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/error.hpp"

namespace platform::db {

// The outcome of an INSERT or UPDATE ... RETURNING (Querier::SelectInto's)
// that must give its row: a failure reads "<what>: <cause>", no row
// "<what>: no row returned". An empty what leaves the cause as it is and
// says "no row returned".
inline platform::Expected<void> Returned(const platform::Expected<bool>& stored, std::string_view what) {
  if (!stored) return platform::Fail(what.empty() ? stored.error() : stored.error().Wrap(what));
  if (*stored) return {};
  if (what.empty()) return platform::Fail("no row returned");
  return platform::Fail(platform::Cat(what, ": no row returned"));
}

// Runs an INSERT or UPDATE ... RETURNING and reads its one row into rec by
// column name (a plain type: the first column), failing as Returned says.
template <class T, class... A>
platform::Expected<void> WriteReturning(const Querier& q, const platform::Context& ctx, T& rec, std::string_view what,
                                        std::string_view sql, const A&... args) {
  return Returned(q.SelectInto(ctx, rec, sql, args...), what);
}

// The read of a locked update: what a failed read says ("failed to find
// patient"), then the SELECT ... FOR UPDATE of at most one row and its
// parameters. An empty failed leaves the cause as it is.
struct LockedRead {
  template <class... A>
  LockedRead(std::string failed_, std::string sql_, const A&... args_)
      : failed(std::move(failed_)), sql(std::move(sql_)) {
    (args.Append(args_), ...);
  }
  std::string failed;
  std::string sql;
  Args args;
};

// Reads the row under its lock, lets apply change it and writes it back with
// the UPDATE ... RETURNING that write(args, rec) builds (its values added to
// args), reading the returned columns into it; inside tx. Gives the stored
// record, or none when the read finds no row or apply leaves the row as it
// is.
//
// read is a LockedRead, or a callable read(tx) giving
// Expected<std::optional<T>> (a row read with more than its description).
// apply(rec) or apply(tx, rec) gives nothing, Expected<void> or
// Expected<bool> (false: leave the row as it is); its failure is given back
// unchanged. A failed read is wrapped in read.failed, a failed write in
// failed (as Returned says); a write that gives no row fails too, as the
// locked row is there to be written.
template <class T, class Read = LockedRead, class Apply, class Write>
platform::Expected<std::optional<T>> LockedUpdate(Tx& tx, const platform::Context& ctx, const Read& read, Apply&& apply,
                                                  Write&& write, std::string_view failed) {
  platform::Expected<std::optional<T>> found;
  if constexpr (std::is_same_v<Read, LockedRead>) {
    found = tx.SelectOne<T>(ctx, read.sql, read.args);
    if (!found && !read.failed.empty()) return platform::Fail(found.error().Wrap(read.failed));
  } else {
    found = read(tx);
  }
  if (!found) return platform::Fail(std::move(found.error()));
  if (!*found) return std::optional<T>();
  T rec = std::move(**found);

  auto applied = [&] {
    if constexpr (std::invocable<Apply&, Tx&, T&>) {
      return apply(tx, rec);
    } else {
      return apply(rec);
    }
  };
  using Outcome = decltype(applied());
  if constexpr (std::is_void_v<Outcome>) {
    applied();
  } else if constexpr (std::is_same_v<Outcome, platform::Expected<void>>) {
    if (auto ok = applied(); !ok) return platform::Fail(std::move(ok.error()));
  } else {
    static_assert(std::is_same_v<Outcome, platform::Expected<bool>>,
                  "apply gives nothing, Expected<void> or Expected<bool>");
    auto go = applied();
    if (!go) return platform::Fail(std::move(go.error()));
    if (!*go) return std::optional<T>();
  }

  Args args;
  const std::string sql = write(args, static_cast<const T&>(rec));
  if (auto ok = WriteReturning(tx, ctx, rec, failed, sql, args); !ok) return platform::Fail(std::move(ok.error()));
  return std::optional<T>(std::move(rec));
}

}  // namespace platform::db
