#pragma once
// Our thin layer over libpq: a pool with statistics, $n parameters, typed row
// reading, transactions, a per-connection prepared-statement cache and
// cancellation at the caller's deadline.
//
//   auto pool = db::Pool::Open({.conninfo = "postgres://...", .max_open = 10});
//   auto rows = (*pool)->Query(ctx, "SELECT id, name FROM users WHERE name = $1", name);
//   std::vector<User> users = db::ScanAll<User>(*rows);
//
// Parameters are passed as values and sent as text: std::string, string_view,
// const char* (null pointer: NULL), integers, double (shortest text that reads
// back exactly), bool, platform::Uuid, platform::Time (timestamptz text),
// platform::Date, platform::RawJson (jsonb; empty text is NULL, "null" is the
// JSON null), std::vector<T> and platform::List<T> (array literal; a null List
// is NULL), std::optional<T> and std::nullopt (NULL when empty), db::Args (a
// list built at run time, spliced in place). Other types: specialise
// db::Encoder<T> with `static std::optional<std::string> Encode(const T&)`.
//
// Rows are read by index (Row::Get<T>(i), Row::IsNull(i)) or by column name
// into described records (Select<T>/SelectOne<T>, or ReadRows<T>/ReadOne<T>
// over rows already fetched); the reading of columns and records, and the
// statements made from a record's description, are in platform/db/described.hpp,
// which the sources that read rows include (the repositories). This header
// is what a service needs: the pool, transactions, queries and parameters.
//
// Errors are platform::Error values. Server errors read
//   "ERROR: duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)"
// and carry the SQLSTATE and the constraint name as fields that survive any
// Wrap: SqlState(err) and Constraint(err) give them, IsUniqueViolation(err)
// tests for 23505. A query stopped by its context fails with exactly "context
// deadline exceeded" or "context canceled". Nothing more of it is sent: a
// statement only partly sent never runs (its connection is closed). One sent
// whole is cancelled (the cancel request runs on the blocking pool, waited
// for through the fibers) and cancelled again every 250 ms until the server
// says it ended; the connection goes back to the pool when the server
// confirms that it stopped the statement (it is closed otherwise). A read, or
// a statement inside a transaction before its COMMIT, is given up after 2 s
// without that answer; a write outside a transaction, or a COMMIT, is waited
// for until its outcome is known, or until Pool::StopSettling (its request's
// outcome is then unknown). A statement outside a transaction that had ended
// without an error before a cancel reached it is given its answer instead:
// what it did stands (Effect says what a write then makes of the request). A
// transaction that a deadlock or a serialization failure ended runs again
// (Pool::InTx).
//
// A host's name is looked up on the blocking pool within the caller's time
// (platform::net::ResolveHost) and dialled by its addresses. Every session
// checks each second, while it runs a statement, that its client is there
// (client_connection_check_interval).
//
// Every connection runs with TimeZone UTC and DateStyle ISO, so times come
// back as "2024-03-15 08:30:00.1234+00"; its app.local_zone names the zone
// of the server's local day (PoolOptions::local_zone), which SQL reads as
// local_today().
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/context.hpp"
#include "platform/db/stats.hpp"
#include "platform/error.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

struct pg_result;  // libpq's PGresult

namespace platform::db {

// ---------------------------------------------------------------- errors

// The five-character SQLSTATE of a database error, or "".
inline std::string SqlState(const platform::Error& e) { return e.SqlState(); }
// The constraint a database error names (a unique key, a foreign key), or "".
inline std::string Constraint(const platform::Error& e) { return e.Constraint(); }
inline bool IsUniqueViolation(const platform::Error& e) { return SqlState(e) == "23505"; }
inline bool IsForeignKeyViolation(const platform::Error& e) { return SqlState(e) == "23503"; }
// True when the error is the context's own ("context deadline exceeded",
// "context canceled"), also inside a wrapped error.
bool IsContextError(const platform::Error& e);
// A deadlock (40P01) or a serialization failure (40001): the server ended the
// transaction to let another one through, and running it again from the
// start succeeds or fails as a run that met no one would.
inline bool IsConflict(const platform::Error& e) { return e.IsConflict(); }

// ---------------------------------------------------------------- parameters

template <class T>
struct Encoder;  // specialise for own types

namespace detail {
using platform::traits::IsList;
using platform::traits::IsOmit;
using platform::traits::IsOptional;
using platform::traits::IsVector;
template <class>
inline constexpr bool kAlwaysFalse = false;

std::string FormatDouble(double v);
// Appends one element of an array literal (quoted; NULL when empty).
void AppendArrayElement(std::string& out, const std::optional<std::string>& element);
bool ParseInt64(std::string_view s, int64_t& out);
bool ParseUint64(std::string_view s, uint64_t& out);
bool ParseDouble(std::string_view s, double& out);
bool ParseBool(std::string_view s, bool& out);
// A one-dimensional array literal ("{a,\"b c\",NULL}"); NULL elements empty.
bool ParseArray(std::string_view s, std::vector<std::optional<std::string>>& out);
bool ParseTime(std::string_view s, platform::Time& out);
bool ParseDate(std::string_view s, platform::Date& out);

template <class T>
std::optional<std::string> EncodeValue(const T& v);

template <class C>
std::string EncodeArray(const C& items) {
  std::string out = "{";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    AppendArrayElement(out, EncodeValue(item));
  }
  out.push_back('}');
  return out;
}

template <class T>
std::optional<std::string> EncodeValue(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::nullopt_t> || std::is_same_v<D, std::nullptr_t>) {
    return std::nullopt;
  } else if constexpr (IsOptional<D>::value) {
    if (!v) return std::nullopt;
    return EncodeValue(*v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_same_v<D, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return FormatDouble(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, platform::Uuid>) {
    return v.String();
  } else if constexpr (std::is_same_v<D, platform::Time>) {
    return v.PostgresText();
  } else if constexpr (std::is_same_v<D, platform::DayTime>) {
    if (v.IsZero()) return std::nullopt;
    return v.FormatDate();
  } else if constexpr (std::is_same_v<D, platform::Date>) {
    return v.String();
  } else if constexpr (std::is_same_v<D, platform::RawJson>) {
    if (v.text.empty()) return std::nullopt;
    return v.text;
  } else if constexpr (IsOmit<D>::value) {
    return EncodeValue(v.value);
  } else if constexpr (IsList<D>::value) {
    if (v.is_null && v.empty()) return std::nullopt;
    return EncodeArray(v);
  } else if constexpr (IsVector<D>::value) {
    return EncodeArray(v);
  } else if constexpr (requires { Encoder<D>::Encode(v); }) {
    return Encoder<D>::Encode(v);
  } else {
    static_assert(kAlwaysFalse<D>, "no database text form for this type: specialise db::Encoder");
  }
}
}  // namespace detail

// Parameters gathered at run time, for SQL built piece by piece:
//   db::Args args;
//   sql += " AND name ILIKE " + args.Add("%" + q + "%");   // appends "$1"
//   pool->Query(ctx, sql, args);
class Args {
 public:
  // Adds a value and gives its placeholder ("$n").
  template <class T>
  std::string Add(const T& v) {
    Append(v);
    // Appended rather than "$" + to_string(...): g++ 12 at -O2 reports a
    // false -Wrestrict on that form (GCC bug 105329).
    std::string placeholder = "$";
    placeholder += std::to_string(items_.size());
    return placeholder;
  }
  template <class T>
  void Append(const T& v) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Args>) {
      items_.insert(items_.end(), v.items_.begin(), v.items_.end());
      plan_once_ = plan_once_ || v.plan_once_;
    } else {
      items_.push_back(detail::EncodeValue(v));
    }
  }
  [[nodiscard]] size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  // Marks a statement whose best plan is the same for any values (its shape
  // fixed by its text): a prepared statement is then planned once per
  // connection rather than for each run's values.
  void PlanOnce() { plan_once_ = true; }
  [[nodiscard]] bool PlannedOnce() const { return plan_once_; }
  // Text of each parameter; empty means NULL.
  [[nodiscard]] const std::vector<std::optional<std::string>>& Items() const { return items_; }

 private:
  std::vector<std::optional<std::string>> items_;
  bool plan_once_ = false;
};

// ---------------------------------------------------------------- reading

namespace detail {
// The reading of a column into a T and of rows into records, defined in
// platform/db/described.hpp: a source that reads rows (Row::Get, Select,
// SelectOne, SelectInto) includes it, or does not compile.
template <class T>
struct Reader;
}  // namespace detail

// ---------------------------------------------------------------- results

// The server's answer to one statement (owns the PGresult).
class Result {
 public:
  explicit Result(pg_result* res) : res_(res) {}
  ~Result();
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  [[nodiscard]] int RowCount() const;
  [[nodiscard]] int ColumnCount() const;
  [[nodiscard]] std::string_view ColumnName(int col) const;
  // -1 when absent; the search starts at column `from` (where the caller
  // expects it) and goes round.
  [[nodiscard]] int ColumnIndex(std::string_view name, int from = 0) const;
  [[nodiscard]] bool IsNull(int row, int col) const;
  [[nodiscard]] std::string_view Value(int row, int col) const;
  // Rows inserted, updated, deleted or returned, from the command tag.
  [[nodiscard]] int64_t Affected() const;
  [[nodiscard]] std::string CommandTag() const;

 private:
  pg_result* res_;
};

class Row {
 public:
  Row(std::shared_ptr<const Result> res, int row) : res_(std::move(res)), row_(row) {}

  [[nodiscard]] int ColumnCount() const { return res_->ColumnCount(); }
  [[nodiscard]] std::string_view ColumnName(int col) const { return res_->ColumnName(col); }
  [[nodiscard]] int ColumnIndex(std::string_view name) const { return res_->ColumnIndex(name); }
  // A column out of range counts as NULL.
  [[nodiscard]] bool IsNull(int col) const { return col < 0 || col >= res_->ColumnCount() || res_->IsNull(row_, col); }
  // The column's text as the server sent it ("" for NULL).
  [[nodiscard]] std::string_view Text(int col) const {
    return IsNull(col) ? std::string_view() : res_->Value(row_, col);
  }

  // The column as T; NULL, an absent column or unreadable text give T{}.
  template <class T>
  [[nodiscard]] T Get(int col) const {
    T out{};
    if (!TryGet(col, out)) out = T{};
    return out;
  }
  template <class T>
  [[nodiscard]] T Get(std::string_view column) const {
    return Get<T>(ColumnIndex(column));
  }
  // False when the text cannot be read as T (NULL reads as T{}).
  template <class T>
  bool TryGet(int col, T& out) const {
    return detail::Reader<T>::Field(IsNull(col), Text(col), out);
  }
  // Reads the columns in order into the given variables.
  template <class... T>
  platform::Expected<void> Scan(T&... out) const {
    if (static_cast<int>(sizeof...(T)) > ColumnCount())
      return platform::Fail(platform::Cat("number of field descriptions must equal number of destinations, got ",
                                          ColumnCount(), " and ", sizeof...(T)));
    int col = 0;
    int bad = -1;
    auto one = [&](auto& dest) {
      if (bad < 0 && !TryGet(col, dest)) bad = col;
      ++col;
    };
    (one(out), ...);
    if (bad >= 0)
      return platform::Fail(platform::Cat("can't scan into dest[", bad, "] (col: ", std::string(ColumnName(bad)), ")"));
    return {};
  }
  [[nodiscard]] const std::shared_ptr<const Result>& result() const { return res_; }
  [[nodiscard]] int index() const { return row_; }

 private:
  std::shared_ptr<const Result> res_;
  int row_;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const Result> res) : res_(std::move(res)) {}

  [[nodiscard]] size_t size() const { return res_ ? static_cast<size_t>(res_->RowCount()) : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] int ColumnCount() const { return res_ ? res_->ColumnCount() : 0; }
  [[nodiscard]] std::string_view ColumnName(int col) const { return res_->ColumnName(col); }
  [[nodiscard]] int ColumnIndex(std::string_view name, int from = 0) const {
    return res_ ? res_->ColumnIndex(name, from) : -1;
  }
  [[nodiscard]] int64_t Affected() const { return res_ ? res_->Affected() : 0; }
  [[nodiscard]] std::string CommandTag() const { return res_ ? res_->CommandTag() : std::string(); }
  [[nodiscard]] Row operator[](size_t i) const { return Row(res_, static_cast<int>(i)); }

  class iterator {
   public:
    iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_;
    size_t i_;
  };
  [[nodiscard]] iterator begin() const { return iterator(this, 0); }
  [[nodiscard]] iterator end() const { return iterator(this, size()); }

 private:
  std::shared_ptr<const Result> res_;
};

// ---------------------------------------------------------------- statements

// A sort key a list accepts and the column it sorts by.
struct SortKey {
  std::string_view key;
  std::string_view column;
};

// "<column> ASC|DESC" for a list's sort_by and sort_order: the column of the
// accepted key, else the fallback's; the other direction than the default
// only for its name in any letter case ("desc" when ascending is the default).
std::string OrderBy(std::initializer_list<SortKey> keys, std::string_view by, std::string_view fallback,
                    std::string_view order, bool ascending_by_default);
// ---------------------------------------------------------------- running SQL

// What a statement does to stored rows, as the entry point that runs it
// says: Query, QueryRow, Select and SelectOne read; Exec, SelectInto, Write,
// WriteRow and WriteOne write. Outside a transaction a write that answers
// has committed, and settles a request's context (Context::MarkCommitted)
// as a COMMIT does, whatever its command tag reads (a WITH ... INSERT ...
// SELECT reads "SELECT"); a read never does, so that a request its client
// left stays closed by its client until something of it is stored. A write
// outside a transaction must therefore run through a write entry point.
enum class Effect { Read, Write };

// What the pool, a connection and a transaction have in common.
class Querier {
 public:
  virtual ~Querier() = default;

  template <class... A>
  platform::Expected<Rows> Query(const platform::Context& ctx, std::string_view sql, const A&... args) const {
    return RunWith(ctx, Effect::Read, sql, args...);
  }

  // A statement that changes rows, its rows as Query gives them: a
  // WITH ... INSERT ... SELECT, an UPDATE ... RETURNING whose missing row is
  // an absence (read it with ReadOne).
  template <class... A>
  platform::Expected<Rows> Write(const platform::Context& ctx, std::string_view sql, const A&... args) const {
    return RunWith(ctx, Effect::Write, sql, args...);
  }

  // The first row, or nullopt when the statement gave none.
  template <class... A>
  platform::Expected<std::optional<Row>> QueryRow(const platform::Context& ctx, std::string_view sql,
                                                  const A&... args) const {
    return FirstRow(Query(ctx, sql, args...));
  }

  // QueryRow and SelectOne of a write: an UPDATE ... RETURNING that may
  // touch no row, an INSERT ... SELECT ... RETURNING that may find none.
  template <class... A>
  platform::Expected<std::optional<Row>> WriteRow(const platform::Context& ctx, std::string_view sql,
                                                  const A&... args) const {
    return FirstRow(Write(ctx, sql, args...));
  }
  template <class T, class... A>
  platform::Expected<std::optional<T>> WriteOne(const platform::Context& ctx, std::string_view sql,
                                                const A&... args) const {
    auto rows = Write(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    return detail::Reader<T>::One(*rows);
  }

  // A write: the number of rows the statement touched.
  template <class... A>
  platform::Expected<int64_t> Exec(const platform::Context& ctx, std::string_view sql, const A&... args) const {
    auto rows = Write(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    return rows->Affected();
  }

  // Query + ReadRows: every row as a T, failing on text that does not read
  // as its member.
  template <class T, class... A>
  platform::Expected<std::vector<T>> Select(const platform::Context& ctx, std::string_view sql,
                                            const A&... args) const {
    auto rows = Query(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    return detail::Reader<T>::All(*rows);
  }

  // Query + ReadOne: the first row, nullopt when there is none.
  template <class T, class... A>
  platform::Expected<std::optional<T>> SelectOne(const platform::Context& ctx, std::string_view sql,
                                                 const A&... args) const {
    auto rows = Query(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    return detail::Reader<T>::One(*rows);
  }

  // A write: reads the statement's first row into rec by column name (an
  // INSERT or UPDATE ... RETURNING the columns the database set); false when
  // the statement gave no row.
  template <class T, class... A>
  platform::Expected<bool> SelectInto(const platform::Context& ctx, T& rec, std::string_view sql,
                                      const A&... args) const {
    auto rows = Write(ctx, sql, args...);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return false;
    std::string err;
    if (!detail::Reader<T>::First(*rows, rec, &err)) return platform::Fail(std::move(err));
    return true;
  }

  // Runs text of one or more statements without parameters (the simple
  // protocol): migration files, DDL. The first failing statement's error.
  virtual platform::Expected<void> ExecScript(const platform::Context& ctx, std::string_view sql) const = 0;

 protected:
  virtual platform::Expected<Rows> Run(const platform::Context& ctx, Effect effect, std::string_view sql,
                                       const Args& args) const = 0;

 private:
  template <class... A>
  platform::Expected<Rows> RunWith(const platform::Context& ctx, Effect effect, std::string_view sql,
                                   const A&... args) const {
    Args params;
    (params.Append(args), ...);
    return Run(ctx, effect, sql, params);
  }
  // The first of the rows, or nullopt when there are none.
  static platform::Expected<std::optional<Row>> FirstRow(platform::Expected<Rows> rows) {
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<Row>();
    return std::optional<Row>((*rows)[0]);
  }
};

struct PoolOptions {
  std::string conninfo;                       // a postgres:// URI or key=value text
  int max_open = 25;                          // most connections, busy and idle together
  int min_idle = 0;                           // fewest connections kept open (kept by the health check)
  int max_idle = -1;                          // most idle connections kept (-1: no limit)
  std::chrono::nanoseconds max_lifetime{0};   // age at which a connection is replaced (0: never)
  std::chrono::nanoseconds max_idle_time{0};  // idle time after which one is closed (0: never)
  // Period of the background check of idle connections (0: no thread; idle
  // connections are then expired when the pool is next used).
  std::chrono::nanoseconds health_check_period{0};
  // Statements prepared per connection (0: none, every query is parsed anew).
  size_t statement_cache_size = 256;
  // The zone whose day is the sessions' local day (their app.local_zone, read
  // by local_today() of the migrations); empty: platform::LocalZoneName().
  std::string local_zone;
  // For tests only: the first run of every transaction of InTx fails with a
  // serialization failure (see Pool::Open, which also sets it from
  // DB_TEST_FORCE_RERUN=1).
  bool force_rerun = false;
};

namespace detail {
struct PoolState;
struct PgConn;
// Returns a connection to its pool (or closes it).
struct ConnLease {
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<PgConn> conn;
  ConnLease();
  ConnLease(std::shared_ptr<PoolState> p, std::unique_ptr<PgConn> c);
  ConnLease(ConnLease&&) noexcept;
  ConnLease& operator=(ConnLease&&) noexcept;
  ~ConnLease();
  void Release();
};
}  // namespace detail

class Tx;

// One connection held out of the pool until destroyed: session state
// (advisory locks, SET) stays on it between statements.
class Conn : public Querier {
 public:
  explicit Conn(detail::ConnLease lease) : lease_(std::move(lease)) {}
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;
  ~Conn() override = default;

  platform::Expected<void> Ping(const platform::Context& ctx) const;
  platform::Expected<void> ExecScript(const platform::Context& ctx, std::string_view sql) const override;
  // Gives the connection back to the pool now.
  void Release() { lease_.Release(); }

 protected:
  platform::Expected<Rows> Run(const platform::Context& ctx, Effect effect, std::string_view sql,
                               const Args& args) const override;

 private:
  mutable detail::ConnLease lease_;
};

// A transaction on one connection. Rolled back when destroyed uncommitted.
class Tx : public Querier {
 public:
  explicit Tx(detail::ConnLease lease) : lease_(std::move(lease)) {}
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(o.done_), conflicted_(o.conflicted_), forced_(o.forced_) {
    o.done_ = true;
  }
  Tx& operator=(Tx&& o) noexcept;
  ~Tx() override;

  // A COMMIT of a transaction that an error aborted fails with
  // "commit unexpectedly resulted in rollback". A context already done sends
  // none. Once sent, the COMMIT's answer is waited for whatever the client
  // does meanwhile (the time limit still bounds the wait, at least
  // Context::kAfterCommit): it says what was stored. A COMMIT that succeeded
  // settles a request's context (Context::MarkCommitted); one that failed
  // leaves it as it was, so that a rerun after a conflict at COMMIT is
  // cancelled by the client leaving as the first run was.
  platform::Expected<void> Commit(const platform::Context& ctx);
  platform::Expected<void> Commit();
  platform::Expected<void> Rollback(const platform::Context& ctx);
  platform::Expected<void> Rollback();
  platform::Expected<void> ExecScript(const platform::Context& ctx, std::string_view sql) const override;
  // A statement of the transaction failed for a conflict (IsConflict): the
  // server has aborted it, whatever the caller made of that failure.
  [[nodiscard]] bool Conflicted() const { return conflicted_; }

 protected:
  platform::Expected<Rows> Run(const platform::Context& ctx, Effect effect, std::string_view sql,
                               const Args& args) const override;

 private:
  friend class Pool;
  // A forced conflict is due (Pool's test switch): the transaction's next
  // statement, or its COMMIT, fails with 40001 instead.
  [[nodiscard]] platform::Expected<void> ForcedConflict(const platform::Context& ctx) const;

  mutable detail::ConnLease lease_;
  bool done_ = false;
  mutable bool conflicted_ = false;
  mutable bool forced_ = false;
};

class Pool : public Querier {
 public:
  // Checks the options; connections are made when first needed (and by the
  // health check up to min_idle). Reads the test switch DB_TEST_FORCE_RERUN
  // once, here (PoolOptions::force_rerun; described where it is read).
  static platform::Expected<std::shared_ptr<Pool>> Open(const PoolOptions& options);
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free connection while all max_open are busy, until the
  // context ends.
  platform::Expected<Conn> Acquire(const platform::Context& ctx) const;
  platform::Expected<Tx> Begin(const platform::Context& ctx) const;
  // Runs f(tx) in a transaction: committed when f succeeds, rolled back when
  // it fails (its error is given back unchanged). A transaction the server
  // ended for a conflict (IsConflict: a statement of it or its COMMIT) is
  // rolled back and run again from the start, a few times at most and while
  // the context's time lasts, so that a conflict is an answer only when it
  // kept recurring. f may thus run more than once: each run starts clean,
  // setting (never appending to or moving from) what it shares with the
  // caller, and runs statements only: what it logs or sends elsewhere would
  // be done again; it returns its cause, which the caller logs once.
  template <class F>
  platform::Expected<void> InTx(const platform::Context& ctx, F&& f) const {
    for (int attempt = 1;; ++attempt) {
      auto tx = BeginRun(ctx, attempt);
      if (!tx) return std::unexpected(tx.error());
      platform::Expected<void> r = f(*tx);
      if (r) r = tx->Commit(ctx);
      if (r || !RetryAfterConflict(ctx, *tx, r.error(), attempt)) return r;
    }
  }
  // Runs of a transaction in all (the first and its reruns) at most.
  static constexpr int kTxAttempts = 8;
  platform::Expected<void> Ping(const platform::Context& ctx) const;
  platform::Expected<void> ExecScript(const platform::Context& ctx, std::string_view sql) const override;
  [[nodiscard]] PoolStats Stats() const;
  // Ends the waits for the outcome of cancelled statements that may have
  // committed (a write outside a transaction, a COMMIT, whose request was
  // cancelled or timed out after the statement was sent): each gives its
  // connection up, marks its request's outcome unknown
  // (Context::MarkOutcomeUnknown) and logs so. For the server's shutdown,
  // once its graceful window is over; Close calls it too.
  void StopSettling();
  // Closes idle connections now and busy ones when they come back; later
  // calls fail with "closed pool".
  void Close();

 protected:
  // A statement of its own (an implicit transaction) is run again after a
  // conflict as InTx runs a transaction again.
  platform::Expected<Rows> Run(const platform::Context& ctx, Effect effect, std::string_view sql,
                               const Args& args) const override;

 private:
  // Begin for run `attempt` of InTx; under the test switch the first run is
  // made to meet a conflict (see Pool::Open).
  platform::Expected<Tx> BeginRun(const platform::Context& ctx, int attempt) const;
  // After the failed run `attempt` of a transaction: true (the transaction
  // rolled back, after a short pause) when it ended for a conflict and may
  // run again; false, logged when a conflict is given up on, otherwise.
  static bool RetryAfterConflict(const platform::Context& ctx, Tx& tx, const platform::Error& err, int attempt);

  std::shared_ptr<detail::PoolState> state_;
};

namespace testing {
// For tests only: runs on the committing thread after every COMMIT that
// succeeded and every write of the pool's own (outside a transaction) that
// answered, with the context it ran under; an empty function removes it.
void SetAfterCommit(std::function<void(const platform::Context&)> hook);
}  // namespace testing

// A context that ends at the earlier of its parent's deadline and now + limit,
// and is cancelled with its parent while it lives.
class ScopedTimeout {
 public:
  ScopedTimeout(const platform::Context& parent, std::chrono::nanoseconds limit);
  ~ScopedTimeout();
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;
  [[nodiscard]] const platform::Context& ctx() const { return *child_; }

 private:
  platform::Context* parent_;
  std::shared_ptr<platform::Context> child_;
  uint64_t hook_ = 0;
};

}  // namespace platform::db
