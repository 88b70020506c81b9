// The dashboard's figures, the visit report's totals and pages and the
// summary report, which come from counts and sums kept by triggers (visits
// per centre, day and clinic; diagnoses per centre, day and code; charged
// totals per centre and visit date; payments per centre and day) and a seek
// over them: after each step of inserts, updates and deletes below, the kept
// counts and sums equal a GROUP BY of the rows, and every figure and page
// equals the plain query's over the rows, for each of three centres with
// several clinics, days, deleted patients and payments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "area/report/service.hpp"
#include "frame/db/postgres.hpp"
#include "platform/clock.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/time.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

namespace {

namespace json = boost::json;
using testsupport::Body;
using testsupport::DbText;

// Get puts this user in the staff headers of its requests; the centre in those headers, not the
// user, decides whose figures come back.
constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
// SetUpTestSuite loads clinics, patients and visits for centres A and B but none for C, so C shows
// what the answers look like with nothing to count: zeros and empty lists.
constexpr const char* kA = "7c000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "7c000000-0000-4000-8000-00000000000b";
constexpr const char* kC = "7c000000-0000-4000-8000-00000000000c";
// Clinics: two of centre A share a name.
constexpr const char* kUmum = "7c000000-0000-4000-8001-000000000001";
constexpr const char* kUmum2 = "7c000000-0000-4000-8001-000000000002";
constexpr const char* kGigi = "7c000000-0000-4000-8001-000000000003";
constexpr const char* kKia = "7c000000-0000-4000-8001-000000000004";
// Centre B has a "Poli Umum" as well. Figures grouped by clinic name must add up the two of centre
// A and still keep B's apart.
constexpr const char* kBUmum = "7c000000-0000-4000-8001-000000000005";
constexpr const char* kBAnak = "7c000000-0000-4000-8001-000000000006";

// Today is 12 March 2025 on the server's calendar: the month starts on the
// 1st, the trend on the 5th.
constexpr const char* kToday = "2025-03-12";
// PlainDashboard passes this and the trend's start as its lower bounds. Neither figure has an
// upper bound, so a visit dated after today still counts towards the month and the trend.
constexpr const char* kMonthStart = "2025-03-01";
constexpr const char* kTrendStart = "2025-03-05";

// Holds the loaded rows and the helpers the tests share. Some helpers compare the kept tables with
// a GROUP BY inside the database, others compare the service's answers with plain SQL over the
// same rows. The rows are loaded once for the whole suite, so a test also sees what earlier ones
// left behind; the checks therefore compare two readings of the present rows and hardly ever a
// fixed number.
class VisitCountsTest : public testsupport::ServerTest {
 protected:
  // Rows go in parents first: centres, clinics, patients, visits, medical records, diagnoses, then
  // payments. Later statements find their parents through medical_record_number and visit_number,
  // so a change to how these are built also changes which rows get records, codes and payments.
  static void SetUpTestSuite() {
    StartServer({{kA, "VC-A", "Puskesmas Hitung A"}, {kB, "VC-B", "Puskesmas Hitung B"}, {kC, "VC-C", "Puskesmas C"}});
    // Fixes the server's clock only. SQL that calls now() still reads the database's own clock,
    // which is why the expected statements are given their dates as parameters.
    platform::SetClockForTesting([] { return testsupport::LocalAt(2025, 3, 12, 10, 0); });
    // The ids are written out here instead of being generated, because the visits below and the
    // steps of the tests name the clinics by these constants.
    Exec(std::string("INSERT INTO polis (id, puskesmas_id, code, name) VALUES") +  //
         " ('" + kUmum + "', '" + kA + "', 'VU1', 'Poli Umum'), ('" + kUmum2 + "', '" + kA + "', 'VU2', 'Poli Umum')," +
         " ('" + kGigi + "', '" + kA + "', 'VG', 'Poli Gigi'), ('" + kKia + "', '" + kA + "', 'VK', 'Poli KIA')," +
         " ('" + kBUmum + "', '" + kB + "', 'BU', 'Poli Umum'), ('" + kBAnak + "', '" + kB + "', 'BA', 'Poli Anak')");
    // Twelve patients of A (two deleted), five of B (one deleted).
    Exec(std::string("INSERT INTO patients (puskesmas_id, medical_record_number, full_name, deleted_at)") +
         " SELECT '" + kA + "', 'VA-' || lpad(i::text, 2, '0'), 'Pasien A' || i," +
         " CASE WHEN i IN (3, 8) THEN now() END FROM generate_series(1, 12) i");
    // VB-02 is the deleted one. The loaded visits give it i = 1, 6, 11, 16 and 21, so 5 of B's 25
    // visits count on the dashboard but are left out of the visit report, which joins live
    // patients.
    Exec(std::string("INSERT INTO patients (puskesmas_id, medical_record_number, full_name, deleted_at)") +
         " SELECT '" + kB + "', 'VB-' || lpad(i::text, 2, '0'), 'Pasien B' || i," +
         " CASE WHEN i = 2 THEN now() END FROM generate_series(1, 5) i");
    // 70 visits of A from 20 February to 16 March over its four clinics, in
    // statuses, numbers not in date order; 25 of B.
    Exec(std::string("INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status)") +
         " SELECT '" + kA + "', p.id, (ARRAY['" + kUmum + "', '" + kUmum2 + "', '" + kGigi + "', '" + kKia +
         "'])[1 + i % 4]::uuid, 'A-' || lpad(((i * 37) % 101)::text, 3, '0'), DATE '2025-02-20' + (i % 25)," +
         " (ARRAY['waiting', 'registered', 'completed', 'in_progress', 'waiting'])[1 + i % 5]" +
         " FROM generate_series(1, 70) i JOIN patients p ON p.medical_record_number = 'VA-' || lpad((1 + i % "
         "12)::text, 2, '0')");
    // i % 2 picks both the clinic and the status: an even i is a waiting visit at kBUmum, an odd
    // one a completed visit at kBAnak. The day is 1 March plus i % 15, so i = 15 falls on 1 March
    // and i = 25 on 11 March, and some days lie after today.
    Exec(std::string("INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status)") +
         " SELECT '" + kB + "', p.id, (ARRAY['" + kBUmum + "', '" + kBAnak + "'])[1 + i % 2]::uuid," +
         " 'B-' || lpad(i::text, 3, '0'), DATE '2025-03-01' + (i % 15), (ARRAY['waiting', 'completed'])[1 + i % 2]" +
         " FROM generate_series(1, 25) i JOIN patients p ON p.medical_record_number = 'VB-' || lpad((1 + i % 5)::text, "
         "2, '0')");
    // A medical record for two visits in three, with one to three diagnoses
    // (a code may come twice on one record).
    Exec(
        "INSERT INTO medical_records (visit_id) SELECT id FROM visits WHERE visit_number NOT LIKE '%0' "
        "AND visit_number NOT LIKE '%3' AND visit_number NOT LIKE '%6'");
    // For a last digit d, ascii(...) % 3 equals d % 3, and k runs from 0 to that. A number ending
    // in 9 gets one diagnosis, in 1, 4 or 7 two, in 2, 5 or 8 three. Since k * 7 % 6 is k, the
    // codes follow one another in the array: 1 gives K02.1 and A09, while 5 gives R50.9, then
    // wraps round to J06.9 and K02.1.
    Exec(
        "INSERT INTO diagnoses (medical_record_id, icd10_code) "
        "SELECT mr.id, (ARRAY['J06.9', 'K02.1', 'A09', 'I10', 'E11.9', 'R50.9'])[1 + (k * 7 + "
        "ascii(right(v.visit_number, 1))) % 6] "
        "FROM medical_records mr JOIN visits v ON v.id = mr.visit_id "
        "CROSS JOIN generate_series(0, 2) k WHERE k <= ascii(right(v.visit_number, 1)) % 3");
    // Adds a third diagnosis to records whose visit number ends in 1, in both centres, so that
    // J06.9 leads the other codes more clearly in the ranking.
    Exec(
        "INSERT INTO diagnoses (medical_record_id, icd10_code) SELECT mr.id, 'J06.9' FROM medical_records mr "
        "JOIN visits v ON v.id = mr.visit_id WHERE v.visit_number LIKE '%1'");
    // Charged totals with fractions of a rupiah (whose sum a double would
    // not give exactly), and one to three payments for most visits without
    // a record or with one, at midnight, just before the next, and within
    // the day (UTC).
    Exec(
        "UPDATE visits SET total_amount = 15000 + 2500 * (ascii(right(visit_number, 1)) % 4)"
        " + 0.1 * (ascii(right(visit_number, 2)) % 3)");
    // The last digit picks the number of payments and their times. For 4, k is 0 and 1: the first
    // payment is at midnight UTC and the second at 23:59:59.999999, both on the visit's day. For 1
    // the two come at 23:59:59.999999 and 2:30. A kept day taken in another time zone, or rounded
    // to the second, would put such payments on the wrong day.
    Exec(
        "INSERT INTO payments (visit_id, puskesmas_id, payment_number, payment_date, payment_method, amount)"
        " SELECT v.id, v.puskesmas_id, 'P-' || v.visit_number || '-' || k,"
        " (v.visit_date + (ARRAY[interval '0', interval '23:59:59.999999', interval '2:30', interval '17:00'])"
        "[1 + (k + ascii(right(v.visit_number, 1))) % 4]) AT TIME ZONE 'UTC', 'cash', 5000.1 + 0.1 * k"
        " FROM visits v CROSS JOIN generate_series(0, 2) k"
        " WHERE right(v.visit_number, 1) IN ('1', '2', '3', '4', '7', '8') AND k <= ascii(right(v.visit_number, 1)) % "
        "3");
  }
  // Replaces the fixed clock with an empty function before the base class tears the suite down, so
  // that 12 March does not stay set for suites that run later in the same process.
  static void TearDownTestSuite() {
    platform::SetClockForTesting({});
    ServerTest::TearDownTestSuite();
  }

  // Runs a script of one or more statements. ASSERT_TRUE returns from this function only, so a
  // caller goes on after a failed script; a caller that must stop has to ask HasFailure itself.
  static void Exec(const std::string& sql) {
    auto bg = platform::Context::Background();
    auto r = srv->DB()->Pool->ExecScript(*bg, sql);
    ASSERT_TRUE(r) << r.error().Text() << "\n" << sql;
  }
  // Asks as a staff member of the given centre with the "*" permission. The status is checked with
  // EXPECT because ASSERT cannot be used in a function that returns a value; after a wrong status
  // the body is still parsed.
  static json::object Get(const std::string& centre, const std::string& target) {
    auto res = srv->Get(target, testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kUser, centre));
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    return Body(res);
  }

  // Keys whose kept counts (summed over their slots) a GROUP BY of the rows
  // does not give, and the other way round (zeros left out); 0 when they
  // agree.
  static std::string CountMismatches() {
    // Takes the difference both ways, since one EXCEPT alone would miss keys found on the other
    // side only. A key kept as 3 where the rows give 2 shows up in both directions and adds 2 to
    // the result, so the number tells agreement from disagreement but does not count wrong keys.
    // Diagnosis counts are compared row by row without a sum, so two rows for one centre, day and
    // code would also be a mismatch.
    return DbText(*srv,
                  "WITH kept AS (SELECT puskesmas_id, visit_date, poli_id, sum(visits) AS visits,"
                  "  sum(waiting) AS waiting FROM visit_day_counts GROUP BY 1, 2, 3"
                  "  HAVING sum(visits) <> 0 OR sum(waiting) <> 0),"
                  " plain AS (SELECT puskesmas_id, visit_date, poli_id, count(*) AS visits,"
                  "  count(*) FILTER (WHERE visit_status = 'waiting') AS waiting FROM visits GROUP BY 1, 2, 3),"
                  " dkept AS (SELECT puskesmas_id, visit_date, icd10_code, n FROM diagnosis_day_counts WHERE n <> 0),"
                  " dplain AS (SELECT v.puskesmas_id, v.visit_date, d.icd10_code, count(*) AS n FROM diagnoses d"
                  "  JOIN medical_records mr ON mr.id = d.medical_record_id JOIN visits v ON v.id = mr.visit_id"
                  "  GROUP BY 1, 2, 3)"
                  " SELECT (SELECT count(*) FROM (SELECT * FROM kept EXCEPT SELECT * FROM plain) x)"
                  " + (SELECT count(*) FROM (SELECT * FROM plain EXCEPT SELECT * FROM kept) x)"
                  " + (SELECT count(*) FROM (SELECT * FROM dkept EXCEPT SELECT * FROM dplain) x)"
                  " + (SELECT count(*) FROM (SELECT * FROM dplain EXCEPT SELECT * FROM dkept) x)");
  }

  // Keys whose kept sums (over their slots, with the amounts that are not
  // finite counted apart) a GROUP BY of the rows does not give, and the
  // other way round; 0 when they agree.
  static std::string SumMismatches() {
    // Amounts are cast to numeric before they are added, so the sum is exact and does not depend
    // on the order of the rows. Infinity, -Infinity and NaN would swallow the finite part of a
    // sum, so they are counted in columns of their own and the finite part becomes 0 when nothing
    // else is there. Visit days that add up to 0 are dropped on both sides; payment days are
    // dropped on the kept side only, so the finite payments of a day in these tests must not add
    // up to 0.
    return DbText(*srv,
                  "WITH kept AS (SELECT puskesmas_id, visit_date, sum(revenue) AS f, sum(pos_inf) AS pi,"
                  "  sum(neg_inf) AS ni, sum(nan) AS na FROM visit_day_sums GROUP BY 1, 2"
                  "  HAVING sum(revenue) <> 0 OR sum(pos_inf) <> 0 OR sum(neg_inf) <> 0 OR sum(nan) <> 0),"
                  " plain AS (SELECT puskesmas_id, visit_date,"
                  "  COALESCE(sum(total_amount::numeric) FILTER (WHERE total_amount NOT IN ('Infinity', '-Infinity',"
                  "  'NaN')), 0) AS f, count(*) FILTER (WHERE total_amount = 'Infinity') AS pi,"
                  "  count(*) FILTER (WHERE total_amount = '-Infinity') AS ni,"
                  "  count(*) FILTER (WHERE total_amount = 'NaN') AS na FROM visits GROUP BY 1, 2"
                  "  HAVING sum(total_amount::numeric) <> 0),"
                  " pkept AS (SELECT puskesmas_id, payment_day, sum(amount) AS f, sum(pos_inf) AS pi,"
                  "  sum(neg_inf) AS ni, sum(nan) AS na FROM payment_day_sums GROUP BY 1, 2"
                  "  HAVING sum(amount) <> 0 OR sum(pos_inf) <> 0 OR sum(neg_inf) <> 0 OR sum(nan) <> 0),"
                  " pplain AS (SELECT puskesmas_id, (payment_date AT TIME ZONE 'UTC')::date,"
                  "  COALESCE(sum(amount::numeric) FILTER (WHERE amount NOT IN ('Infinity', '-Infinity', 'NaN')), 0),"
                  "  count(*) FILTER (WHERE amount = 'Infinity'), count(*) FILTER (WHERE amount = '-Infinity'),"
                  "  count(*) FILTER (WHERE amount = 'NaN') FROM payments GROUP BY 1, 2)"
                  " SELECT (SELECT count(*) FROM (SELECT * FROM kept EXCEPT SELECT * FROM plain) x)"
                  " + (SELECT count(*) FROM (SELECT * FROM plain EXCEPT SELECT * FROM kept) x)"
                  " + (SELECT count(*) FROM (SELECT * FROM pkept EXCEPT SELECT * FROM pplain) x)"
                  " + (SELECT count(*) FROM (SELECT * FROM pplain EXCEPT SELECT * FROM pkept) x)");
  }

  // Keys whose kept patient days (summed over their slots) the visits do not
  // give, and the other way round; 0 when they agree. Each day a patient
  // visited a centre is kept under the day of the patient's visit there
  // before it, or 400 days back when that lies further back or there is none.
  static std::string PatientDayMismatches() {
    // With visits on 1 and 10 March 2025 and none before, a patient is kept as (10 March, prior 1
    // March) and (1 March, prior 26 January 2024), the latter being 400 days back. A patient's
    // first day within a period is the one whose prior day lies before the period's start. Adding
    // up those days counts each patient once, as long as the period is no longer than 400 days.
    // DISTINCT makes two visits on one day a single patient day.
    return DbText(*srv,
                  "WITH kept AS (SELECT puskesmas_id, visit_date, prior_date, sum(patients) AS n"
                  "  FROM visit_patient_days GROUP BY 1, 2, 3 HAVING sum(patients) <> 0),"
                  " days AS (SELECT DISTINCT puskesmas_id, patient_id, visit_date FROM visits),"
                  " plain AS (SELECT d.puskesmas_id, d.visit_date, COALESCE((SELECT max(e.visit_date) FROM days e"
                  "  WHERE e.puskesmas_id = d.puskesmas_id AND e.patient_id = d.patient_id"
                  "  AND e.visit_date < d.visit_date AND e.visit_date >= d.visit_date - 400), d.visit_date - 400)"
                  "  AS prior_date, count(*) AS n FROM days d GROUP BY 1, 2, 3)"
                  " SELECT (SELECT count(*) FROM (SELECT * FROM kept EXCEPT SELECT * FROM plain) x)"
                  " + (SELECT count(*) FROM (SELECT * FROM plain EXCEPT SELECT * FROM kept) x)");
  }

  // The summary report of a centre against the plain statements over the
  // rows, for the period the report makes of date_from and date_to.
  static void ExpectPlainSummary(const std::string& centre, const std::string& from, const std::string& to) {
    // The expected side takes its period from the service's own parser, so this compares the
    // totals and not how dates are read. Visits have only a date: a start within 12 March counts
    // them from 13 March, while payments are compared with the exact instant. When the end is a
    // whole day, payments count up to the next midnight, that instant left out.
    const area::report::Period p = area::report::ParseDateRange(from, to);
    // The sum is exact in numeric and then held to a double's range before the cast, which would
    // fail on a larger value. Two amounts of 1.7e308 add up to 3.4e308 and come out as
    // 1.7976931348623157e308. PostgreSQL sorts NaN above all numbers, so LEAST turns a NaN sum,
    // such as Infinity plus -Infinity, into that same upper bound.
    constexpr const char* kMoney =
        "LEAST(GREATEST(COALESCE(SUM(%s::numeric), 0), -1.7976931348623157e308),"
        " 1.7976931348623157e308)::float8";
    // Puts the column into the one %s of the template; the name goes into the SQL as it stands, so
    // it must be a literal from this code.
    auto money = [&](const std::string& column) {
      std::string out = kMoney;
      out.replace(out.find("%s"), 2, column);
      return out;
    };
    // The first day: that of the start, or the next when the start lies
    // after its day's first instant.
    const std::string plain = DbText(
        *srv,
        "WITH period AS (SELECT $2::timestamptz AS f, $3::timestamptz AS t, $4::bool AS whole,"
        " CASE WHEN ($2::timestamptz AT TIME ZONE 'UTC')::date::timestamp = $2::timestamptz AT TIME ZONE 'UTC'"
        " THEN ($2::timestamptz AT TIME ZONE 'UTC')::date ELSE ($2::timestamptz AT TIME ZONE 'UTC')::date + 1 END"
        " AS first_day, ($3::timestamptz AT TIME ZONE 'UTC')::date AS last_day)"
        " SELECT concat_ws('|', (SELECT COUNT(*) || '|' || COUNT(DISTINCT patient_id) || '|' || " +
            money("total_amount") +
            " FROM visits, period WHERE puskesmas_id = $1::uuid AND visit_date >= first_day"
            " AND visit_date <= last_day), (SELECT " +
            money("amount") +
            " FROM payments, period WHERE puskesmas_id = $1::uuid AND payment_date >= f"
            " AND CASE WHEN whole THEN payment_date < t + interval '1 day' ELSE payment_date <= t END))",
        {centre, p.from.Format(), p.to.Format(), p.to_whole_day ? "true" : "false"});
    // Splits the single text answer into visits, patients, revenue and payments. The four values
    // are COUNTs and COALESCEd sums, so none is NULL; concat_ws would silently skip a NULL, and
    // the size check below guards the indexes against that.
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      std::size_t bar = plain.find('|', at);
      parts.push_back(plain.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    ASSERT_EQ(parts.size(), 4u) << plain;
    // Empty dates are sent as empty parameters, the same strings ParseDateRange was given above,
    // so both sides fall back to the same default period.
    json::object got =
        Get(centre, "/api/v1/reports/summary?date_from=" + from + "&date_to=" + to).at("data").as_object();
    // Revenue and payments are compared for equality on purpose: the plain side rounds an exact
    // sum to a double once, so a report that added up doubles could differ in the last digits.
    const double revenue = std::stod(parts[2]);
    const double payments = std::stod(parts[3]);
    EXPECT_EQ(got.at("total_visits").to_number<int64_t>(), std::stoll(parts[0]));
    EXPECT_EQ(got.at("total_patients").to_number<int64_t>(), std::stoll(parts[1]));
    EXPECT_EQ(got.at("total_revenue").to_number<double>(), revenue) << plain;
    EXPECT_EQ(got.at("total_payments").to_number<double>(), payments) << plain;
    // The difference may need more digits than an answer's number has.
    const double outstanding =
        std::clamp(revenue - payments, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
    // The tolerance is relative, so an expected difference of 0, as for a centre without visits,
    // must be met exactly. For 20000 it is 2e-10.
    EXPECT_NEAR(got.at("outstanding").to_number<double>(), outstanding, std::abs(outstanding) * 1e-14);
  }

  // The dashboard's data as the plain statements over the rows give it.
  static std::string PlainDashboard(const std::string& centre) {
    // The result is compared as text, so the keys must stand in the order the service writes them.
    // json_agg over no rows gives NULL, which COALESCE turns into the empty list the service
    // answers with. Clinics are grouped by name and not by id, and both rankings break ties by
    // name or code, since otherwise the last places of the ten could differ from run to run.
    // Deleted patients are left out of total_patients, but their visits still count.
    std::string json_text = DbText(
        *srv,
        "SELECT json_build_object("
        " 'total_patients', (SELECT COUNT(*) FROM patients WHERE puskesmas_id = $1::uuid AND deleted_at IS NULL),"
        " 'total_visits_today', (SELECT COUNT(*) FROM visits WHERE puskesmas_id = $1::uuid AND visit_date = $2::date),"
        " 'total_visits_month', (SELECT COUNT(*) FROM visits WHERE puskesmas_id = $1::uuid AND visit_date >= $3::date),"
        " 'pending_queue', (SELECT COUNT(*) FROM visits WHERE puskesmas_id = $1::uuid AND visit_date = $2::date"
        "   AND visit_status = 'waiting'),"
        " 'statistics', json_build_object("
        "  'visits_by_poli', COALESCE((SELECT json_agg(json_build_object('poli_name', poli_name, 'count', count)"
        "   ORDER BY count DESC, poli_name) FROM (SELECT pl.name AS poli_name, COUNT(*) AS count FROM visits v"
        "   JOIN polis pl ON pl.id = v.poli_id WHERE v.puskesmas_id = $1::uuid AND v.visit_date >= $3::date"
        "   GROUP BY pl.name ORDER BY count DESC, pl.name LIMIT 10) x), '[]'),"
        "  'top_diagnoses', COALESCE((SELECT json_agg(json_build_object('icd10_code', icd10_code, 'count', count)"
        "   ORDER BY count DESC, icd10_code) FROM (SELECT d.icd10_code, COUNT(*) AS count FROM diagnoses d"
        "   JOIN medical_records mr ON mr.id = d.medical_record_id JOIN visits v ON v.id = mr.visit_id"
        "   WHERE v.puskesmas_id = $1::uuid AND v.visit_date >= $3::date"
        "   GROUP BY d.icd10_code ORDER BY count DESC, d.icd10_code LIMIT 10) x), '[]'),"
        "  'patient_trend', COALESCE((SELECT json_agg(json_build_object('date', to_char(visit_date, 'YYYY-MM-DD'),"
        "   'count', count) ORDER BY visit_date) FROM (SELECT visit_date, COUNT(*) AS count FROM visits"
        "   WHERE puskesmas_id = $1::uuid AND visit_date >= $4::date GROUP BY visit_date) x), '[]')))::text",
        {centre, kToday, kMonthStart, kTrendStart});
    // Parsing and serializing again removes PostgreSQL's own spacing, so that the text can be
    // compared with the service's answer put through the same serializer.
    return json::serialize(json::parse(json_text));
  }

  // One set of filters for the visit report, used for the request and for the plain queries alike.
  struct Report {
    const char* from;
    const char* to;
    const char* poli;  // "" for every clinic
  };
  // Lines builds the same seven fields in the same order from the JSON rows; a field added to one
  // must be added to the other.
  static constexpr const char* kLine =
      "concat_ws('|', v.visit_number, to_char(v.visit_date, 'YYYY-MM-DD'), p.full_name, p.medical_record_number,"
      " pol.name, v.visit_status, v.payment_status)";
  // The inner join leaves out visits of deleted patients, so the report's total can be lower than
  // the dashboard's count for the same days. The patient's own centre is not asked for: a visit at
  // A of a patient who belongs to B stays in A's report. NULLIF keeps the empty filter from being
  // cast to uuid, which would be an error, as SQL does not promise to evaluate the left side of OR
  // first.
  static constexpr const char* kPlainFrom =
      " FROM visits v INNER JOIN patients p ON p.id = v.patient_id AND p.deleted_at IS NULL"
      " INNER JOIN polis pol ON pol.id = v.poli_id WHERE v.puskesmas_id = $1::uuid AND v.visit_date >= $2::date"
      " AND v.visit_date <= $3::date AND ($4 = '' OR v.poli_id = NULLIF($4, '')::uuid)";
  static int64_t PlainTotal(const std::string& centre, const Report& r) {
    return std::stoll(DbText(*srv, std::string("SELECT COUNT(*)") + kPlainFrom, {centre, r.from, r.to, r.poli}));
  }
  // The inner query picks the page and the outer string_agg sorts again, because an aggregate is
  // not bound to read a subquery in its order. Within a centre the visit numbers compared here
  // differ, so date and number leave no ties. A page past the end gives an empty string, as Lines
  // does for an empty array.
  static std::string PlainPage(const std::string& centre, const Report& r, int64_t limit, int64_t offset) {
    return DbText(*srv,
                  std::string("SELECT COALESCE(string_agg(line, E'\\n' ORDER BY visit_date DESC, visit_number), '')"
                              " FROM (SELECT v.visit_date, v.visit_number, ") +
                      kLine + " AS line" + kPlainFrom + " ORDER BY v.visit_date DESC, v.visit_number LIMIT $5::bigint" +
                      " OFFSET $6::bigint) x",
                  {centre, r.from, r.to, r.poli, std::to_string(limit), std::to_string(offset)});
  }
  static std::string Lines(const json::array& rows) {
    std::string out;
    for (const auto& row : rows) {
      const json::object& o = row.as_object();
      if (!out.empty()) out += "\n";
      // The date is cut to its first ten characters, so YYYY-MM-DD is compared whether or not a
      // time follows it.
      out += testsupport::Str(o, "visit_number") + "|" + testsupport::Str(o, "visit_date").substr(0, 10) + "|" +
             testsupport::Str(o, "patient_name") + "|" + testsupport::Str(o, "mrn") + "|" +
             testsupport::Str(o, "poli_name") + "|" + testsupport::Str(o, "visit_status") + "|" +
             testsupport::Str(o, "payment_status");
    }
    return out;
  }

  // Every figure of every centre against the plain queries.
  static void ExpectPlainFigures() {
    // The kept tables are compared first: if these pass and a figure below fails, the fault lies
    // in how the service reads the tables and not in what the triggers wrote.
    EXPECT_EQ(CountMismatches(), "0");
    EXPECT_EQ(SumMismatches(), "0");
    EXPECT_EQ(PatientDayMismatches(), "0");
    // Whole months and years, one day, this month so far (the default), the
    // present moment to a later day (the dates swapped), two days swapped;
    // periods of 399 and 400 days (the longest counted from the kept patient
    // days, the shortest counted from the visits) and longer, starting
    // before, on and after visits of long ago.
    const std::vector<std::pair<const char*, const char*>> summaries = {
        {"2025-03-01", "2025-03-31"},
        {"2025-01-01", "2025-12-31"},
        {"2024-01-01", "2024-12-31"},
        {"2024-02-08", "2025-03-12"},
        {"2024-02-07", "2025-03-12"},
        {"2024-03-01", "2025-03-01"},
        {"2024-03-02", "2025-02-28"},
        {"2023-06-01", "2025-03-31"},
        {kToday, kToday},
        {"2025-02-20", "2025-03-10"},
        {"", ""},
        {"2025-03-20", ""},
        {"2025-03-10", "2025-03-05"},
        {"", "2025-02-27"},
    };
    for (const char* centre : {kA, kB, kC}) {
      for (const auto& [from, to] : summaries) {
        SCOPED_TRACE(std::string(centre) + " summary " + from + ".." + to);
        ExpectPlainSummary(centre, from, to);
      }
    }

    EXPECT_EQ(DbText(*srv, "SELECT count(*) FROM diagnosis_day_counts WHERE n < 0"), "0");
    for (const char* centre : {kA, kB, kC}) {
      SCOPED_TRACE(centre);
      // Compares the whole data object as text, so a missing key, an extra one or a different
      // order fails as well as a wrong number.
      EXPECT_EQ(json::serialize(Get(centre, "/api/v1/dashboard").at("data")), PlainDashboard(centre));
    }
    const std::vector<Report> reports = {
        {"2025-03-01", "2025-03-31", ""},    {"2025-01-01", "2025-12-31", ""},     {kToday, kToday, ""},
        {"2025-02-20", "2025-03-10", kUmum}, {"2025-01-01", "2025-12-31", kBAnak},
    };
    // Both centres run through the same filters, so B is asked for a clinic of A and A for one of
    // B. Such a filter must give what the plain query gives, which is nothing while no visit of
    // the centre is at that clinic.
    for (const char* centre : {kA, kB}) {
      for (const Report& r : reports) {
        const int64_t total = PlainTotal(centre, r);
        // The upper bound below always reaches at least one page past the end. With 8 visits and 7
        // per page it is 8 / 7 + 2 = 3, and page 3 is empty; with 7 visits it is also 3, and pages
        // 2 and 3 are empty; with none, pages 1 and 2 are asked for.
        for (int64_t per_page : {3, 7, 100}) {
          // Every page and the one after the last.
          for (int64_t page = 1; page <= total / per_page + 2; ++page) {
            std::string target = std::string("/api/v1/reports/visits?date_from=") + r.from + "&date_to=" + r.to +
                                 "&poli_id=" + r.poli + "&per_page=" + std::to_string(per_page) +
                                 "&page=" + std::to_string(page);
            SCOPED_TRACE(std::string(centre) + " " + target);
            json::object b = Get(centre, target);
            // Checked with ASSERT because at() throws on a missing key.
            ASSERT_TRUE(b.contains("data") && b.contains("meta"));
            // The total must be the same on every page, those past the end included.
            EXPECT_EQ(testsupport::Int(b.at("meta").as_object(), "total"), total);
            EXPECT_EQ(Lines(b.at("data").as_array()), PlainPage(centre, r, per_page, (page - 1) * per_page));
          }
        }
      }
    }
  }
};

// A visit's number in centre A: "A-" and three digits.
std::string A(int n) {
  // Gives a quoted SQL literal: A(8) is 'A-008' with its quotes. n must lie between 0 and 999;
  // with four digits, 3 - d.size() would wrap round to a huge length. The loaded numbers are i *
  // 37 % 101 for i from 1 to 70, which differ since 101 is prime, so not every number below 101
  // exists.
  std::string d = std::to_string(n);
  return "'A-" + std::string(3 - d.size(), '0') + d + "'";
}

// The steps build on one another in this order: a later one may name a visit that an earlier one
// moved, or rely on a record that was moved. A new step therefore has to fit the rows left by
// those before it.
TEST_F(VisitCountsTest, FiguresEqualThePlainQueriesAfterEachChange) {
  // `what` labels a failure through SCOPED_TRACE. `sql` may hold several statements; where several
  // changes must be committed together, the step writes BEGIN and COMMIT itself. Empty text means
  // that the rows are checked as they are.
  struct Step {
    const char* what;
    std::string sql;
  };
  // Already in quotes, unlike kUmum, so that it can be put straight into the SQL.
  const std::string umum = std::string("'") + kUmum + "'";
  // Some steps worked out. A-901 and A-907 are both VA-02's on 1 March 2024, so deleting A-901
  // must leave that patient day in place. Moving by four days takes A-057 from 27 February to 3
  // March, into the month, and A-065 from 12 to 16 March, off today. A-030 has no medical record
  // until A-019's moves to it, taking its diagnosis from 3 to 1 March. The crowd puts 19 visits on
  // 12 March and 10 on the 13th, so pages of 3 and 7 break within a day.
  const std::vector<Step> steps = {
      {"the rows as loaded", ""},
      {"visits of long ago: more than 400 days and less before the others of their patients",
       std::string("INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date)") + " SELECT '" +
           kA + "', p.id, " + umum +
           ", 'A-' || (900 + i), (ARRAY[DATE '2023-06-01', DATE '2024-03-01', DATE '2024-02-07'])[1 + i % 3]"
           " FROM generate_series(1, 9) i JOIN patients p ON p.medical_record_number = 'VA-' ||"
           " lpad((1 + i % 6)::text, 2, '0')"},
      {"a visit lands between two of its patient's, another on a day its patient has one already",
       std::string("INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date)") + " SELECT '" +
           kA + "', p.id, " + umum +
           ", n, d FROM (VALUES ('A-950', 'VA-02', DATE '2024-10-01'), ('A-951', 'VA-02', DATE '2025-03-01'))"
           " x (n, mrn, d) JOIN patients p ON p.medical_record_number = x.mrn"},
      {"visits move to another patient, one to a patient of centre B",
       "UPDATE visits SET patient_id = (SELECT id FROM patients WHERE medical_record_number = 'VA-12')"
       " WHERE visit_number IN (" +
           A(950) + ", " + A(32) + ", " + A(902) + ");" +
           " UPDATE visits SET patient_id = (SELECT id FROM patients WHERE medical_record_number = 'VB-01')"
           " WHERE visit_number = " +
           A(8)},
      {"a visit of long ago goes, one between others moves", "DELETE FROM visits WHERE visit_number = " + A(901) +
                                                                 "; UPDATE visits SET visit_date = DATE '2024-01-02'"
                                                                 " WHERE visit_number = " +
                                                                 A(951)},
      {"statuses change, some to and from waiting",
       "UPDATE visits SET visit_status = CASE visit_status WHEN 'waiting' THEN 'in_progress'"
       " WHEN 'registered' THEN 'waiting' ELSE visit_status END WHERE visit_number LIKE 'A-0%'"},
      {"amounts and notes change (no count moves)",
       "UPDATE visits SET total_amount = total_amount + 1500, payment_status = 'paid', notes = 'n'"},
      {"payments move to other days and go, one with its visit",
       "UPDATE payments SET payment_date = payment_date + interval '20 hours' WHERE payment_number LIKE 'P-A-0%';"
       " UPDATE payments SET amount = amount + 0.2 WHERE payment_number LIKE 'P-B-%';"
       " DELETE FROM payments WHERE payment_number LIKE 'P-A-0_4-%';"
       " BEGIN; DELETE FROM payments WHERE visit_id = (SELECT id FROM visits WHERE visit_number = " +
           A(13) + "); DELETE FROM visits WHERE visit_number = " + A(13) + "; COMMIT"},
      {"amounts at and beyond a double's range, and not finite",
       "UPDATE visits SET total_amount = 1.7e308 WHERE visit_number IN (" + A(20) + ", " + A(26) +
           ");"
           " UPDATE visits SET total_amount = 'Infinity' WHERE visit_number = " +
           A(22) +
           ";"
           " UPDATE visits SET total_amount = '-Infinity' WHERE visit_number = " +
           A(23) +
           ";"
           " UPDATE payments SET amount = 'NaN' WHERE payment_number LIKE 'P-B-%1-%';"
           " UPDATE payments SET amount = 1e308 WHERE payment_number LIKE 'P-B-%2-%'"},
      {"the amounts come back", "UPDATE visits SET total_amount = 20000.3 WHERE visit_number IN (" + A(20) + ", " +
                                    A(26) + ", " + A(22) + ", " + A(23) +
                                    "); UPDATE payments SET amount = 1000.7 WHERE payment_number LIKE 'P-B-%'"},
      {"visits move to other days, across the month's start and into the future",
       "UPDATE visits SET visit_date = visit_date + 4 WHERE visit_number IN (" + A(57) + ", " + A(9) + ", " + A(65) +
           ", " + A(12) + ", " + A(36) + ")"},
      {"visits move to another clinic, one of the same name",
       "UPDATE visits SET poli_id = " + umum + " WHERE visit_number IN (" + A(29) + ", " + A(79) + ", " + A(13) + ")"},
      {"one statement swaps two visits' days and changes a status",
       "UPDATE visits v SET visit_date = o.visit_date, visit_status = 'waiting' FROM visits o"
       " WHERE (v.visit_number, o.visit_number) IN ((" +
           A(2) + ", " + A(84) + "), (" + A(84) + ", " + A(2) + ")) AND v.puskesmas_id = o.puskesmas_id"},
      {"a visit with diagnoses moves to centre B", std::string("UPDATE visits SET puskesmas_id = '") + kB +
                                                       "', poli_id = '" + kBUmum + "' WHERE visit_number = " + A(45)},
      {"patients are deleted and restored",
       "UPDATE patients SET deleted_at = now() WHERE medical_record_number IN ('VA-05', 'VB-04');"
       " UPDATE patients SET deleted_at = NULL WHERE medical_record_number = 'VA-08'"},
      {"a patient leaves for centre B",
       std::string("UPDATE patients SET puskesmas_id = '") + kB + "' WHERE medical_record_number = 'VA-11'"},
      {"diagnoses change their code, go and come",
       "UPDATE diagnoses SET icd10_code = 'Z00.0' WHERE icd10_code = 'I10';"
       " DELETE FROM diagnoses WHERE icd10_code = 'A09' AND created_at = (SELECT min(created_at) FROM diagnoses);"
       " DELETE FROM diagnoses WHERE id IN (SELECT id FROM diagnoses WHERE icd10_code = 'E11.9' LIMIT 3);"
       " INSERT INTO diagnoses (medical_record_id, icd10_code) SELECT id, 'B01.9' FROM medical_records LIMIT 4"},
      {"a medical record moves to a visit of another day",
       "UPDATE medical_records SET visit_id = (SELECT id FROM visits WHERE visit_number = " + A(30) +
           ") WHERE visit_id = (SELECT id FROM visits WHERE visit_number = " + A(19) + ")"},
      {"one transaction moves a visit twice and records a diagnosis between",
       "BEGIN; UPDATE visits SET visit_date = DATE '2025-03-12' WHERE visit_number = " + A(18) +
           "; INSERT INTO diagnoses (medical_record_id, icd10_code) SELECT mr.id, 'K02.1' FROM medical_records mr"
           " JOIN visits v ON v.id = mr.visit_id WHERE v.visit_number = " +
           A(18) + "; UPDATE visits SET visit_date = DATE '2025-03-13', poli_id = " + umum +
           " WHERE visit_number = " + A(18) + "; COMMIT"},
      {"visits without records are deleted",
       "DELETE FROM visits WHERE id NOT IN (SELECT visit_id FROM medical_records) AND visit_number LIKE 'A-%0'"},
      {"a record's diagnoses, the record and its visit are deleted",
       "BEGIN; DELETE FROM diagnoses WHERE medical_record_id IN (SELECT mr.id FROM medical_records mr"
       " JOIN visits v ON v.id = mr.visit_id WHERE v.visit_number = " +
           A(5) + "); DELETE FROM medical_records WHERE visit_id = (SELECT id FROM visits WHERE visit_number = " +
           A(5) + "); DELETE FROM visits WHERE visit_number = " + A(5) + "; COMMIT"},
      {"a crowd on today and tomorrow, pages within one day",
       std::string("INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status)") +
           " SELECT '" + kA + "', p.id, '" + kGigi + "', 'T-' || lpad(i::text, 2, '0'), DATE '2025-03-12' + (i / 20)," +
           " (ARRAY['waiting', 'registered'])[1 + i % 2] FROM generate_series(1, 29) i" +
           " JOIN patients p ON p.medical_record_number = 'VA-' || lpad((1 + i % 10)::text, 2, '0')"},
      {"everything goes", "TRUNCATE visits CASCADE"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.sql.empty()) Exec(step.sql);
    ExpectPlainFigures();
    // Stops at the first step that fails, a failed script included, since later steps start from
    // its rows and would only repeat the same differences.
    if (HasFailure()) return;
  }
  // TRUNCATE fires no row or DELETE triggers in PostgreSQL, so this checks that the kept tables
  // follow it too. The two count tables may keep rows of zeros, while the sums and the patient
  // days must have no rows left.
  EXPECT_EQ(DbText(*srv, "SELECT count(*) FROM visit_day_counts WHERE visits <> 0 OR waiting <> 0"), "0");
  EXPECT_EQ(DbText(*srv, "SELECT count(*) FROM diagnosis_day_counts WHERE n <> 0"), "0");
  EXPECT_EQ(DbText(*srv, "SELECT count(*) FROM visit_day_sums"), "0");
  EXPECT_EQ(DbText(*srv, "SELECT count(*) FROM payment_day_sums"), "0");
  EXPECT_EQ(DbText(*srv, "SELECT count(*) FROM visit_patient_days"), "0");
}

// A diagnosis written while its visit or record moves, in two transactions
// at once: the second waits for the first's commit and then counts what it
// wrote, in whichever order they come.
TEST_F(VisitCountsTest, DiagnosesWrittenWhileTheirVisitMovesAreCountedWhereTheyEnd) {
  // The two statements run on different connections. Each case swaps which side touches the
  // diagnosis and which moves the visit or its record, since either may get there first.
  struct Case {
    const char* what;
    const char* first;   // runs first and stays uncommitted until the second waits
    const char* second;  // in both, $1 is the visit and $2 another visit without a record
  };
  // In the first case the visit has J06.9 and E11.9 on 10 March and the first transaction adds
  // another J06.9. The move to 12 March must carry two J06.9 and one E11.9; a move that counted
  // before the commit would leave one J06.9 behind on the 10th. The last case names both visits,
  // because the record may be found under either, depending on when the statement reads it.
  const std::vector<Case> cases = {
      {"a diagnosis is added while the visit moves to another day",
       "INSERT INTO diagnoses (medical_record_id, icd10_code) SELECT id, 'J06.9' FROM medical_records"
       " WHERE visit_id = $1::uuid",
       "UPDATE visits SET visit_date = visit_date + 2 WHERE id = $1::uuid"},
      {"a diagnosis goes while the visit moves to another day",
       "DELETE FROM diagnoses WHERE medical_record_id IN (SELECT id FROM medical_records WHERE visit_id = $1::uuid)",
       "UPDATE visits SET visit_date = visit_date - 1 WHERE id = $1::uuid"},
      {"a diagnosis changes its code while the visit moves to another centre",
       "UPDATE diagnoses SET icd10_code = 'I10' WHERE medical_record_id IN"
       " (SELECT id FROM medical_records WHERE visit_id = $1::uuid)",
       "UPDATE visits SET puskesmas_id = '7c000000-0000-4000-8000-00000000000b' WHERE id = $1::uuid"},
      {"a diagnosis is added while the record moves to another visit",
       "INSERT INTO diagnoses (medical_record_id, icd10_code) SELECT id, 'A09' FROM medical_records"
       " WHERE visit_id = $1::uuid",
       "UPDATE medical_records SET visit_id = $2::uuid WHERE visit_id = $1::uuid"},
      {"the visit moves to another day while a diagnosis is added",
       "UPDATE visits SET visit_date = visit_date + 5 WHERE id = $1::uuid",
       "INSERT INTO diagnoses (medical_record_id, icd10_code) SELECT id, 'K02.1' FROM medical_records"
       " WHERE visit_id = $1::uuid"},
      {"the record moves to another visit while a diagnosis goes",
       "UPDATE medical_records SET visit_id = $2::uuid WHERE visit_id = $1::uuid",
       "DELETE FROM diagnoses WHERE medical_record_id IN (SELECT id FROM medical_records WHERE visit_id IN"
       " ($1::uuid, $2::uuid))"},
  };
  auto bg = platform::Context::Background();
  // Centre C is loaded without patients or clinics, so this test makes its own and does not depend
  // on what other tests did to those of A and B.
  const std::string patient = DbText(*srv,
                                     "INSERT INTO patients (puskesmas_id, medical_record_number, full_name)"
                                     " VALUES ($1::uuid, 'VC-LOCK', 'Pasien Kunci') RETURNING id::text",
                                     {kC});
  const std::string poli = DbText(*srv,
                                  "INSERT INTO polis (puskesmas_id, code, name) VALUES ($1::uuid, 'CL', 'Poli C')"
                                  " RETURNING id::text",
                                  {kC});
  // Runs on across the cases, so that the two visits made for each case get numbers of their own,
  // L-1, L-2 and so on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto visit = [&](const char* date) {
      return DbText(*srv,
                    "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date)"
                    " VALUES ($1::uuid, $2::uuid, $3::uuid, $4, $5::date) RETURNING id::text",
                    {kC, patient, poli, "L-" + std::to_string(++n), date});
    };
    // The two visits lie ten days apart, so a diagnosis counted under the wrong visit lands on a
    // different day and shows up as a mismatch.
    const std::string moved = visit("2025-03-10");
    const std::string other = visit("2025-03-20");
    // Only the first visit gets a record; the other stays without one so that the record can be
    // moved to it.
    Exec("INSERT INTO medical_records (visit_id) VALUES ('" + moved + "')");
    Exec(
        "INSERT INTO diagnoses (medical_record_id, icd10_code) SELECT id, code FROM medical_records,"
        " unnest(ARRAY['J06.9', 'E11.9']) code WHERE visit_id = '" +
        moved + "'");
    // Writes the ids into the text, as the scripts are run without parameters. The inner loop ends
    // because a uuid contains no "$1" or "$2".
    auto bind = [&](std::string sql) {
      for (auto [mark, id] : {std::pair{"$1", moved}, std::pair{"$2", other}})
        for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark)) sql.replace(at, 2, "'" + id + "'");
      return sql;
    };

    // This transaction stays open and keeps its connection while the second statement takes
    // another, so the pool must be able to hand out more than one at a time.
    auto first = srv->DB()->Pool->Begin(*bg);
    ASSERT_TRUE(first);
    auto ran = first->ExecScript(*bg, bind(c.first));
    ASSERT_TRUE(ran) << ran.error().Text();
    // `done` is read while the thread still runs and so has to be atomic. The error text is a
    // plain string, which is fine because it is read only after join.
    std::atomic<bool> done{false};
    std::string second_error;
    std::thread second([&] {
      auto r = srv->DB()->Pool->ExecScript(*bg, bind(c.second));
      if (!r) second_error = r.error().Text();
      done = true;
    });
    // The second waits on a row lock of the first (or, were there none,
    // would finish on its own).
    for (int i = 0; i < 500 && !done; ++i) {
      // PostgreSQL reports a session blocked on another's row lock with wait event type Lock. The
      // view covers the whole database server, so a wait of any session ends the loop. Without one
      // it gives up after 500 rounds of 10 ms, about five seconds plus the queries.
      if (DbText(*srv, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") != "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still false when the second is blocked. If it had finished, it would have counted without
    // seeing the uncommitted change.
    EXPECT_FALSE(done) << "the second did not wait for the first";
    // The commit releases the row locks, and only then can the second statement go on; joining
    // before it would wait for ever.
    ASSERT_TRUE(first->Commit(*bg));
    second.join();
    EXPECT_EQ(second_error, "");
    EXPECT_EQ(CountMismatches(), "0");
  }
}

// Writers of one clinic's day, each in its own transaction on its own
// connection: registrations, status changes, charges, payments, diagnoses
// written and removed, and visits deleted, all at once. None fails (no
// deadlock) and the counts and sums hold every change.
TEST_F(VisitCountsTest, ConcurrentWritersOfOneDayKeepExactCounts) {
  const std::string patient = DbText(*srv, "SELECT id::text FROM patients WHERE medical_record_number = 'VA-01'");
  constexpr int kThreads = 8;
  // The last figure below counts on this being a multiple of three: each round in three deletes
  // its visit, so 15 rounds leave 10.
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto bg = platform::Context::Background();
      for (int i = 0; i < kRounds; ++i) {
        const std::string number = "C-" + std::to_string(t) + "-" + std::to_string(i);
        // One round is one transaction. An error is returned out of the lambda, ending the round
        // at the first statement that fails.
        auto r = srv->DB()->Pool->InTx(*bg, [&](platform::db::Tx& tx) -> platform::Expected<void> {
          auto visit = tx.SelectOne<std::string>(
              *bg,
              "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status)"
              " VALUES ($1::uuid, $2::uuid, $3::uuid, $4, DATE '2025-03-12', 'registered') RETURNING id::text",
              std::string(kA), patient, std::string(kUmum), number);
          if (!visit) return platform::Fail(visit.error());
          const std::string id = visit->value_or("");
          // Runs one statement with the new visit's id as its only parameter, $1, and passes on
          // just whether it worked.
          auto step = [&](const std::string& sql) -> platform::Expected<void> {
            auto n = tx.Exec(*bg, sql, id);
            if (!n) return platform::Fail(n.error());
            return {};
          };
          // The visit is inserted as registered and made waiting here, so that the waiting count
          // is changed by an update and not by the insert alone.
          if (auto s = step("UPDATE visits SET visit_status = 'waiting' WHERE id = $1::uuid"); !s) return s;
          if (auto s = step("UPDATE visits SET total_amount = total_amount + 1250.1 WHERE id = $1::uuid"); !s) return s;
          // The payment is dated by the database's now(), not by the fixed clock, so it falls on
          // the real day and not on 12 March.
          if (auto s = step("INSERT INTO payments (visit_id, puskesmas_id, payment_number, payment_date,"
                            " payment_method, amount) SELECT id, puskesmas_id, 'CP-' || visit_number, now(), 'cash',"
                            " 1000.3 FROM visits WHERE id = $1::uuid");
              !s)
            return s;
          // The record must come before the diagnosis, which finds it by the visit's id; without
          // it the INSERT ... SELECT would add nothing and still succeed.
          if (auto s = step("INSERT INTO medical_records (visit_id) VALUES ($1::uuid)"); !s) return s;
          if (auto s = step("INSERT INTO diagnoses (medical_record_id, icd10_code)"
                            " SELECT id, 'J06.9' FROM medical_records WHERE visit_id = $1::uuid");
              !s)
            return s;
          // Of the 15 rounds of a thread, 5 delete what they wrote, 5 complete the visit at
          // another clinic and 5 leave it waiting. A deleting round changes the counts and sums up
          // and down again within one transaction, so its net effect must be nothing. Children are
          // deleted before the visit they refer to.
          if (i % 3 == 0) {
            if (auto s = step("DELETE FROM diagnoses WHERE medical_record_id IN"
                              " (SELECT id FROM medical_records WHERE visit_id = $1::uuid)");
                !s)
              return s;
            if (auto s = step("DELETE FROM medical_records WHERE visit_id = $1::uuid"); !s) return s;
            if (auto s = step("DELETE FROM payments WHERE visit_id = $1::uuid"); !s) return s;
            if (auto s = step("DELETE FROM visits WHERE id = $1::uuid"); !s) return s;
          } else if (i % 3 == 1) {
            // One update changes both the clinic and the status: the visit leaves kUmum's visits
            // and waiting counts and joins kGigi's visits only.
            if (auto s = step("UPDATE visits SET visit_status = 'completed', poli_id = '" + std::string(kGigi) +
                              "' WHERE id = $1::uuid");
                !s)
              return s;
          }
          return {};
        });
        if (!r) {
          ADD_FAILURE() << r.error().Text();
          ++failures;
        }
      }
    });
  }
  // The comparison is exact only once the writers have committed, so all threads are joined first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(CountMismatches(), "0");
  EXPECT_EQ(SumMismatches(), "0");
  // Ten of each thread's fifteen visits stay.
  EXPECT_EQ(DbText(*srv, "SELECT count(*) FROM visits WHERE visit_number LIKE 'C-%'"), std::to_string(kThreads * 10));
}

// Visits of two patients written at once on many connections, each write a
// transaction of its own as the service's are: visits registered on days
// before, between and after the others' and on the same days, moved to
// other days or to the other patient, and deleted. None fails, and the kept
// patient days hold every change.
TEST_F(VisitCountsTest, VisitsOfOnePatientWrittenAtOnceKeepExactPatientDays) {
  // Neither patient is among those loaded as deleted. Two are needed so that visits can also be
  // handed from one to the other while both are being written.
  const std::string first = DbText(*srv, "SELECT id::text FROM patients WHERE medical_record_number = 'VA-04'");
  const std::string second = DbText(*srv, "SELECT id::text FROM patients WHERE medical_record_number = 'VA-06'");
  constexpr int kThreads = 8;
  // Twelve rounds take i % 3 and i % 4 through each of their combinations once.
  constexpr int kRounds = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto bg = platform::Context::Background();
      for (int i = 0; i < kRounds; ++i) {
        const std::string number = "PD-" + std::to_string(t) + "-" + std::to_string(i);
        // Patients alternate by thread and round, so at any time several threads are likely to be
        // writing the same patient.
        const std::string patient = (t + i) % 2 == 0 ? first : second;
        // The days run from 1 January to 9 February and meet across threads: thread 0 in round 5
        // and thread 3 in round 0 both register the second patient on 16 January. That day must
        // stay kept when one of the two visits goes.
        auto visit = srv->DB()->Pool->SelectOne<std::string>(
            *bg,
            "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date)"
            " VALUES ($1::uuid, $2::uuid, $3::uuid, $4, DATE '2025-01-01' + $5::int) RETURNING id::text",
            std::string(kA), patient, std::string(kUmum), number, std::to_string((t * 5 + i * 3) % 40));
        platform::Expected<void> r;
        if (!visit) r = platform::Fail(visit.error());
        const std::string id = visit ? visit->value_or("") : "";
        // Deletes come in rounds 0, 3, 6 and 9, moves by t - 4 days in 1, 4, 7 and 10, and the
        // change of patient in 2, 6 and 10. Round 6 therefore updates a visit it has just deleted,
        // which matches no row and is no error, and round 10 moves the day first and then the
        // patient. Thread 4 moves by 0 days, an update that must leave the patient days as they
        // were.
        std::vector<std::string> then;
        if (i % 3 == 0) then.push_back("DELETE FROM visits WHERE id = $1::uuid");
        if (i % 3 == 1)
          then.push_back("UPDATE visits SET visit_date = visit_date + " + std::to_string(t - 4) +
                         " WHERE id = $1::uuid");
        if (i % 4 == 2)
          then.push_back("UPDATE visits SET patient_id = '" + (patient == first ? second : first) +
                         "'::uuid WHERE id = $1::uuid");
        for (const std::string& sql : then) {
          // After a failure the rest of the round is skipped, so one error is reported once, and
          // the thread goes on with its next visit.
          if (!r) break;
          auto n = srv->DB()->Pool->Exec(*bg, sql, id);
          if (!n) r = platform::Fail(n.error());
        }
        if (!r) {
          ADD_FAILURE() << r.error().Text();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(PatientDayMismatches(), "0");
  // The second period starts in the middle of the written days, so patients with visits before it
  // must still be counted once; the third takes in the whole range and more.
  for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{
           {"2025-01-01", "2025-01-31"}, {"2025-01-10", "2025-01-20"}, {"2024-12-01", "2025-03-31"}}) {
    SCOPED_TRACE(std::string(from) + ".." + to);
    ExpectPlainSummary(kA, from, to);
  }
}

// The kept patient days are read fresh by each writer after its patients'
// locks: a writer at REPEATABLE READ, whose reads would miss what another
// committed meanwhile, is refused and changes nothing; one that changes no
// visit's centre, patient or day is let through.
TEST_F(VisitCountsTest, VisitsWrittenAtRepeatableReadAreRefusedUnlessNoDayMoves) {
  const std::string patient = DbText(*srv, "SELECT id::text FROM patients WHERE medical_record_number = 'VA-09'");
  // Written without parameters, so that the same text can run inside a script with its own BEGIN
  // and then on its own.
  const std::string insert =
      "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date) VALUES ('" + std::string(kA) +
      "', '" + patient + "', '" + kUmum + "', 'RR-1', DATE '2025-03-02')";
  auto bg = platform::Context::Background();
  auto refused = srv->DB()->Pool->ExecScript(*bg, "BEGIN ISOLATION LEVEL REPEATABLE READ; " + insert + "; COMMIT");
  EXPECT_FALSE(refused);
  // The refusal must leave nothing behind: neither the visit here nor, by the last check, a
  // patient day.
  EXPECT_EQ(DbText(*srv, "SELECT count(*) FROM visits WHERE visit_number = 'RR-1'"), "0");
  // The same insert goes through at the default level, which shows that the isolation level and
  // not the row was refused, and leaves a visit for the update below.
  Exec(insert);
  // Changes the notes only, so no patient day depends on what this transaction reads and it may
  // keep its snapshot.
  Exec("BEGIN ISOLATION LEVEL REPEATABLE READ; UPDATE visits SET notes = 'rr' WHERE visit_number = 'RR-1'; COMMIT");
  EXPECT_EQ(DbText(*srv, "SELECT notes FROM visits WHERE visit_number = 'RR-1'"), "rr");
  EXPECT_EQ(PatientDayMismatches(), "0");
}

}  // namespace
