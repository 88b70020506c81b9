// Statements and readers generated from a record's description, against the
// real server: column lists, INSERT and UPDATE texts with their arguments,
// joined records read from "<member>.<column>", and the database fields of
// an error.
#include <gtest/gtest.h>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "support/db_support.hpp"

namespace db = platform::db;
using platform::DayTime;
using platform::OmitEmpty;
using platform::Time;
using platform::Uuid;

namespace {

// Used twice inside Item, as an optional member and as a plain one, so its columns are read under
// two prefixes, "owner." and "also_owner.".
struct Owner {
  Uuid id;
  std::string name;
  std::optional<std::string> phone;
};
// The generators see only the members listed here, in this order. A member added to the struct but
// not to this list would get no column and would not be read.
BOOST_DESCRIBE_STRUCT(Owner, (), (id, name, phone))

struct Tag {
  std::string code;
  std::string label;
};
BOOST_DESCRIBE_STRUCT(Tag, (), (code, label))

struct Item {
  Uuid id;
  Uuid owner_id;
  std::string title;
  // The wrapper does not hide the member from the column lists: note is still a column, and the
  // optional itself is reached through .value.
  OmitEmpty<std::optional<std::string>> note;
  DayTime due;                               // a date column
  OmitEmpty<std::optional<DayTime>> opened;  // likewise, NULL when absent
  int64_t qty = 0;
  Time created_at;
  // Joined records and a list of them: no columns.
  OmitEmpty<std::optional<Owner>> owner;
  // Not optional, so it exists in each Item even when the query selects none of its columns, or
  // only some of them.
  Owner also_owner;
  OmitEmpty<std::optional<Tag>> tag;
  std::vector<Tag> tags;
};
// Twelve members are described but eight become columns: the nested records and the vector of them
// are passed over.
BOOST_DESCRIBE_STRUCT(Item, (), (id, owner_id, title, note, due, opened, qty, created_at, owner, also_owner, tag, tags))

constexpr auto kInsert = db::ColumnsExcept<Item>({"created_at"});
// Leaves out the keys, the dates and created_at, so an UPDATE built from it cannot change them.
constexpr auto kUpdate = db::ColumnsOnly<Item>({"title", "note", "qty"});

// The tables and the pool last for the whole suite, so rows written by one test are still there
// for the next. Titles must therefore differ between tests, as "checked" and "dup" do.
class DbRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db::PoolOptions o;
    o.conninfo = database::ConnectionString(testsupport::EmptyDatabase());
    o.max_open = 2;
    pool_ = *db::Pool::Open(o);
    // owners must come before items, which references it. The constraints are unnamed, so
    // PostgreSQL derives names from table and column, such as items_title_key, and a test below
    // expects exactly those. The fixed default of created_at lets a test compare the value that
    // RETURNING brings back.
    ASSERT_TRUE(pool_->ExecScript(*ctx_,
                                  "CREATE TABLE owners (id uuid PRIMARY KEY, name text NOT NULL, phone text);"
                                  "CREATE TABLE tags (code text PRIMARY KEY, label text NOT NULL);"
                                  "CREATE TABLE items (id uuid PRIMARY KEY, owner_id uuid NOT NULL REFERENCES owners,"
                                  " title text NOT NULL UNIQUE, note text, due date NOT NULL, opened date,"
                                  " qty bigint NOT NULL, tag_code text,"
                                  " created_at timestamptz NOT NULL DEFAULT '2024-03-15 08:30:00+00')"));
  }
  static void TearDownTestSuite() { pool_.reset(); }
  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::shared_ptr<platform::Context> ctx_ = platform::Context::Background();
};

TEST_F(DbRecords, ColumnListsFollowTheDescription) {
  EXPECT_EQ(db::Columns<Item>(), "id, owner_id, title, note, due, opened, qty, created_at");
  EXPECT_EQ(db::Columns(kUpdate, "i"), "i.title, i.note, i.qty");
  // The last argument sets the output names. They hold a dot, so they must be quoted, and they are
  // what a joined record is later read from.
  EXPECT_EQ(db::Columns<Owner>(db::ColumnsExcept<Owner>({"phone"}), "o", "owner"),
            "o.id AS \"owner.id\", o.name AS \"owner.name\"");

  // Shared by both generators below, so the placeholders run on instead of starting again: seven
  // from the insert, then $8 to $10 from the assignments.
  db::Args args;
  Item it;
  // The other members keep their defaults, which is what makes note, due and opened arrive as NULL
  // below.
  it.title = "a";
  EXPECT_EQ(db::InsertList(args, it, kInsert),
            "(id, owner_id, title, note, due, opened, qty) VALUES ($1, $2, $3, $4, $5, $6, $7)");
  EXPECT_EQ(db::Assignments(args, it, kUpdate), "title = $8, note = $9, qty = $10");
  ASSERT_EQ(args.size(), 10u);
  // A zero day and an absent one are NULL; an absent optional too.
  EXPECT_FALSE(args.Items()[3].has_value());
  // Items() counts from 0 and placeholders from 1, so index 4 is $5, the due column, and index 5
  // is $6, opened.
  EXPECT_FALSE(args.Items()[4].has_value());
  EXPECT_FALSE(args.Items()[5].has_value());
}

TEST_F(DbRecords, WriteReadBackAndJoin) {
  Owner owner{Uuid::New(), "Sari", std::nullopt};
  // There is no column list, so the arguments must follow the order of columns in CREATE TABLE.
  ASSERT_TRUE(pool_->Exec(*ctx_, "INSERT INTO owners VALUES ($1, $2, $3)", owner.id, owner.name, owner.phone));
  ASSERT_TRUE(pool_->Exec(*ctx_, "INSERT INTO tags VALUES ('T1', 'first')"));

  Item it;
  it.id = Uuid::New();
  it.owner_id = owner.id;
  it.title = "checked";
  // An instant whose date in its own zone (+07:00) is the 16th, not the 15th of UTC.
  it.due = Time::FromUnix(1710540000).In(false);
  // 1710540000 is 22:00 UTC on 15 March. Seven hours more make it 05:00 on the 16th, the date
  // expected in the column.
  it.due.offset = 7 * 3600;
  it.qty = 3;
  db::Args args;
  // created_at is not in kInsert, so the table's default fills it and RETURNING reads it back into
  // the same record. The members that were not returned keep their values.
  auto inserted = pool_->SelectInto(
      *ctx_, it, "INSERT INTO items " + db::InsertList(args, it, kInsert) + " RETURNING created_at", args);
  ASSERT_TRUE(inserted) << inserted.error().Text();
  EXPECT_TRUE(*inserted);
  EXPECT_EQ(it.created_at.Format(), "2024-03-15T08:30:00Z");

  it.note = std::optional<std::string>("noted");
  it.qty = 4;
  // A fresh list, so the numbering starts again at $1 and the insert's arguments are not sent
  // along.
  db::Args upd;
  // Add returns the placeholder of the value it appends, so the id's number need not be written by
  // hand. It depends on how many columns kUpdate holds: after three assignments it is $4.
  std::string sql =
      "UPDATE items SET " + db::Assignments(upd, it, kUpdate) + " WHERE id = " + upd.Add(it.id) + " RETURNING qty";
  auto updated = pool_->SelectInto(*ctx_, it, sql, upd);
  ASSERT_TRUE(updated && *updated);
  // A random id matches no row. For SelectInto that is a success holding false, not an error.
  auto none = pool_->SelectInto(*ctx_, it, "UPDATE items SET qty = 0 WHERE id = $1 RETURNING qty", Uuid::New());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The owner comes from "owner.*" (and "also_owner.*"), the tag from a LEFT
  // JOIN that finds nothing: it stays empty.
  std::string read = "SELECT " + db::Columns<Item>(db::AllColumns<Item>(), "i") + ", " +
                     db::Columns<Owner>(db::AllColumns<Owner>(), "o", "owner") + ", " +
                     db::Columns<Owner>(db::ColumnsOnly<Owner>({"name"}), "o", "also_owner") + ", " +
                     db::Columns<Tag>(db::AllColumns<Tag>(), "t", "tag") +
                     " FROM items i JOIN owners o ON o.id = i.owner_id LEFT JOIN tags t ON t.code = i.tag_code"
                     " WHERE i.id = $1";
  // The outer result tells whether the query and the reading worked, the inner optional whether
  // there was a row.
  auto got = pool_->SelectOne<Item>(*ctx_, read, it.id);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  const Item& r = **got;
  EXPECT_EQ(r.title, "checked");
  EXPECT_EQ(r.note.value, std::optional<std::string>("noted"));
  EXPECT_EQ(r.qty, 4);
  EXPECT_EQ(r.due.FormatDate(), "2024-03-16");
  EXPECT_FALSE(r.opened.value.has_value());
  ASSERT_TRUE(r.owner.value.has_value());
  EXPECT_EQ(r.owner.value->id, owner.id);
  EXPECT_EQ(r.owner.value->name, "Sari");
  // One NULL column does not empty the joined record: id and name were present, so owner is set
  // and only phone is missing.
  EXPECT_FALSE(r.owner.value->phone.has_value());
  EXPECT_EQ(r.also_owner.name, "Sari");
  // Only the name was selected under "also_owner", so the id keeps its nil default.
  EXPECT_TRUE(r.also_owner.id.IsNil());
  // Here both columns of the tag are NULL, and that leaves the whole optional empty.
  EXPECT_FALSE(r.tag.value.has_value());

  // With a tag joined, it is read.
  ASSERT_TRUE(pool_->Exec(*ctx_, "UPDATE items SET tag_code = 'T1' WHERE id = $1", it.id));
  auto tagged = pool_->Select<Item>(*ctx_, read, it.id);
  ASSERT_TRUE(tagged && tagged->size() == 1);
  ASSERT_TRUE((*tagged)[0].tag.value.has_value());
  EXPECT_EQ((*tagged)[0].tag.value->label, "first");

  // Text that does not read as its nested member fails the read.
  auto bad = pool_->SelectOne<Item>(*ctx_, "SELECT 'x' AS \"owner.id\"");
  ASSERT_FALSE(bad);
  // The message has to name the column, so that a failed read of a wide join can be traced.
  EXPECT_NE(bad.error().Text().find("owner.id"), std::string::npos) << bad.error().Text();
}

TEST_F(DbRecords, ErrorsCarryTheConstraint) {
  Owner owner{Uuid::New(), "Budi", std::nullopt};
  ASSERT_TRUE(pool_->Exec(*ctx_, "INSERT INTO owners VALUES ($1, $2, $3)", owner.id, owner.name, owner.phone));
  // Each call takes a new id, so the primary key cannot collide and only the title or the owner
  // can break a constraint.
  auto insert = [&](const std::string& title, const Uuid& owner_id) {
    Item it;
    it.id = Uuid::New();
    it.owner_id = owner_id;
    it.title = title;
    // due is NOT NULL and a zero day is sent as NULL, so some real day must be set. The Unix epoch
    // counts as one.
    it.due = Time::FromUnix(0);
    db::Args args;
    return pool_->Exec(*ctx_, "INSERT INTO items " + db::InsertList(args, it, kInsert), args);
  };
  ASSERT_TRUE(insert("dup", owner.id));
  auto dup = insert("dup", owner.id);
  ASSERT_FALSE(dup);
  // The checks below run on the wrapped error, which shows that added context does not lose the
  // database fields.
  auto wrapped = dup.error().Wrap("failed to create item");
  EXPECT_TRUE(db::IsUniqueViolation(wrapped));
  EXPECT_EQ(db::Constraint(wrapped), "items_title_key");
  // The title is new, so the missing owner is the only thing the server can refuse.
  auto orphan = insert("orphan", Uuid::New());
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(db::IsForeignKeyViolation(orphan.error()));
  EXPECT_EQ(db::Constraint(orphan.error()), "items_owner_id_fkey");
  // Errors not from the server carry neither.
  EXPECT_EQ(db::Constraint(platform::Error("plain")), "");
}

}  // namespace
