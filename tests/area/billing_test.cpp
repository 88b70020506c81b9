// The bill of a visit: charges, payments with their numbers, the visit's
// summary columns and the billing summary, over real HTTP against the whole
// server and PostgreSQL; and the charge another area adds inside its own
// transaction.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "area/billing/repository.hpp"
#include "area/billing/service.hpp"
#include "frame/db/postgres.hpp"
#include "platform/clock.hpp"
#include "platform/db/db.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::Data;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCentreB = "3e1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b";
constexpr const char* kPoliB = "4f2a3b4c-5d6e-4f70-8b8c-0d1e2f3a4b5c";

const std::string kVisitMissing =
    "{\"success\":false,\"message\":\"Visit not found\",\"errors\":[{\"code\":\"NOT_FOUND\",\"message\":"
    "\"Visit not found\"}]}\n";

class BillingTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentreB, "BB", "Puskesmas B"}});
    SeedClinic(kCentreB, kPoliB, "Poli Umum B");
  }
  static void TearDownTestSuite() {
    platform::SetClockForTesting({});
    ServerTest::TearDownTestSuite();
  }
  void TearDown() override { platform::SetClockForTesting({}); }

  // The visit's stored summary: "total paid status".
  static std::string Stored(const std::string& visit) {
    return One(
        "SELECT total_amount::text || ' ' || paid_amount::text || ' ' || payment_status FROM visits WHERE id = $1",
        visit);
  }

  static std::vector<std::string> Auth(const char* centre = kCentreA) {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"billing:read", "billing:write"}, kUser,
                                     centre);
  }
  static std::string NewVisit(const char* centre = kCentreA, const char* poli = kUmum) {
    std::string patient = testsupport::SeedPatientRow(*srv, centre, "Pasien Kasir");
    return testsupport::SeedVisitRow(*srv, centre, patient, poli, "2025-03-03");
  }
  static testsupport::HttpResponse Charge(const std::string& visit, const std::string& body,
                                          const char* centre = kCentreA) {
    return srv->Post("/api/v1/billing/visits/" + visit + "/charges", body, Auth(centre));
  }
  static testsupport::HttpResponse Pay(const std::string& visit, const std::string& body,
                                       const char* centre = kCentreA) {
    return srv->Post("/api/v1/billing/visits/" + visit + "/payments", body, Auth(centre));
  }
  static std::string Item(double quantity, double price, const std::string& type = "other") {
    return R"({"charge_type":")" + type + R"(","charge_name":"Item","quantity":)" +
           json::serialize(json::value(quantity)) + R"(,"unit_price":)" + json::serialize(json::value(price)) + "}";
  }
  static std::string Amount(double amount, const std::string& method = "cash") {
    return R"({"amount":)" + json::serialize(json::value(amount)) + R"(,"payment_method":")" + method + "\"}";
  }
  static json::object Summary(const std::string& visit) {
    auto res = srv->Get("/api/v1/billing/visits/" + visit, Auth());
    EXPECT_EQ(res.status, 200) << res.body;
    return Data(Body(res));
  }
};

std::set<std::string> Keys(const json::object& o) {
  std::set<std::string> out;
  for (const auto& kv : o) out.insert(std::string(kv.key()));
  return out;
}

TEST_F(BillingTest, ChargesFromATariffAndFreeItems) {
  const std::string visit = NewVisit();
  std::string tariff =
      One("INSERT INTO tariffs (puskesmas_id, code, name, price) VALUES ($1, 'KONS-01', 'Konsultasi Umum', 40) "
          "RETURNING id::text",
          kCentreA);

  auto res =
      Charge(visit, R"({"tariff_id":")" + tariff +
                        R"(","charge_type":"consultation","charge_code":"KONS-01","charge_name":"Konsultasi Umum",)"
                        R"("quantity":2.5,"unit_price":40,"notes":"dua setengah sesi"})");
  ASSERT_EQ(res.status, 201) << res.body;
  auto body = Body(res);
  EXPECT_EQ(testsupport::Str(body, "message"), "Charge added");
  auto c = Data(body);
  EXPECT_EQ(Keys(c), (std::set<std::string>{"id", "visit_id", "charge_type", "charge_code", "charge_name", "quantity",
                                            "unit_price", "total_amount", "is_bpjs_covered", "created_at"}));
  EXPECT_EQ(testsupport::Str(c, "visit_id"), visit);
  EXPECT_EQ(testsupport::Str(c, "charge_code"), "KONS-01");
  EXPECT_EQ(c.at("quantity").to_number<double>(), 2.5);
  EXPECT_EQ(c.at("total_amount").to_number<double>(), 100);
  EXPECT_EQ(c.at("is_bpjs_covered").as_bool(), false);
  EXPECT_NE(res.body.find("\"total_amount\":100,"), std::string::npos) << res.body;
  const std::string id = testsupport::Str(c, "id");
  EXPECT_EQ(
      One("SELECT tariff_id::text || ' ' || puskesmas_id::text || ' ' || notes FROM visit_charges WHERE id = $1", id),
      tariff + " " + kCentreA + " dua setengah sesi");
  EXPECT_EQ(One("SELECT created_at = $1::timestamptz FROM visit_charges WHERE id = '" + id + "'",
                testsupport::Str(c, "created_at")),
            "t");

  // A free item: no tariff, no code (left out of the answer), covered by the
  // insurer, which changes neither the totals nor the status.
  res = Charge(visit, R"({"charge_type":"pharmacy","charge_name":"Paracetamol 500 mg","quantity":10,"unit_price":0.5,)"
                      R"("is_bpjs_covered":true,"bpjs_amount":5})");
  ASSERT_EQ(res.status, 201) << res.body;
  c = Data(Body(res));
  EXPECT_FALSE(c.contains("charge_code"));
  EXPECT_EQ(c.at("is_bpjs_covered").as_bool(), true);
  EXPECT_EQ(c.at("total_amount").to_number<double>(), 5);
  EXPECT_EQ(One("SELECT (tariff_id IS NULL)::text || ' ' || bpjs_amount::text FROM visit_charges WHERE id = $1",
                testsupport::Str(c, "id")),
            "true 5");
  EXPECT_EQ(Stored(visit), "105 0 unpaid");
}

TEST_F(BillingTest, PaymentsMoveTheStatusAndTheTotalsStayExact) {
  const std::string visit = NewVisit();
  platform::SetClockForTesting([] { return platform::Time::FromUnix(1741000000); });  // 2025-03-03 UTC
  const std::string day = platform::Time::FromUnix(1741000000).Local().FormatDate();
  std::string compact = day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2);

  ASSERT_EQ(Charge(visit, Item(1, 50)).status, 201);
  ASSERT_EQ(Charge(visit, Item(1, 25)).status, 201);
  EXPECT_EQ(Stored(visit), "75 0 unpaid");

  auto res = Pay(visit, R"({"amount":30,"payment_method":"transfer","reference_number":"TRF-1","notes":"dp"})");
  ASSERT_EQ(res.status, 201) << res.body;
  auto body = Body(res);
  EXPECT_EQ(testsupport::Str(body, "message"), "Payment recorded");
  auto p = Data(body);
  EXPECT_EQ(Keys(p), (std::set<std::string>{"id", "visit_id", "payment_number", "payment_date", "payment_method",
                                            "amount", "reference_number", "created_at"}));
  EXPECT_EQ(testsupport::Str(p, "payment_number"), "PAY" + compact + "-0001");
  EXPECT_EQ(testsupport::Str(p, "payment_method"), "transfer");
  EXPECT_EQ(testsupport::Str(p, "reference_number"), "TRF-1");
  EXPECT_EQ(platform::Time::ParseRFC3339(testsupport::Str(p, "payment_date"))->sec, 1741000000);
  EXPECT_EQ(One("SELECT created_at = $1::timestamptz FROM payments WHERE id = '" + testsupport::Str(p, "id") + "'",
                testsupport::Str(p, "created_at")),
            "t");
  EXPECT_EQ(One("SELECT created_by::text || ' ' || notes FROM payments WHERE id = $1", testsupport::Str(p, "id")),
            std::string(kUser) + " dp");
  EXPECT_EQ(Stored(visit), "75 30 partial");

  res = Pay(visit, Amount(45));
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_FALSE(Data(Body(res)).contains("reference_number"));
  EXPECT_EQ(testsupport::Str(Data(Body(res)), "payment_number"), "PAY" + compact + "-0002");
  EXPECT_EQ(Stored(visit), "75 75 paid");

  // A further charge after full payment turns "paid" into "partial"; sums
  // keep every bit of the doubles, none is rounded.
  ASSERT_EQ(Charge(visit, Item(1, 0.1)).status, 201);
  ASSERT_EQ(Charge(visit, Item(1, 0.2)).status, 201);
  EXPECT_EQ(Stored(visit), "75.3 75 partial");

  auto s = Summary(visit);
  EXPECT_EQ(Keys(s), (std::set<std::string>{"visit_id", "total_charges", "total_paid", "balance_due", "payment_status",
                                            "charges", "payments"}));
  EXPECT_EQ(s.at("total_charges").to_number<double>(), 50.0 + 25.0 + 0.1 + 0.2);
  EXPECT_EQ(s.at("total_paid").to_number<double>(), 75);
  EXPECT_EQ(s.at("balance_due").to_number<double>(), (50.0 + 25.0 + 0.1 + 0.2) - 75.0);
  EXPECT_EQ(testsupport::Str(s, "payment_status"), "partial");
  std::vector<double> charges, payments;
  for (const auto& c : s.at("charges").as_array()) charges.push_back(c.at("total_amount").to_number<double>());
  for (const auto& x : s.at("payments").as_array()) payments.push_back(x.at("amount").to_number<double>());
  EXPECT_EQ(charges, (std::vector<double>{50, 25, 0.1, 0.2}));  // in creation order
  EXPECT_EQ(payments, (std::vector<double>{30, 45}));
  auto raw = srv->Get("/api/v1/billing/visits/" + visit, Auth());
  EXPECT_EQ(testsupport::Str(Body(raw), "message"), "Billing summary retrieved");

  // No step rounds: 0.1 + 0.2 is kept as the double it is.
  const std::string small = NewVisit();
  ASSERT_EQ(Charge(small, Item(1, 0.1)).status, 201);
  ASSERT_EQ(Charge(small, Item(3, 0.2)).status, 201);
  EXPECT_EQ(Stored(small), "0.7000000000000001 0 unpaid");
  raw = srv->Get("/api/v1/billing/visits/" + small, Auth());
  EXPECT_NE(raw.body.find("\"total_charges\":0.7000000000000001,\"total_paid\":0,\"balance_due\":0.7000000000000001,"),
            std::string::npos)
      << raw.body;
}

TEST_F(BillingTest, OverpaymentsAndVisitsWithoutCharges) {
  const std::string empty = NewVisit();
  auto s = Summary(empty);
  EXPECT_EQ(
      json::serialize(s),
      R"({"visit_id":")" + empty +
          R"(","total_charges":0,"total_paid":0,"balance_due":0,"payment_status":"unpaid","charges":[],"payments":[]})");

  // A payment on a visit without charges is kept: "partial", balance below 0.
  ASSERT_EQ(Pay(empty, Amount(20)).status, 201);
  EXPECT_EQ(Stored(empty), "0 20 partial");
  s = Summary(empty);
  EXPECT_EQ(s.at("balance_due").to_number<double>(), -20);
  EXPECT_EQ(testsupport::Str(s, "payment_status"), "partial");

  // A payment above the balance: "paid", balance below 0.
  const std::string over = NewVisit();
  ASSERT_EQ(Charge(over, Item(2, 30)).status, 201);
  ASSERT_EQ(Pay(over, Amount(100, "bpjs")).status, 201);
  EXPECT_EQ(Stored(over), "60 100 paid");
  s = Summary(over);
  EXPECT_EQ(s.at("balance_due").to_number<double>(), -40);
  EXPECT_EQ(testsupport::Str(s, "payment_status"), "paid");
}

TEST_F(BillingTest, RefusedRequestsStoreNothing) {
  const std::string visit = NewVisit();
  const std::string other = NewVisit(kCentreB, kPoliB);
  const std::string charges = "/api/v1/billing/visits/" + visit + "/charges";
  const std::string payments = "/api/v1/billing/visits/" + visit + "/payments";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    long status;
    std::string message;
    std::string field;  // of the first error, for 422
    std::string code;
  };
  const Case cases[] = {
      {"price 0 is missing", charges, Item(1, 0), 422, "Validation failed", "unit_price", "required"},
      {"negative price", charges, Item(1, -5), 422, "Validation failed", "unit_price", "gte"},
      {"negative quantity", charges, Item(-1, 5), 422, "Validation failed", "quantity", "gt"},
      {"quantity 0", charges, Item(0, 5), 422, "Validation failed", "quantity", "required"},
      {"negative insured amount", charges,
       R"({"charge_type":"lab","charge_name":"Darah","quantity":1,"unit_price":5,"bpjs_amount":-1})", 422,
       "Validation failed", "bpjs_amount", "gte"},
      {"unknown type", charges, Item(1, 5, "dental"), 422, "Validation failed", "charge_type", "oneof"},
      {"no name", charges, R"({"charge_type":"lab","quantity":1,"unit_price":5})", 422, "Validation failed",
       "charge_name", "required"},
      {"tariff not a UUID", charges,
       R"({"tariff_id":"KONS-01","charge_type":"lab","charge_name":"Darah","quantity":1,"unit_price":5})", 400,
       "Invalid request body", "", ""},
      {"not JSON", charges, "{", 400, "Invalid request body", "", ""},
      {"payment of 0", payments, Amount(0), 422, "Validation failed", "amount", "required"},
      {"negative payment", payments, Amount(-10), 422, "Validation failed", "amount", "gt"},
      {"unknown method", payments, Amount(10, "card"), 422, "Validation failed", "payment_method", "oneof"},
      {"visit not a UUID", "/api/v1/billing/visits/abc/charges", Item(1, 5), 400, "Invalid visit ID", "", ""},
      {"no such visit", "/api/v1/billing/visits/9d2c5e1a-0000-4000-8000-000000000000/payments", Amount(5), 404,
       "Visit not found", "", ""},
      {"charge on another centre's visit", "/api/v1/billing/visits/" + other + "/charges", Item(1, 5), 404,
       "Visit not found", "", ""},
      {"payment on another centre's visit", "/api/v1/billing/visits/" + other + "/payments", Amount(5), 404,
       "Visit not found", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = srv->Post(c.path, c.body, Auth());
    EXPECT_EQ(res.status, c.status) << res.body;
    auto body = Body(res);
    EXPECT_EQ(testsupport::Str(body, "message"), c.message);
    if (!c.field.empty()) {
      ASSERT_TRUE(body.contains("errors")) << res.body;
      auto e = body.at("errors").as_array().at(0).as_object();
      EXPECT_EQ(testsupport::Str(e, "field"), c.field);
      EXPECT_EQ(testsupport::Str(e, "code"), c.code);
    }
  }
  EXPECT_EQ(srv->Get("/api/v1/billing/visits/" + other, Auth()).body, kVisitMissing);
  EXPECT_EQ(srv->Get("/api/v1/billing/visits/abc", Auth()).status, 400);
  for (const std::string& v : {visit, other}) {
    EXPECT_EQ(One("SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", v), "0");
    EXPECT_EQ(One("SELECT count(*)::text FROM payments WHERE visit_id = $1", v), "0");
    EXPECT_EQ(Stored(v), "0 0 unpaid");
  }
}

// Amounts, quantities, products and the visit's sums past their bounds (a
// million units, a trillion rupiah) are refused on their field, and the
// request stores nothing: no row, no payment number, no summary change.
TEST_F(BillingTest, AmountsPastTheirBoundsAreRefusedOnTheirField) {
  auto refusal = [](const std::vector<std::pair<std::string, std::string>>& failures) {
    std::string errors;
    for (const auto& [field, bound] : failures) {
      errors += std::string(errors.empty() ? "" : ",") + R"({"field":")" + field + R"(","code":"lte","message":")" +
                field + " harus kurang dari atau sama dengan " + bound + R"("})";
    }
    return R"({"success":false,"message":"Validation failed","errors":[)" + errors + "]}\n";
  };
  const std::string trillion = "1000000000000";
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> accepted;  // (is a charge, body) stored first
    bool charge;
    std::string body;
    std::string answer;
    std::string stored;  // the visit's summary afterwards
  };
  const std::vector<Case> cases = {
      {"huge quantity and price",
       {},
       true,
       R"({"charge_type":"other","charge_name":"Item","quantity":1e308,"unit_price":1e308})",
       refusal({{"quantity", "1000000"}, {"unit_price", trillion}}),
       "0 0 unpaid"},
      {"huge insured amount",
       {},
       true,
       R"({"charge_type":"other","charge_name":"Item","quantity":1,"unit_price":1,"bpjs_amount":1e13})",
       refusal({{"bpjs_amount", trillion}}),
       "0 0 unpaid"},
      {"product past the bound", {}, true, Item(1e6, 1e12), refusal({{"total_amount", trillion}}), "0 0 unpaid"},
      {"visit total past the bound",
       {{true, Item(1e6, 1e6)}},
       true,
       Item(1, 0.5),
       refusal({{"total_amount", trillion}}),
       "1000000000000 0 unpaid"},
      {"huge payment", {}, false, Amount(1e308), refusal({{"amount", trillion}}), "0 0 unpaid"},
      {"amount paid past the bound",
       {{true, Item(1, 10)}, {false, Amount(1e12)}},
       false,
       Amount(0.01),
       refusal({{"amount", trillion}}),
       "10 1000000000000 paid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string visit = NewVisit();
    for (const auto& [is_charge, body] : c.accepted) {
      auto res = is_charge ? Charge(visit, body) : Pay(visit, body);
      ASSERT_EQ(res.status, 201) << res.body;
    }
    const std::string charges = One("SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", visit);
    const std::string payments = One("SELECT count(*)::text FROM payments WHERE visit_id = $1", visit);
    auto res = c.charge ? Charge(visit, c.body) : Pay(visit, c.body);
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_EQ(One("SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", visit), charges);
    EXPECT_EQ(One("SELECT count(*)::text FROM payments WHERE visit_id = $1", visit), payments);
    EXPECT_EQ(Stored(visit), c.stored);
    auto summary = Summary(visit);
    EXPECT_TRUE(summary.at("total_charges").is_number()) << json::serialize(summary);
    EXPECT_TRUE(summary.at("total_paid").is_number()) << json::serialize(summary);
  }
}

// The visit of a patient who was deleted is a missing visit to the bill:
// its summary, a charge and a payment answer so, and nothing is recorded.
TEST_F(BillingTest, VisitOfADeletedPatient) {
  const std::string visit = NewVisit();
  Exec("UPDATE patients SET deleted_at = NOW() WHERE id = (SELECT patient_id FROM visits WHERE id = $1)", {visit});
  auto charge = Charge(visit, Item(1, 10));
  EXPECT_EQ(charge.status, 404);
  EXPECT_EQ(charge.body, kVisitMissing);
  auto payment = Pay(visit, Amount(10));
  EXPECT_EQ(payment.status, 404);
  EXPECT_EQ(payment.body, kVisitMissing);
  EXPECT_EQ(Stored(visit), "0 0 unpaid");
  EXPECT_EQ(One("SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", visit), "0");
  EXPECT_EQ(One("SELECT count(*)::text FROM payments WHERE visit_id = $1", visit), "0");
  EXPECT_EQ(srv->Get("/api/v1/billing/visits/" + visit, Auth()).body, kVisitMissing);
}

// When the summary cannot be written the request fails and its row is not
// kept: a trigger refuses the visit's update.
TEST_F(BillingTest, AFailedRecomputeStoresNothing) {
  const std::string visit = NewVisit();
  ASSERT_EQ(Charge(visit, Item(1, 10)).status, 201);
  Exec(
      "CREATE FUNCTION refuse_billing_update() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END; $$ "
      "LANGUAGE plpgsql");
  Exec("CREATE TRIGGER refuse_billing_update BEFORE UPDATE ON visits FOR EACH ROW WHEN (OLD.id = '" + visit +
       "') EXECUTE FUNCTION refuse_billing_update()");
  const std::string internal =
      "{\"success\":false,\"message\":\"Internal server error\",\"errors\":[{\"code\":\"INTERNAL_ERROR\","
      "\"message\":\"Internal server error\"}]}\n";
  auto charge = Charge(visit, Item(1, 20));
  auto payment = Pay(visit, Amount(5));
  Exec("DROP TRIGGER refuse_billing_update ON visits");
  Exec("DROP FUNCTION refuse_billing_update()");
  EXPECT_EQ(charge.status, 500);
  EXPECT_EQ(charge.body, internal);
  EXPECT_EQ(payment.status, 500);
  EXPECT_EQ(payment.body, internal);
  EXPECT_EQ(One("SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", visit), "1");
  EXPECT_EQ(One("SELECT count(*)::text FROM payments WHERE visit_id = $1", visit), "0");
  EXPECT_EQ(Stored(visit), "10 0 unpaid");
}

// 40 charges and 20 payments at once on one visit: every one is stored, and
// the stored totals are the sums of the stored rows.
TEST_F(BillingTest, SimultaneousChargesAndPaymentsKeepTheTotals) {
  const std::string visit = NewVisit();
  std::vector<long> statuses(60, 0);
  std::vector<std::string> numbers(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 60; ++i) {
    threads.emplace_back([&, i] {
      if (i % 3 == 2) {
        auto res = Pay(visit, Amount(1.5 + i));
        statuses[i] = res.status;
        if (res.status == 201) numbers[i / 3] = testsupport::Str(Data(Body(res)), "payment_number");
      } else {
        statuses[i] = Charge(visit, Item(1 + i % 4, 10.25 + i)).status;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 60; ++i) EXPECT_EQ(statuses[i], 201) << i;
  EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), 20u);

  EXPECT_EQ(One("SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", visit), "40");
  EXPECT_EQ(One("SELECT count(*)::text FROM payments WHERE visit_id = $1", visit), "20");
  // Every amount is a multiple of 0.25, so the sums are exact in any order:
  // charges (1 + i % 4) × (10.25 + i), payments 1.5 + i.
  EXPECT_EQ(Stored(visit), "3985 640 partial");
  EXPECT_EQ(One("SELECT (total_amount = (SELECT sum(total_amount) FROM visit_charges WHERE visit_id = v.id) AND "
                "paid_amount = (SELECT sum(amount) FROM payments WHERE visit_id = v.id))::text FROM visits v "
                "WHERE id = $1",
                visit),
            "true");
  auto s = Summary(visit);
  EXPECT_EQ(s.at("total_charges").to_number<double>(), 3985);
  EXPECT_EQ(s.at("total_paid").to_number<double>(), 640);
}

// The step another area's write calls with its own transaction: the charge
// and the visit's summary are part of it, a unit price of 0 is stored, and a
// rollback of the caller's transaction leaves nothing.
TEST_F(BillingTest, ChargesAddedInsideAnotherAreasTransaction) {
  auto repo = std::make_shared<area::billing::BillingRepository>(srv->DB()->Pool);
  area::billing::BillingService billing(repo, srv->DB()->Pool);
  auto ctx = platform::Context::Background();
  const platform::Scope scope{*ctx, *platform::Uuid::Parse(kCentreA)};
  const std::string visit = NewVisit();
  const platform::Uuid visit_id = *platform::Uuid::Parse(visit);

  area::billing::AddChargeRequest req;
  req.charge_type = area::billing::ChargeTypeProcedure;
  req.charge_code = "D-11";
  req.charge_name = "Tambal gigi 11";
  req.quantity = 1;
  req.unit_price = 0;
  auto r = srv->DB()->Pool->InTx(*ctx, [&](platform::db::Tx& tx) -> platform::Expected<void> {
    req.unit_price = 0;  // a run again after a conflict starts from the first charge
    auto added = billing.AddChargeInTx(tx, scope, visit_id, req);
    if (!added) return platform::Fail(added.error());
    EXPECT_EQ(added->total_amount, 0);
    req.unit_price = 75000;
    added = billing.AddChargeInTx(tx, scope, visit_id, req);
    if (!added) return platform::Fail(added.error());
    return {};
  });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Stored(visit), "75000 0 unpaid");

  r = srv->DB()->Pool->InTx(*ctx, [&](platform::db::Tx& tx) -> platform::Expected<void> {
    if (auto added = billing.AddChargeInTx(tx, scope, visit_id, req); !added) return platform::Fail(added.error());
    return platform::Fail("the caller's next step failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(Stored(visit), "75000 0 unpaid");
  EXPECT_EQ(One("SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", visit), "2");

  // Another centre's visit and a negative price are refused with their answers.
  const platform::Scope other{*ctx, *platform::Uuid::Parse(kCentreB)};
  r = srv->DB()->Pool->InTx(*ctx, [&](platform::db::Tx& tx) -> platform::Expected<void> {
    auto added = billing.AddChargeInTx(tx, other, visit_id, req);
    if (!added) return platform::Fail(added.error());
    return {};
  });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().App(), nullptr);
  EXPECT_EQ(r.error().App()->status_code, 404);
  req.unit_price = -1;
  r = srv->DB()->Pool->InTx(*ctx, [&](platform::db::Tx& tx) -> platform::Expected<void> {
    auto added = billing.AddChargeInTx(tx, scope, visit_id, req);
    if (!added) return platform::Fail(added.error());
    return {};
  });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().App(), nullptr);
  EXPECT_EQ(r.error().App()->status_code, 422);
  // A price past the money bound, which no request rule checked here, is
  // refused on its field.
  req.unit_price = 2e12;
  r = srv->DB()->Pool->InTx(*ctx, [&](platform::db::Tx& tx) -> platform::Expected<void> {
    auto added = billing.AddChargeInTx(tx, scope, visit_id, req);
    if (!added) return platform::Fail(added.error());
    return {};
  });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().App(), nullptr);
  EXPECT_EQ(r.error().App()->status_code, 422);
  ASSERT_TRUE(r.error().App()->entries.has_value());
  ASSERT_EQ(r.error().App()->entries->size(), 1u);
  EXPECT_EQ(r.error().App()->entries->at(0).field, "unit_price");
  EXPECT_EQ(r.error().App()->entries->at(0).code, "lte");
  EXPECT_EQ(One("SELECT count(*)::text FROM visit_charges WHERE visit_id = $1", visit), "2");
}

}  // namespace
