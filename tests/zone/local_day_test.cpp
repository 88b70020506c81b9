// The days the server dates by in a local zone whose day is not UTC's: the
// numbers that carry a day or a year, the default dates and the "today"
// conditions of SQL all follow the local day. The whole process runs in that
// zone (TZ is set before main), so this folder's tests are an executable of
// their own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using platform::Date;
using platform::DayOf;
using platform::Time;
using testsupport::Body;
using testsupport::Data;
using testsupport::Str;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";

// Of the two zones furthest from UTC, Pacific/Kiritimati (UTC+14) is a day
// ahead of UTC from 10:00 to 24:00 UTC, Etc/GMT+12 (UTC-12) a day behind
// from 00:00 to 12:00 UTC: the one whose stretch lasts longer now. In the
// last minutes of UTC's day it is Etc/GMT+12, whose stretch starts with the
// next day (the suite waits for it).
const char* const kZone = [] {
  const int64_t second = static_cast<int64_t>(std::time(nullptr)) % 86400;
  const char* zone = second >= 10 * 3600 && second < 23 * 3600 + 55 * 60 ? "Pacific/Kiritimati" : "Etc/GMT+12";
  setenv("TZ", zone, 1);
  tzset();
  return zone;
}();

std::string Compact(const Date& d) {
  std::string s = d.String();
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2);
}

class LocalDayTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() {
    for (int i = 0; i < 400 && DayOf(Time::Now()) == DayOf(Time::NowUTC()); ++i)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    StartServer();
  }
  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentreA);
  }
  // The data of a creation's answer, which must have the status.
  static json::object Created(const testsupport::HttpResponse& res, long status = 201) {
    EXPECT_EQ(res.status, status) << res.body;
    return Data(Body(res));
  }
};

TEST_F(LocalDayTest, TheZoneIsTheSessionsLocalZone) {
  ASSERT_NE(DayOf(Time::Now()), DayOf(Time::NowUTC())) << kZone;
  EXPECT_EQ(platform::LocalZoneName(), kZone);
  EXPECT_EQ(One("SELECT current_setting('app.local_zone')"), kZone);
  // Times keep their UTC text forms.
  EXPECT_EQ(One("SELECT current_setting('TimeZone')"), "UTC");
  EXPECT_EQ(One("SELECT local_today()::text"), Date::Today().String());
  EXPECT_EQ(One("SELECT local_day(now())::text"), Date::Today().String());
  // Unset, the day is UTC's.
  EXPECT_EQ(One("SELECT set_config('app.local_zone', '', false) || local_today()::text || "
                "set_config('app.local_zone', $1, false)",
                kZone),
            DayOf(Time::NowUTC()).String() + kZone);
  // The year of the medical record numbers and of the batches of them.
  EXPECT_EQ(One("SELECT substr(mrn, 3, 4) FROM get_next_mrns($1, 2) LIMIT 1", kCentreA),
            std::to_string(Date::Today().year));

  // No function and no column default of the schema dates by the session's
  // (UTC's) day.
  const std::string session_day = "current_date|now\\(\\)\\)?::date|current_timestamp\\)?::date|localtimestamp";
  EXPECT_EQ(One("SELECT coalesce(string_agg(p.proname, ', ' ORDER BY p.proname), '') FROM pg_proc p"
                " JOIN pg_namespace n ON n.oid = p.pronamespace"
                " WHERE n.nspname = 'public' AND p.prosrc ~* $1",
                session_day),
            "");
  EXPECT_EQ(One("SELECT coalesce(string_agg(c.relname || '.' || a.attname, ', '), '') FROM pg_attrdef d"
                " JOIN pg_class c ON c.oid = d.adrelid"
                " JOIN pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum"
                " WHERE pg_get_expr(d.adbin, d.adrelid) ~* $1",
                session_day),
            "");
}

// The zones at a fixed offset that a session is given when the database
// does not read the local zone's name as the server does.
TEST_F(LocalDayTest, TheDatabaseReadsOffsetZonesAsTheirOffsets) {
  for (int32_t offset : {0, 7 * 3600, 9 * 3600, 14 * 3600, -12 * 3600, 5 * 3600 + 1800, -(9 * 3600 + 1800)}) {
    const std::string zone = platform::OffsetZone(offset);
    SCOPED_TRACE(zone);
    EXPECT_EQ(
        One("SELECT extract(epoch FROM (now() AT TIME ZONE $1) - (now() AT TIME ZONE 'UTC'))::bigint::text", zone),
        std::to_string(offset));
  }
}

TEST_F(LocalDayTest, NumbersDefaultsAndTodayFollowTheLocalDay) {
  const Date local = Date::Today();
  const Date utc = DayOf(Time::NowUTC());
  ASSERT_NE(local, utc) << kZone;
  const std::string day = Compact(local);
  const auto auth = Auth();

  auto patient = Created(srv->Post("/api/v1/patients", R"({"full_name":"Pasien Zona","address":"Jl. Garis 1"})", auth));
  const std::string patient_id = Str(patient, "id");
  auto visit = Created(srv->Post(
      "/api/v1/visits", R"({"patient_id":")" + patient_id + R"(","poli_id":")" + std::string(kUmum) + "\"}", auth));
  const std::string visit_id = Str(visit, "id");
  const std::string hb = One("SELECT id::text FROM lab_tests WHERE code = $1", "HB");
  auto lab = Created(srv->Post("/api/v1/laboratory/orders",
                               R"({"visit_id":")" + visit_id + R"(","lab_test_ids":[")" + hb + "\"]}", auth));
  auto radiology = Created(srv->Post(
      "/api/v1/radiology/orders",
      R"({"visit_id":")" + visit_id + R"(","priority":"routine","items":[{"examination_name":"Foto thorax"}]})", auth));
  auto prescription = Created(srv->Post(
      "/api/v1/emr/prescriptions",
      R"({"visit_id":")" + visit_id + R"(","items":[{"medicine_name":"Paracetamol","dosage":"3x1","quantity":10}]})",
      auth));
  Created(srv->Post("/api/v1/billing/visits/" + visit_id + "/charges",
                    R"({"charge_type":"other","charge_name":"Item","quantity":1,"unit_price":50})", auth));
  auto payment = Created(
      srv->Post("/api/v1/billing/visits/" + visit_id + "/payments", R"({"amount":50,"payment_method":"cash"})", auth));
  auto dental =
      Created(srv->Post("/api/v1/odontograms/procedures/number",
                        std::string(R"({"puskesmas_id":")") + kCentreA + R"(","procedure_type":"FILL"})", auth),
              200);

  struct Number {
    const char* what;
    std::string number;
    std::string starts;  // its prefix and the local day
  };
  const Number numbers[] = {
      {"visit", Str(visit, "visit_number"), "V" + day + "-"},
      {"lab order", Str(lab, "order_number"), "LAB" + day + "-"},
      {"radiology order", Str(radiology, "order_number"), "RAD" + day + "-"},
      {"prescription", Str(prescription, "prescription_number"), "RX" + day + "-"},
      {"payment", Str(payment, "payment_number"), "PAY" + day + "-"},
      {"dental procedure", Str(dental, "procedure_number"), "DP" + day + "-FILL-"},
      {"medical record", Str(patient, "medical_record_number"), "RM" + day.substr(0, 4)},
  };
  for (const Number& n : numbers) {
    SCOPED_TRACE(n.what);
    EXPECT_TRUE(n.number.starts_with(n.starts)) << n.number << " local day " << local.String();
    EXPECT_EQ(n.number.find(Compact(utc)), std::string::npos) << n.number << " UTC day " << utc.String();
  }
  EXPECT_EQ(Str(visit, "visit_date"), local.String() + "T00:00:00Z");
  EXPECT_EQ(Str(radiology, "order_date"), local.String() + "T00:00:00Z");

  // A tariff without a date takes effect on the local day.
  auto tariff = Created(srv->Post("/api/v1/master/tariffs", R"({"code":"ZONA","name":"Zona","price":1})", auth));
  EXPECT_EQ(Str(tariff, "effective_date"), local.String() + "T00:00:00Z");

  // The prescriptions of a date are those made on that local day.
  auto listed = [&](const Date& d) {
    auto res = srv->Get("/api/v1/emr/prescriptions?date=" + d.String(), auth);
    EXPECT_EQ(res.status, 200) << res.body;
    size_t n = 0;
    const json::object body = Body(res);
    for (const auto& p : body.at("data").as_array())
      n += p.as_object().at("id").as_string() == Str(prescription, "id") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(listed(local), 1u);
  EXPECT_EQ(listed(utc), 0u);

  // The expiring lots: from the local day on, not the lot that expired the
  // local day before.
  const std::string med = One("SELECT id::text FROM medicine_references WHERE is_active ORDER BY code LIMIT 1");
  auto lot = [&](const std::string& batch, const Date& expiry) {
    return Str(Created(srv->Post("/api/v1/pharmacy/stocks",
                                 R"({"medicine_reference_id":")" + med + R"(","batch_number":")" + batch +
                                     R"(","quantity":5,"expiry_date":")" + expiry.String() + "\"}",
                                 auth)),
               "id");
  };
  const std::string today_lot = lot("Z-TODAY", local);
  const std::string yesterday_lot = lot("Z-YESTERDAY", Date::FromDays(local.DaysFromEpoch() - 1));
  auto expiring = srv->Get("/api/v1/pharmacy/stocks?expiring=true&per_page=100", auth);
  ASSERT_EQ(expiring.status, 200) << expiring.body;
  std::vector<std::string> ids;
  const json::object body = Body(expiring);
  for (const auto& s : body.at("data").as_array()) ids.emplace_back(s.at("id").as_string());
  EXPECT_EQ(ids, std::vector<std::string>{today_lot}) << "yesterday's lot " << yesterday_lot;

  // The local day lasted the whole test.
  EXPECT_EQ(Date::Today(), local) << kZone;
}

}  // namespace
