// Storing entries through the service and the repository against a real
// database: every column round-trips, IDs are filled, a batch that the
// database refuses loses only the entry at fault.
#include "frame/audit/service.hpp"

#include <gtest/gtest.h>

#include "area/audit/repository.hpp"
#include "frame/audit/repository.hpp"
#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "support/db_support.hpp"

namespace {

class AuditServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = database::NewPostgresDB(testsupport::FreshDatabase());
    ASSERT_TRUE(d) << d.error().Text();
    db = *d;
    repo = audit::NewAuditRepository(db->Pool);
    svc = audit::NewAuditService(repo);
  }
  static void TearDownTestSuite() {
    svc.reset();
    repo.reset();
    db->Close();
    db.reset();
  }
  static std::shared_ptr<database::PostgresDB> db;
  static std::shared_ptr<audit::AuditRepository> repo;
  static std::shared_ptr<audit::AuditService> svc;
};
std::shared_ptr<database::PostgresDB> AuditServiceTest::db;
std::shared_ptr<audit::AuditRepository> AuditServiceTest::repo;
std::shared_ptr<audit::AuditService> AuditServiceTest::svc;

TEST_F(AuditServiceTest, LogFillsTheIdAndStoresEveryField) {
  auto bg = platform::Context::Background();
  auto centre = platform::Uuid::New();
  audit::AuditLog e;
  e.puskesmas_id = centre;
  e.user_id = platform::Uuid::New();
  e.action = "update_odontogram";
  e.resource_type = "odontogram";
  e.resource_id = platform::Uuid::New();
  e.method = "PUT";
  e.path = "/api/v1/odontogram/1";
  e.ip_address = "10.1.2.3";
  e.user_agent = "agent";
  e.old_values = platform::RawJson{R"({"z": 1, "a": [1, 2]})"};
  e.new_values = platform::RawJson{"null"};
  e.metadata = platform::RawJson{R"({"tooth":"11","note":"<b>"})"};
  e.status_code = 0;
  e.error_message = "kept";
  ASSERT_TRUE(svc->Log(*bg, e));
  EXPECT_FALSE(e.id.IsNil());  // the new identifier comes back in the record

  // A given identifier is kept.
  audit::AuditLog given;
  given.id = platform::Uuid::New();
  given.action = "create_kb_assessment";
  auto keep = given.id;
  ASSERT_TRUE(svc->Log(*bg, given));
  EXPECT_EQ(given.id, keep);

  auto page = area::audit::AuditRepository(db->Pool).List({*bg, centre}, {}, 10, 0);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->second, 1);
  ASSERT_EQ(page->first.size(), 1u);
  const auto& got = page->first[0];
  EXPECT_EQ(got.id, e.id);
  EXPECT_EQ(got.puskesmas_id, e.puskesmas_id);
  EXPECT_EQ(got.user_id, e.user_id);
  EXPECT_EQ(got.action, e.action);
  EXPECT_EQ(got.resource_type, e.resource_type);
  EXPECT_EQ(got.resource_id, e.resource_id);
  EXPECT_EQ(got.method, e.method);
  EXPECT_EQ(got.path, e.path);
  EXPECT_EQ(got.ip_address, e.ip_address);
  EXPECT_EQ(got.user_agent, e.user_agent);
  // JSON documents come back exactly as stored.
  EXPECT_EQ(got.old_values, e.old_values);
  EXPECT_EQ(got.new_values, e.new_values);
  EXPECT_EQ(got.metadata, e.metadata);
  EXPECT_EQ(got.status_code, 0);
  EXPECT_EQ(got.error_message, e.error_message);
  EXPECT_FALSE(got.created_at.IsZero());

  // A refused insert is given back.
  audit::AuditLog bad;
  bad.action = "bad";
  bad.metadata = platform::RawJson{"{not json"};
  auto res = svc->Log(*bg, bad);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text().rfind("failed to create audit log: ", 0), 0u) << res.error().Text();
}

TEST_F(AuditServiceTest, BatchFailureLosesOnlyTheEntryAtFault) {
  auto bg = platform::Context::Background();
  auto centre = platform::Uuid::New();
  std::vector<audit::AuditLog> batch(5);
  for (auto& e : batch) {
    e.action = "view";
    e.puskesmas_id = centre;
    e.status_code = 200;
  }
  batch[2].user_agent = std::string("bad \xff\xfe bytes");  // not UTF-8: the database refuses it
  EXPECT_EQ(svc->LogBatch(*bg, batch), 1u);

  // A good batch goes in as one statement.
  std::vector<audit::AuditLog> good(3);
  for (auto& e : good) {
    e.action = "create";
    e.puskesmas_id = centre;
  }
  EXPECT_EQ(svc->LogBatch(*bg, good), 0u);
  for (const auto& e : good) EXPECT_FALSE(e.id.IsNil());

  auto page = area::audit::AuditRepository(db->Pool).List({*bg, centre}, {}, 100, 0);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->second, 7);
}

}  // namespace
