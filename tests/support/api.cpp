/*
 * Turns HTTP answers into values a test can compare, builds the exact bodies expected of refusals,
 * and puts rows into the test server's database. The JSON readers return a marker or an empty
 * object instead of throwing, so a test goes on to its own comparisons after a bad answer. The
 * seeding functions run SQL through the server's pool and mostly end in DbText, which hands back
 * the new row's id for the next insert. Parents must exist before children: a centre first, then
 * its patients and clinics, then visits, then records.
 */
#include "support/api.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "frame/db/postgres.hpp"
#include "platform/context.hpp"
#include "platform/db/db.hpp"
#include "platform/uuid.hpp"
#include "support/tokens.hpp"

namespace testsupport {

boost::json::object Body(const HttpResponse& res) {
  boost::json::error_code ec;
  auto v = boost::json::parse(res.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << res.body;
    return {};
  }
  return v.as_object();
}

std::string Str(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Strings come back without quotes, so the text "5" and the number 5 both show as 5.
std::string Shown(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return "<absent>";
  if (v->is_null()) return "<null>";
  if (v->is_string()) return std::string(v->as_string());
  return boost::json::serialize(*v);
}

int64_t Int(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return -1;
  // Boost.JSON keeps a parsed integer above the int64 range as uint64, which matches neither
  // branch and gives -1. A double such as 2.9 gives 2. A real -1 looks the same as an absent key.
  if (v->is_int64()) return v->as_int64();
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return -1;
}

// Stays silent when data is missing, unlike the overload taking the response, so a test can check
// for its absence.
boost::json::object Data(const boost::json::object& body) {
  const auto* d = body.if_contains("data");
  return d && d->is_object() ? d->as_object() : boost::json::object();
}

boost::json::object Data(const HttpResponse& res) {
  boost::json::error_code ec;
  auto v = boost::json::parse(res.body, ec);
  // The error code is tested first, then the type, so as_object is reached only for a parsed
  // object.
  const boost::json::value* d = !ec && v.is_object() ? v.as_object().if_contains("data") : nullptr;
  if (!d || !d->is_object()) {
    ADD_FAILURE() << "no data object: " << res.body;
    return {};
  }
  return d->as_object();
}

// Adds the surrounding quotes and escapes what JSON requires: a"b becomes "a\"b".
std::string Quote(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// The message is inserted as it stands, so it must already be valid inside a JSON string. The
// closing newline is part of the expected body.
std::string FailureBody(const std::string& message) { return R"({"success":false,"message":")" + message + "\"}\n"; }

// For "Patient", both the top message and the one in errors read "Patient not found". As in
// FailureBody, the text is not escaped and a newline ends the body.
std::string NotFoundBody(const std::string& what) {
  return R"({"success":false,"message":")" + what + R"( not found","errors":[{"code":"NOT_FOUND","message":")" + what +
         " not found\"}]}\n";
}

platform::Time LocalAt(int y, int mo, int d, int h, int mi) {
  int64_t wall =
      platform::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60;
  // The offset depends on the instant, which is not known yet. The first pass looks it up as if
  // the wall time were UTC, the second at the estimate that gives. At a constant offset of 25200,
  // 08:00 on 1970-01-01 is wall 28800 and both passes give 3600; near an offset change the second
  // pass corrects the first.
  int64_t sec = wall - platform::LocalOffset(wall);
  sec = wall - platform::LocalOffset(sec);
  return platform::Time::FromUnix(sec).Local();
}

std::vector<std::string> StaffHeaders(const config::Config& cfg, platform::List<std::string> permissions,
                                      const std::string& user_id, const std::string& centre_id) {
  return {Bearer(StaffToken(cfg, std::move(permissions), user_id, centre_id))};
}

void SeedCentre(const TestServer& srv, const std::string& id, const std::string& code, const std::string& name,
                const std::string& type) {
  auto n = srv.DB()->Pool->Exec(*platform::Context::Background(),
                                "INSERT INTO puskesmas (id, code, name, type) VALUES ($1, $2, $3, $4)", id, code, name,
                                type);
  EXPECT_TRUE(n) << "centre " << id << ": " << (n ? "" : n.error().Text());
}

namespace {
// Every parameter is appended as text, which is why the statements below cast ids with ::uuid and
// dates with ::date.
platform::db::Args ArgsOf(const std::vector<std::string>& args) {
  platform::db::Args a;
  for (const auto& v : args) a.Append(v);
  return a;
}
}  // namespace

void DbExec(const TestServer& srv, const std::string& sql, const std::vector<std::string>& args) {
  auto n = srv.DB()->Pool->Exec(*platform::Context::Background(), sql, ArgsOf(args));
  EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().Text());
}

std::string DbText(const TestServer& srv, const std::string& sql, const std::vector<std::string>& args) {
  auto row = srv.DB()->Pool->QueryRow(*platform::Context::Background(), sql, ArgsOf(args));
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().Text());
  // Two cases share this marker: a failed query, already reported above, and a query that
  // succeeded without a row, which is no failure here. DbRow makes the second one fail.
  if (!row || !*row) return "<none>";
  return std::string((*row)->Text(0));
}

std::string DbRow(const TestServer& srv, const std::string& sql, const std::vector<std::string>& args) {
  std::string v = DbText(srv, sql, args);
  EXPECT_NE(v, "<none>") << sql << ": no row";
  return v;
}

std::string SeedPatient(const TestServer& srv, const std::string& centre, const std::string& mrn,
                        const std::string& name) {
  return DbText(srv,
                "INSERT INTO patients (puskesmas_id, medical_record_number, full_name) VALUES ($1, $2, $3) "
                "RETURNING id::text",
                {centre, mrn, name});
}

std::string SeedVisit(const TestServer& srv, const std::string& centre, const std::string& patient) {
  // One random code, "P" and eight characters of a UUID, serves as the clinic's code and name and
  // as the visit number, so repeated calls for a centre do not collide in practice.
  std::string code = "P" + platform::Uuid::New().String().substr(0, 8);
  std::string poli = DbText(srv, "INSERT INTO polis (puskesmas_id, code, name) VALUES ($1, $2, $2) RETURNING id::text",
                            {centre, code});
  return DbText(srv,
                "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date) "
                "VALUES ($1, $2::uuid, $3::uuid, $4, local_today()) RETURNING id::text",
                {centre, patient, poli, code});
}

// Each call creates a new activity, so two participants seeded this way never share one. NULLIF
// turns an empty visit into NULL before the cast, as '' is no valid uuid.
std::string SeedParticipant(const TestServer& srv, const std::string& centre, const std::string& patient,
                            const std::string& visit) {
  std::string activity =
      DbText(srv,
             "INSERT INTO program_khusus_activities (puskesmas_id, program_type_code, activity_date) "
             "VALUES ($1, 'TB', local_today()) RETURNING id::text",
             {centre});
  return DbText(srv,
                "INSERT INTO program_khusus_participants (activity_id, patient_id, visit_id, notes) "
                "VALUES ($1::uuid, $2::uuid, NULLIF($3, '')::uuid, '') RETURNING id::text",
                {activity, patient, visit});
}

std::string SeedPatientRow(const TestServer& srv, const std::string& centre, const std::string& name) {
  // The number is 26 characters: "T-" and the first 24 of a UUID's text.
  return SeedPatient(srv, centre, "T-" + platform::Uuid::New().String().substr(0, 24), name);
}

// The clinic must already exist, unlike with SeedVisit, which creates one. The visit number is
// made in SQL from a random md5, also 26 characters long.
std::string SeedVisitRow(const TestServer& srv, const std::string& centre, const std::string& patient,
                         const std::string& poli, const std::string& date, const std::string& status) {
  return DbText(srv,
                "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date, visit_status) "
                "VALUES ($1, $2::uuid, $3::uuid, 'T-' || substr(md5(gen_random_uuid()::text), 1, 24), $4::date, $5) "
                "RETURNING id::text",
                {centre, patient, poli, date, status});
}

std::string SeedVisit(const TestServer& srv, const std::string& centre, const std::string& patient,
                      const std::string& number) {
  // Number "7" gives a clinic with code "P7" and name "Poli P7", and a visit numbered "7". Both
  // uses of $2 are cast so that PostgreSQL settles on one type for the parameter.
  std::string poli = DbText(srv,
                            "INSERT INTO polis (puskesmas_id, code, name) VALUES ($1, $2::text, 'Poli ' || $2::text) "
                            "RETURNING id::text",
                            {centre, "P" + number});
  return DbText(srv,
                "INSERT INTO visits (puskesmas_id, patient_id, poli_id, visit_number, visit_date) "
                "VALUES ($1, $2::uuid, $3::uuid, $4, local_today()) RETURNING id::text",
                {centre, patient, poli, number});
}

SeededVisit SeedVisitWithRecord(const TestServer& srv, const std::string& centre, const std::string& tag) {
  SeededVisit out;
  out.patient = SeedPatient(srv, centre, "SV-" + tag, "Seeded Patient");
  out.visit = SeedVisit(srv, centre, out.patient);
  out.medical_record =
      DbText(srv, "INSERT INTO medical_records (visit_id) VALUES ($1::uuid) RETURNING id::text", {out.visit});
  return out;
}

}  // namespace testsupport
