// A write whose transaction the database ends for a conflict runs again and
// succeeds: the request answers as a write that met no one would, stores
// what it writes once, and leaves no failure line of the run that was ended.
// Each conflict is forced on one statement of the write's first run (a
// trigger that raises 40001 the first time it fires; a sequence counts, as
// it is not rolled back).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "platform/log/log.hpp"
#include "support/api.hpp"
#include "support/log_lines.hpp"
#include "support/suites.hpp"

namespace {

namespace json = boost::json;
using testsupport::Data;
using testsupport::Shown;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kDoctor = "c0ffee00-1111-4222-8333-444455556666";  // a staff member of centre A

class ConflictRerunTest : public testsupport::ClinicalTest {
 protected:
  static void SetUpTestSuite() {
    StartServer();
    Exec(
        "INSERT INTO users (id, puskesmas_id, username, email, password_hash, full_name) "
        "VALUES ($1, $2, 'dr_rerun', 'dr_rerun@example.test', 'x', 'dr. Ulang')",
        {kDoctor, kCentreA});
  }

  static std::vector<std::string> Auth() {
    return testsupport::StaffHeaders(
        srv->Config(),
        std::vector<std::string>{"patients:write", "visits:read", "visits:write", "medical_records:read",
                                 "medical_records:write", "pharmacy:read", "pharmacy:write"},
        kUser, kCentreA);
  }

  // The first row the statement on the table touches (when: "INSERT",
  // "UPDATE") fails with a serialization failure; the rows after it, and
  // every run after that, pass. A condition on NEW narrows the rows counted.
  static void ConflictOnce(const std::string& table, const std::string& when, const std::string& only = "TRUE") {
    Exec("CREATE SEQUENCE conflict_rerun_seen");
    Exec("CREATE FUNCTION conflict_rerun_once() RETURNS trigger AS $$ BEGIN IF (" + only +
         ") AND nextval('conflict_rerun_seen') = 1 THEN RAISE EXCEPTION 'forced conflict' USING ERRCODE = "
         "'serialization_failure'; END IF; RETURN NEW; END; $$ LANGUAGE plpgsql");
    Exec("CREATE TRIGGER conflict_rerun_once BEFORE " + when + " ON " + table +
         " FOR EACH ROW EXECUTE FUNCTION conflict_rerun_once()");
  }
  static void Mend(const std::string& table) {
    Exec("DROP TRIGGER conflict_rerun_once ON " + table);
    Exec("DROP FUNCTION conflict_rerun_once()");
    Exec("DROP SEQUENCE conflict_rerun_seen");
  }

  static std::string Visit() {
    return RegisterVisit(Auth(), RegisterPatient(Auth(), "Pasien Ulang", "Jl. Ulang 1"), kUmum);
  }

  // A new stock entry of 50 and a draft prescription of one item of 5 under
  // a new visit: {stock, prescription, item}.
  static std::vector<std::string> StockAndPrescription() {
    static int batch = 0;
    const std::string medicine = One("SELECT id::text FROM medicine_references WHERE is_active ORDER BY code LIMIT 1");
    auto stock = srv->Post("/api/v1/pharmacy/stocks",
                           R"({"medicine_reference_id":")" + medicine + R"(","batch_number":"ULANG-)" +
                               std::to_string(++batch) + R"(","expiry_date":"2031-05-31","quantity":50})",
                           Auth());
    EXPECT_EQ(stock.status, 201) << stock.body;
    auto rx = srv->Post(
        "/api/v1/emr/prescriptions",
        R"({"visit_id":")" + Visit() + R"(","items":[{"medicine_name":"Obat Ulang","dosage":"3x1","quantity":5}]})",
        Auth());
    EXPECT_EQ(rx.status, 201) << rx.body;
    if (stock.status != 201 || rx.status != 201) return {"", "", ""};
    const json::object p = Data(rx);
    return {Shown(Data(stock), "id"), Shown(p, "id"), std::string(p.at("items").as_array()[0].at("id").as_string())};
  }
  static testsupport::HttpResponse Dispense(const std::vector<std::string>& s) {
    return srv->Post("/api/v1/pharmacy/dispense",
                     R"({"prescription_id":")" + s[1] + R"(","items":[{"prescription_item_id":")" + s[2] +
                         R"(","stock_id":")" + s[0] + R"(","quantity_dispensed":5}]})",
                     Auth());
  }
};

// What a case sends, made before the conflict is set up, and the check of
// what it stored afterwards (a text that must read "ok").
struct Write {
  std::function<testsupport::HttpResponse()> send;
  std::function<std::string()> stored;
};

TEST_F(ConflictRerunTest, AWriteRunAgainAfterAConflictSucceedsOnceAndLogsNoFailure) {
  struct Case {
    const char* name;
    std::string table, when, only;
    std::function<Write()> prepare;
  };
  auto dispense = [](const char* name, const char* table, const char* when) {
    return Case{name, table, when, "TRUE", [] {
                  const auto s = StockAndPrescription();
                  return Write{
                      [s] { return Dispense(s); },
                      [s] {
                        return One("SELECT CASE WHEN (SELECT count(*) FROM dispensings WHERE "
                                   "prescription_id = $1::uuid) = 1 AND (SELECT status FROM "
                                   "prescriptions WHERE id = $1::uuid) = 'dispensed' THEN 'ok' "
                                   "ELSE 'stored otherwise' END",
                                   s[1]) +
                               (One("SELECT quantity::text FROM medicine_stocks WHERE id = $1::uuid", s[0]) == "45"
                                    ? ""
                                    : " (stock)");
                      }};
                }};
  };
  const std::vector<Case> cases = {
      dispense("a dispensed item", "dispensings", "INSERT"),
      dispense("the prescription marked dispensed", "prescriptions", "UPDATE"),
      {"a visit's status", "visits", "UPDATE", "TRUE",
       [] {
         const std::string visit = Visit();
         return Write{
             [visit] { return srv->Put("/api/v1/visits/" + visit + "/status", R"({"status":"in_progress"})", Auth()); },
             [visit] {
               return One(
                   "SELECT CASE WHEN visit_status = 'in_progress' AND served_at IS NOT NULL "
                   "THEN 'ok' ELSE visit_status END FROM visits WHERE id = $1::uuid",
                   visit);
             }};
       }},
      {"a medical record", "medical_records", "INSERT", "TRUE",
       [] {
         const std::string visit = Visit();
         return Write{[visit] {
                        return srv->Post(
                            "/api/v1/emr/medical-records",
                            R"({"visit_id":")" + visit + R"(","doctor_id":")" + kDoctor + R"(","plan":"Kontrol"})",
                            Auth());
                      },
                      [visit] {
                        return One(
                            "SELECT CASE WHEN count(*) = 1 AND min(plan) = 'Kontrol' THEN 'ok' ELSE "
                            "count(*)::text END FROM medical_records WHERE visit_id = $1::uuid",
                            visit);
                      }};
       }},
      {"a medical certificate", "medical_certificates", "INSERT", "TRUE",
       [] {
         const std::string visit = Visit();
         return Write{[visit] {
                        return srv->Post("/api/v1/emr/medical-certificates",
                                         R"({"visit_id":")" + visit + R"(","doctor_id":")" + kDoctor +
                                             R"(","certificate_type":"sakit","certificate_number":"SKS/ULANG"})",
                                         Auth());
                      },
                      [visit] {
                        return One(
                            "SELECT CASE WHEN count(*) = 1 THEN 'ok' ELSE count(*)::text END "
                            "FROM medical_certificates WHERE visit_id = $1::uuid",
                            visit);
                      }};
       }},
      // The chart's own audit entry is written in the condition's
      // transaction: the rerun stores the condition and its entry once each.
      {"a tooth condition's audit entry", "audit_logs", "INSERT", "NEW.resource_type = 'odontogram'",
       [] {
         auto chart = srv->Get("/api/v1/odontograms/visit/" + Visit(), Auth());
         EXPECT_EQ(chart.status, 200) << chart.body;
         std::string tooth;
         if (chart.status == 200) {
           const json::object data = Data(chart);
           for (const auto& t : data.at("teeth").as_array())
             if (t.at("tooth_number").as_string() == "36") tooth = std::string(t.at("id").as_string());
         }
         return Write{[tooth] {
                        return srv->Post("/api/v1/odontograms/teeth/" + tooth + "/conditions",
                                         R"({"surface":"O","condition_code":"CAR"})", Auth());
                      },
                      [tooth] {
                        return One(
                            "SELECT CASE WHEN count(*) = 1 AND count(a.id) = 1 THEN 'ok' ELSE "
                            "count(*)::text || ' ' || count(a.id)::text END FROM tooth_conditions c "
                            "LEFT JOIN audit_logs a ON a.resource_id = c.id AND a.action = "
                            "'create_tooth_condition' WHERE c.tooth_id = $1::uuid",
                            tooth);
                      }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Write write = c.prepare();
    ConflictOnce(c.table, c.when, c.only);
    std::string sink;
    platform::log::CaptureForTesting(&sink);
    const auto res = write.send();
    platform::log::CaptureForTesting(nullptr);
    Mend(c.table);

    EXPECT_EQ(res.status / 100, 2) << res.status << " " << res.body;
    EXPECT_EQ(write.stored(), "ok");
    int reruns = 0;
    for (const auto& line : testsupport::Lines(sink)) {
      const std::string message(line.at("message").as_string());
      if (message == "Database conflict, running the transaction again") ++reruns;
      const std::string level(line.at("level").as_string());
      if (level == "warn" || level == "error") {
        EXPECT_NE(message.rfind("Failed to", 0), 0u) << json::serialize(line);
      }
    }
    // The conflict was met and the write run again, or the case shows nothing.
    EXPECT_GE(reruns, 1) << sink;
  }
}

}  // namespace
