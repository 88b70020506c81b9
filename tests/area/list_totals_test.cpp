// The exact totals of the patient register and the audit trail, which come
// from counters kept by triggers for the unfiltered (and, for the audit
// trail, singly filtered) lists: after inserts, soft deletes, restores, moves
// between centres, hard deletes and truncation, every total in `meta` equals
// a COUNT(*) of the rows, and deep pages hold the same rows in the same order
// as a plain query.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "platform/uuid.hpp"
#include "support/api.hpp"
#include "support/suites.hpp"
#include "support/test_server.hpp"

using testsupport::Body;
using testsupport::Int;

namespace {

constexpr const char* kCentreA = "0a0a0a0a-0000-4000-8000-00000000a0a0";
constexpr const char* kCentreB = "0b0b0b0b-0000-4000-8000-00000000b0b0";
const std::string kUser = "11111111-1111-4111-8111-111111111111";

class ListTotalsTest : public testsupport::ServerTest {
 protected:
  static void SetUpTestSuite() {
    StartServer({{kCentreA, "PKM-TA", "Puskesmas Total A"}, {kCentreB, "PKM-TB", "Puskesmas Total B"}});
  }

  static void Exec(const std::string& sql) {
    auto bg = platform::Context::Background();
    auto r = srv->DB()->Pool->Exec(*bg, sql);
    ASSERT_TRUE(r) << r.error().Text() << "\n" << sql;
  }
  static int64_t Scalar(const std::string& sql) {
    auto bg = platform::Context::Background();
    auto r = srv->DB()->Pool->QueryRow(*bg, sql);
    EXPECT_TRUE(r) << r.error().Text();
    return r && *r ? (*r)->Get<int64_t>(0) : -1;
  }
  static boost::json::object Get(const std::string& centre, const std::string& target) {
    auto res = srv->Get(target, testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kUser, centre));
    EXPECT_EQ(res.status, 200) << target << ": " << res.body;
    return Body(res);
  }
  static int64_t Total(const std::string& centre, const std::string& target) {
    auto body = Get(centre, target);
    return body.contains("meta") ? Int(body.at("meta").as_object(), "total") : -1;
  }
  // The record numbers of centre A's page of the plain five-ILIKE search.
  static std::vector<std::string> PlainSearch(const std::string& fragment, const std::string& order, int limit,
                                              int offset) {
    auto bg = platform::Context::Background();
    auto rows = srv->DB()->Pool->Query(
        *bg,
        "SELECT medical_record_number FROM patients WHERE deleted_at IS NULL AND puskesmas_id = $1 AND (full_name "
        "ILIKE $2 OR medical_record_number ILIKE $2 OR nik ILIKE $2 OR bpjs_number ILIKE $2 OR phone ILIKE $2) "
        "ORDER BY " +
            order + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset),
        std::string(kCentreA), "%" + fragment + "%");
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows)
      for (size_t i = 0; i < rows->size(); ++i) out.push_back((*rows)[i].Get<std::string>(0));
    return out;
  }
  // The search's quick answer, a list page and the list's total for the
  // fragment are the plain five-ILIKE query's, which finds `found` rows.
  static void ExpectPlainSearch(const std::string& fragment, size_t found) {
    std::string q;
    const char* hex = "0123456789ABCDEF";
    for (unsigned char c : fragment) {
      if (std::isalnum(c)) {
        q += static_cast<char>(c);
      } else {
        q += '%';
        q += hex[c >> 4];
        q += hex[c & 15];
      }
    }
    const std::string order = "created_at DESC, id DESC";
    EXPECT_EQ(PlainSearch(fragment, order, 1000, 0).size(), found) << fragment;
    EXPECT_EQ(Mrns(Get(kCentreA, "/api/v1/patients/search?q=" + q)), PlainSearch(fragment, order, 20, 0)) << fragment;
    auto page = Get(kCentreA, "/api/v1/patients?per_page=5&page=2&search=" + q);
    EXPECT_EQ(Mrns(page), PlainSearch(fragment, order, 5, 5)) << fragment;
    EXPECT_EQ(Int(page.at("meta").as_object(), "total"), static_cast<int64_t>(found)) << fragment;
    EXPECT_EQ(Mrns(Get(kCentreA, "/api/v1/patients?per_page=5&page=2&sort_order=asc&search=" + q)),
              PlainSearch(fragment, "created_at ASC, id ASC", 5, 5))
        << fragment;
  }
  // The patients of the given record numbers (a list of SQL literals)
  // renamed in one statement.
  static void Rename(const std::string& mrns, const std::string& full_name) {
    Exec("UPDATE patients SET full_name = '" + full_name + "' WHERE medical_record_number IN (" + mrns + ")");
  }
  // The record numbers of an answer's patients, in order.
  static std::vector<std::string> Mrns(const boost::json::object& body) {
    std::vector<std::string> out;
    for (const auto& p : body.at("data").as_array())
      out.push_back(std::string(p.as_object().at("medical_record_number").as_string()));
    return out;
  }
};

// n patients of a centre in one statement, the i-th created i minutes ago
// (some created in the same instant, so the tie-break shows).
std::string InsertPatients(const std::string& centre, const std::string& prefix, int n) {
  return "INSERT INTO patients (puskesmas_id, medical_record_number, nik, full_name, gender, created_at) "
         "SELECT '" +
         centre + "', '" + prefix + "' || g, '" + prefix +
         "N' || g, 'Pasien ' || g, "
         "CASE WHEN g % 2 = 0 THEN 'female' ELSE 'male' END, "
         "TIMESTAMPTZ '2026-01-01 00:00:00+00' - make_interval(mins => g / 3) "
         "FROM generate_series(1, " +
         std::to_string(n) + ") g";
}

TEST_F(ListTotalsTest, PatientTotalsFollowEveryKindOfChange) {
  auto expect_totals = [](const std::string& step) {
    for (const char* centre : {kCentreA, kCentreB}) {
      const int64_t rows = Scalar(std::string("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL AND "
                                              "puskesmas_id = '") +
                                  centre + "'");
      EXPECT_EQ(Total(centre, "/api/v1/patients"), rows) << step << " centre " << centre;
      const int64_t women = Scalar(std::string("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL AND "
                                               "gender = 'female' AND puskesmas_id = '") +
                                   centre + "'");
      EXPECT_EQ(Total(centre, "/api/v1/patients?gender=female"), women) << step << " centre " << centre;
    }
  };
  Exec(InsertPatients(kCentreA, "TA", 120));
  Exec(InsertPatients(kCentreB, "TB", 30));
  expect_totals("bulk insert");

  Exec(std::string("UPDATE patients SET deleted_at = NOW() WHERE puskesmas_id = '") + kCentreA +
       "' AND medical_record_number IN ('TA1', 'TA2', 'TA3')");
  expect_totals("soft delete");
  // A second soft delete of the same rows changes nothing.
  Exec(std::string("UPDATE patients SET deleted_at = NOW() WHERE puskesmas_id = '") + kCentreA +
       "' AND medical_record_number IN ('TA1', 'TA2')");
  expect_totals("repeated soft delete");
  Exec(std::string("UPDATE patients SET deleted_at = NULL WHERE medical_record_number = 'TA1'"));
  expect_totals("restore");
  Exec(std::string("UPDATE patients SET puskesmas_id = '") + kCentreB +
       "' WHERE medical_record_number IN ('TA4', 'TA5')");
  expect_totals("moved to another centre");
  Exec("DELETE FROM patients WHERE medical_record_number IN ('TA6', 'TB7', 'TA2')");
  expect_totals("hard delete");

  // Through the API: a registration and a delete.
  auto headers = testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentreA);
  auto created = srv->Post("/api/v1/patients",
                           R"({"full_name":"Pasien Baru","nik":"3201010101990001","birth_date":"1999-01-01",)"
                           R"("gender":"female","address":"Jl. Mawar 1"})",
                           headers);
  ASSERT_EQ(created.status, 201) << created.body;
  expect_totals("registered");
  auto id = testsupport::Str(testsupport::Data(Body(created)), "id");
  ASSERT_EQ(srv->Delete("/api/v1/patients/" + id, headers).status, 204);
  expect_totals("deleted through the API");

  Exec("TRUNCATE patients CASCADE");
  expect_totals("truncated");
  Exec(InsertPatients(kCentreA, "TC", 10));
  expect_totals("refilled");
}

TEST_F(ListTotalsTest, DeepPagesMatchAPlainQuery) {
  Exec("TRUNCATE patients CASCADE");
  Exec(InsertPatients(kCentreA, "PG", 95));
  for (const std::string sort : {"", "&sort_by=created_at&sort_order=asc", "&sort_by=full_name",
                                 "&sort_by=full_name&sort_order=asc", "&sort_by=birth_date"}) {
    std::vector<std::string> seen;
    for (int page = 1; page <= 10; ++page) {
      auto body = Get(kCentreA, "/api/v1/patients?per_page=10&page=" + std::to_string(page) + sort);
      for (const auto& p : body.at("data").as_array())
        seen.push_back(std::string(p.as_object().at("medical_record_number").as_string()));
    }
    // Every row once: the pages neither overlap nor leave one out.
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << sort;
    EXPECT_EQ(seen.size(), 95u) << sort;
  }
}

// The search looks through the newest rows first and takes every match when
// those do not fill the page: either way the page is the plain query's.
TEST_F(ListTotalsTest, SearchPagesMatchAPlainQuery) {
  Exec("TRUNCATE patients CASCADE");
  // More rows than the newest ones the search looks through first.
  Exec(InsertPatients(kCentreA, "SR", 2500));
  // A fragment only the oldest rows carry, and one of a few rows spread out.
  Exec(
      "UPDATE patients SET full_name = 'Langka ' || medical_record_number WHERE medical_record_number IN "
      "(SELECT medical_record_number FROM patients ORDER BY created_at LIMIT 30)");
  Exec("UPDATE patients SET phone = '0812777' || medical_record_number WHERE medical_record_number LIKE 'SR%7'");
  for (const std::string fragment : {"langka", "pasien", "0812777", "SR14", "nothing-like-it"}) {
    EXPECT_EQ(Mrns(Get(kCentreA, "/api/v1/patients/search?q=" + fragment)),
              PlainSearch(fragment, "created_at DESC, id DESC", 20, 0))
        << fragment;
    EXPECT_EQ(Mrns(Get(kCentreA, "/api/v1/patients?per_page=10&page=2&search=" + fragment)),
              PlainSearch(fragment, "created_at DESC, id DESC", 10, 10))
        << fragment;
    EXPECT_EQ(Mrns(Get(kCentreA, "/api/v1/patients?per_page=10&page=3&sort_order=asc&search=" + fragment)),
              PlainSearch(fragment, "created_at ASC, id ASC", 10, 20))
        << fragment;
    EXPECT_EQ(Mrns(Get(kCentreA, "/api/v1/patients?per_page=10&sort_by=full_name&search=" + fragment)),
              PlainSearch(fragment, "full_name DESC, id DESC", 10, 0))
        << fragment;
  }
}

// The five columns are searched through one lower-cased copy of them: every
// kind of fragment finds, pages and counts what the five ILIKEs find.
TEST_F(ListTotalsTest, SearchFragmentsMatchTheFiveColumns) {
  Exec("TRUNCATE patients CASCADE");
  Exec(InsertPatients(kCentreA, "FR", 60));
  Exec(
      "UPDATE patients SET full_name = 'Siti NUR Aisyah', phone = '081234', bpjs_number = '0002555' "
      "WHERE medical_record_number = 'FR1'");
  Exec(
      "UPDATE patients SET full_name = 'Budi 50% Off_Line', nik = 'AB\\CD', phone = '0812555' "
      "WHERE medical_record_number = 'FR2'");
  Exec("UPDATE patients SET phone = '0899 777' WHERE medical_record_number = 'FR3'");
  Exec("UPDATE patients SET full_name = 'Ni Luh Śrīwidyā Bambang' WHERE medical_record_number = 'FR7'");
  Exec("UPDATE patients SET bpjs_number = '0002999' WHERE medical_record_number = 'FR4'");
  Exec("UPDATE patients SET full_name = 'Dewi Terhapus', deleted_at = NOW() WHERE medical_record_number = 'FR5'");
  Exec("INSERT INTO patients (puskesmas_id, medical_record_number, nik, full_name, gender) VALUES ('" +
       std::string(kCentreB) + "', 'FR1', 'LAINN1', 'Siti Nur Lain', 'female')");
  // A write after the insert: the copy follows it.
  Exec("UPDATE patients SET phone = '0812999' WHERE medical_record_number = 'FR6'");
  // Statistics of the digit grams: the grams these few rows hold are common,
  // so a number holding one no row holds is looked up by its grams at once.
  Exec("ANALYZE patients");

  struct Case {
    std::string fragment;
    size_t found;  // rows of centre A the five ILIKEs find
  };
  const std::vector<Case> cases = {
      {"nur aisyah", 1},  // name only, another case
      {"SITI", 1},        // upper case; another centre's Siti is not seen
      {"FR1", 11},        // record number (and NIK)
      {"rn2", 10},        // NIK only
      {"0002555", 1},     // BPJS number only
      {"1234", 1},        // phone only
      {"81234", 1},       // five digits and more: through the digit grams
      {"00025", 1},
      {"0812555", 1},
      {"55508", 0},  // ... never across columns
      {"08129990", 0},
      {"0899 777", 1},   // a space inside
      {"0812999", 1},    // phone written after the insert
      {"terhapus", 0},   // a deleted patient
      {"lain", 0},       // only another centre's patient
      {"50%", 2},        // % as written is a wildcard
      {"50%line", 1},    // ... across words
      {"Budi%2555", 0},  // ... but never across columns
      {"off_l", 1},      // _ matches one character
      {"f_li", 1},
      {"ab\\\\cd", 1},   // an escaped backslash
      {"ab\\cd", 0},     // an escaped letter
      {"\\F", 59},       // ... that matches
      {"b\\", 0},        // an escape before the closing %
      {"siti\nnur", 0},  // a newline, which parts the columns in the copy
      {"aisyah\nfr1", 0},
      {"pasien 1", 10},
      // Words are found by their tails first; the whole fragment decides.
      {"siti nur aisyah", 1},       // three words
      {"ti nur ai", 1},             // words too short for the index
      {"nur  aisyah", 0},           // two spaces
      {"nur nur", 0},               // a word twice
      {"aisyah siti", 0},           // the words in another order
      {"śrīwidyā", 1},              // a tail of multi-byte characters
      {"luh śrīwidyā bambang", 1},  // ... among other words
      {"śrīwidyā siti", 0},
  };
  for (const auto& c : cases) ExpectPlainSearch(c.fragment, c.found);
}

// Fragments of letters are found through the words of the register, kept by
// triggers: after renames, moves in time and between centres, deletes and
// restores, the answers stay the plain query's.
TEST_F(ListTotalsTest, SearchByWordsFollowsEveryChange) {
  Exec("TRUNCATE patients CASCADE");
  Exec(InsertPatients(kCentreA, "WD", 120));
  Rename("'WD1', 'WD2', 'WD3', 'WD4', 'WD5', 'WD6', 'WD7', 'WD8'", "Bayu Ayu Lestari");
  Rename("'WD9', 'WD10'", "Ayu Bayu");
  Rename("'WD11', 'WD12'", "Budi Budi Santoso");
  Rename("'WD13'", "Budi Santoso");
  // A run of letters too long to be kept as a word.
  Rename("'WD14'", "Nama " + std::string(150, 'a') + "zq Panjang");
  // More words holding "kata" than a count merges one by one.
  Exec(
      "UPDATE patients SET full_name = 'Kata' || translate(substr(medical_record_number, 3), '0123456789', "
      "'abcdefghij') || ' Pasien' WHERE substr(medical_record_number, 3)::int BETWEEN 40 AND 79");
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"bayu", 10},
      {"AYU", 10},
      {"bayu ayu", 8},
      {"ayu bayu", 2},
      {"budi budi", 2},
      {"budi", 3},
      {"santoso", 3},
      {"aazq", 1},
      {"aaaa", 1},
      {"aaaaa panjang", 0},
      {"zq panjang", 1},
      {"kata", 40},
      {"katae", 10},
      {"pasien", 106},
      {"zzz", 0},
      {"ka", 40},
      // Several words: the entries of both ends merged, or (when a word is
      // held by too many others) the trigram index.
      {"kataeb pasien", 1},
      {"taeb pasien", 1},
      {"ayu lestari", 8},
      {"u a", 8},
      {"asien kata", 0},
      {"pasien kataea", 0},
      {"pasien 4", 0},
  };
  for (const auto& [fragment, found] : cases) ExpectPlainSearch(fragment, found);

  // Renamed, soft-deleted, restored, moved in time and to another centre,
  // deleted: in statements of one row and of several.
  Rename("'WD1'", "Citra Dewi");
  Exec("UPDATE patients SET deleted_at = NOW() WHERE medical_record_number IN ('WD2', 'WD3', 'WD11')");
  Exec("UPDATE patients SET deleted_at = NULL WHERE medical_record_number = 'WD3'");
  Exec("UPDATE patients SET created_at = NOW() WHERE medical_record_number IN ('WD6', 'WD41')");
  Exec(std::string("UPDATE patients SET puskesmas_id = '") + kCentreB + "' WHERE medical_record_number = 'WD4'");
  Exec("DELETE FROM patients WHERE medical_record_number IN ('WD5', 'WD14', 'WD42')");
  // Updates that leave the words alone: of a column outside the search, and
  // of a number, which changes the search text but holds no letters.
  Exec("UPDATE patients SET address = 'Jl. Baru' WHERE medical_record_number IN ('WD7', 'WD8')");
  Exec("UPDATE patients SET phone = '0812' WHERE medical_record_number = 'WD7'");
  for (const auto& [fragment, found] : std::vector<std::pair<std::string, size_t>>{
           {"bayu", 6}, {"bayu ayu", 4}, {"citra", 1}, {"budi budi", 1}, {"aazq", 0}, {"kata", 39}, {"pasien", 105}})
    ExpectPlainSearch(fragment, found);
  EXPECT_EQ(Total(kCentreB, "/api/v1/patients?search=bayu"), 1);

  Exec("TRUNCATE patients CASCADE");
  ExpectPlainSearch("pasien", 0);
  Exec(InsertPatients(kCentreA, "WE", 30));
  ExpectPlainSearch("pasien", 30);
}

// A fragment of several words is found where a word ending with its first
// word is followed by one space and its second word: what else parts two
// words (another character, two spaces, a run too long to be a word) parts
// them for the search too, and the answers stay the plain query's after the
// words change.
TEST_F(ListTotalsTest, SearchBySeveralWordsFollowsTheirNeighbours) {
  Exec("TRUNCATE patients CASCADE");
  Exec(InsertPatients(kCentreA, "WP", 90));
  Rename("'WP1', 'WP2', 'WP3'", "Dewi Ayu Lestari Putri");
  Rename("'WP4'", "Dewi-Ayu Lestari");
  Rename("'WP5'", "Dewi  Ayu");
  Rename("'WP6'", "Ayu Lestari Ayu Lestari");
  Rename("'WP7'", "Nama " + std::string(150, 'a') + " Lestari");
  Rename("'WP8'", "Rina Dewita Ayunda");
  // More words ending with "a" than pairs are merged one by one.
  Exec(
      "UPDATE patients SET full_name = 'Ka' || translate(substr(medical_record_number, 3), '0123456789', "
      "'bcdefghijk') || 'a Pasien' WHERE substr(medical_record_number, 3)::int BETWEEN 11 AND 85");
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"dewi ayu", 3},         {"ewi ayu", 3},          {"wi ay", 3},           {"ta ay", 1},
      {"ayu lestari", 5},      {"yu lest", 5},          {"a lestari", 1},       {"aaa lestari", 1},
      {"dewi ayu lestari", 3}, {"wi ayu lestari p", 3}, {"ayu lestari ayu", 1}, {"a lestari putri", 0},
      {"lestari dewi", 0},     {"a pasien", 75},        {"cca pasien", 1},      {"kadga pasien", 1},
  };
  for (const auto& [fragment, found] : cases) ExpectPlainSearch(fragment, found);

  // A pair that comes and goes with the text between its words, and with the
  // patient.
  Rename("'WP4'", "Dewi Ayu Lestari");
  Rename("'WP1'", "Dewi-Ayu Lestari Putri");
  Exec("UPDATE patients SET deleted_at = NOW() WHERE medical_record_number = 'WP2'");
  Exec("DELETE FROM patients WHERE medical_record_number = 'WP6'");
  for (const auto& [fragment, found] : std::vector<std::pair<std::string, size_t>>{
           {"dewi ayu", 2}, {"ayu lestari", 3}, {"dewi ayu lestari", 2}, {"ayu lestari ayu", 0}})
    ExpectPlainSearch(fragment, found);
}

// Fragments of one or two letters are counted and paged through counters of
// letters per day, kept by triggers: over patients spread across days, on
// every page in both orders and after every kind of change, the answers stay
// the plain query's.
TEST_F(ListTotalsTest, LetterCountsFollowEveryChange) {
  Exec("TRUNCATE patients CASCADE");
  // 150 patients of centre A 7 hours apart (some created in the same
  // instant), over more than a month, and a few of centre B.
  Exec(std::string(
           "INSERT INTO patients (puskesmas_id, medical_record_number, full_name, gender, created_at) SELECT '") +
       kCentreA +
       "', 'LC' || g, (ARRAY['Ayu', 'Bayu', 'Tiara', 'Dewi', 'Kiki'])[1 + g % 5] || ' ' || "
       "(ARRAY['Santoso', 'Lestari', 'Wibowo'])[1 + g % 3], 'female', "
       "TIMESTAMPTZ '2026-03-01 10:00:00+00' - make_interval(hours => 7 * (g / 2)) FROM generate_series(1, 150) g");
  Exec(std::string("INSERT INTO patients (puskesmas_id, medical_record_number, full_name, gender) SELECT '") +
       kCentreB + "', 'LB' || g, 'Ayu Lain', 'male' FROM generate_series(1, 5) g");
  // Every page of both orders and the total.
  auto expect_pages = [&](const std::string& fragment, const std::string& step) {
    const size_t found = PlainSearch(fragment, "created_at DESC, id DESC", 1000, 0).size();
    for (const std::string order : {"desc", "asc"}) {
      const std::string plain = order == "asc" ? "created_at ASC, id ASC" : "created_at DESC, id DESC";
      for (int page = 1; page <= static_cast<int>(found / 7) + 2; ++page) {
        auto body = Get(kCentreA, "/api/v1/patients?per_page=7&sort_order=" + order + "&page=" + std::to_string(page) +
                                      "&search=" + fragment);
        EXPECT_EQ(Mrns(body), PlainSearch(fragment, plain, 7, (page - 1) * 7))
            << step << " " << fragment << " " << page;
        EXPECT_EQ(Int(body.at("meta").as_object(), "total"), static_cast<int64_t>(found)) << step << " " << fragment;
      }
    }
    // (the quick search answers [] for a single letter)
    if (fragment.size() > 1) {
      EXPECT_EQ(Mrns(Get(kCentreA, "/api/v1/patients/search?q=" + fragment)),
                PlainSearch(fragment, "created_at DESC, id DESC", 20, 0))
          << step << " " << fragment;
    }
  };
  const std::vector<std::string> fragments = {"a", "A", "ay", "Ti", "k", "wo", "q", "zz"};
  for (const auto& f : fragments) expect_pages(f, "inserted");

  Exec("UPDATE patients SET full_name = 'Qori Zzaki' WHERE medical_record_number IN ('LC1', 'LC2', 'LC3')");
  Exec("UPDATE patients SET deleted_at = NOW() WHERE medical_record_number IN ('LC10', 'LC11', 'LC12')");
  Exec("UPDATE patients SET deleted_at = NULL WHERE medical_record_number = 'LC11'");
  Exec(
      "UPDATE patients SET created_at = created_at - interval '20 days' WHERE medical_record_number IN ('LC20', "
      "'LC21')");
  Exec(std::string("UPDATE patients SET puskesmas_id = '") + kCentreB + "' WHERE medical_record_number = 'LC30'");
  Exec(std::string("UPDATE patients SET puskesmas_id = '") + kCentreA + "' WHERE medical_record_number = 'LB1'");
  Exec("DELETE FROM patients WHERE medical_record_number IN ('LC40', 'LC41', 'LC12')");
  // A change outside the letters leaves the counters alone.
  Exec("UPDATE patients SET phone = '0812', address = 'Jl. Baru' WHERE medical_record_number = 'LC50'");
  for (const auto& f : fragments) expect_pages(f, "changed");
  EXPECT_EQ(Total(kCentreB, "/api/v1/patients?search=a"), 5);

  Exec("TRUNCATE patients CASCADE");
  expect_pages("a", "truncated");
  Exec(InsertPatients(kCentreA, "LD", 30));
  expect_pages("a", "refilled");
}

// Lists of many patients in the creation order (a number, another fragment
// that is not letters, a gender or insurance filter) are counted per day and
// their counts kept between requests: on the first, middle and last pages of
// both orders, past the end and after every kind of change, pages and totals
// stay the plain query's, and a centre keeps few such searches.
TEST_F(ListTotalsTest, KeptCountsFollowEveryChange) {
  Exec("TRUNCATE patients CASCADE");
  // 6,600 patients of centre A over 23 days (two in each instant), five in
  // six of them women, nine in ten insured; a few of centre B.
  auto insert = [](const std::string& centre, const std::string& prefix, int n, const std::string& region = "3273") {
    return "INSERT INTO patients (puskesmas_id, medical_record_number, nik, full_name, gender, phone, "
           "insurance_type, created_at) SELECT '" +
           centre + "', '" + prefix + "' || g, '" + region +
           "' || lpad(g::text, 12, '0'), 'Pasien ' || g, CASE WHEN g % 6 = 0 "
           "THEN 'male' ELSE 'female' END, '08' || lpad((g * 7919 % 99999999)::text, 10, '0'), CASE WHEN g % 10 < 9 "
           "THEN 'bpjs' ELSE 'none' END, TIMESTAMPTZ '2026-03-01 10:00:00+00' - make_interval(mins => 10 * (g / 2)) "
           "FROM generate_series(1, " +
           std::to_string(n) + ") g";
  };
  Exec(insert(kCentreA, "KC", 6600));
  Exec(insert(kCentreB, "KB", 20, "5271"));
  // Each list: its query and the plain condition it stands for.
  auto like = [](const std::string& pattern) {
    return "(full_name ILIKE '" + pattern + "' OR medical_record_number ILIKE '" + pattern + "' OR nik ILIKE '" +
           pattern + "' OR bpjs_number ILIKE '" + pattern + "' OR phone ILIKE '" + pattern + "')";
  };
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"search=0", like("%0%")},
      {"search=08", like("%08%")},
      {"search=327", like("%327%")},
      {"search=3273000", like("%3273000%")},
      {"search=%25", like("%%%")},
      {"search=k_", like("%k_%")},
      {"gender=female", "gender = 'female'"},
      {"insurance=bpjs&search=pasien", "insurance_type = 'bpjs' AND " + like("%pasien%")},
      {"gender=female&search=1", "gender = 'female' AND " + like("%1%")},
      // A rare one, counted whole.
      {"search=pasien%2012", like("%pasien 12%")},
  };
  auto plain = [&](const std::string& where, const std::string& order, int64_t limit, int64_t offset) {
    auto bg = platform::Context::Background();
    auto rows = srv->DB()->Pool->Query(
        *bg, "SELECT medical_record_number FROM patients WHERE deleted_at IS NULL AND puskesmas_id = '" +
                 std::string(kCentreA) + "' AND " + where + " ORDER BY " + order + " LIMIT " + std::to_string(limit) +
                 " OFFSET " + std::to_string(offset));
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows)
      for (size_t i = 0; i < rows->size(); ++i) out.push_back((*rows)[i].Get<std::string>(0));
    return out;
  };
  auto expect_lists = [&](const std::string& step) {
    for (const auto& [query, where] : lists) {
      const int64_t found = Scalar("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL AND puskesmas_id = '" +
                                   std::string(kCentreA) + "' AND " + where);
      const int64_t last = (found + 99) / 100;
      for (const std::string order : {"desc", "asc"}) {
        const std::string plain_order = order == "asc" ? "created_at ASC, id ASC" : "created_at DESC, id DESC";
        for (int64_t page : {int64_t{1}, int64_t{2}, last / 2, last - 1, last, last + 1}) {
          if (page < 1) continue;
          auto body = Get(kCentreA, "/api/v1/patients?per_page=100&sort_order=" + order +
                                        "&page=" + std::to_string(page) + "&" + query);
          EXPECT_EQ(Mrns(body), plain(where, plain_order, 100, (page - 1) * 100))
              << step << " " << query << " " << order << " page " << page;
          EXPECT_EQ(Int(body.at("meta").as_object(), "total"), found) << step << " " << query;
        }
      }
    }
  };
  expect_lists("inserted");
  // A page far past the end of any kind of list is empty, with its total.
  for (const auto& [query, where] :
       std::vector<std::pair<std::string, std::string>>{{"search=a", like("%a%")},
                                                        {"search=pa", like("%pa%")},
                                                        {"search=pasien", like("%pasien%")},
                                                        {"search=pasien%2012", like("%pasien 12%")},
                                                        {"search=0", like("%0%")},
                                                        {"gender=male", "gender = 'male'"}}) {
    for (const std::string order : {"desc", "asc"}) {
      auto body = Get(kCentreA, "/api/v1/patients?page=9223372036854775807&sort_order=" + order + "&" + query);
      EXPECT_TRUE(body.at("data").as_array().empty()) << query;
      EXPECT_EQ(Int(body.at("meta").as_object(), "total"),
                Scalar("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL AND puskesmas_id = '" +
                       std::string(kCentreA) + "' AND " + where))
          << query;
    }
  }
  // The lists of many patients were kept, the rare one not.
  EXPECT_GE(Scalar("SELECT COUNT(DISTINCT search) FROM patient_search_kept_counts"), 8);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patient_search_kept_counts WHERE search = sha256('0:0:9:pasien 12')"), 0);

  // Registered today through the API, and changed in every way a list sees
  // (number, gender, insurance, deletion, day, centre) and one it does not.
  auto headers = testsupport::StaffHeaders(srv->Config(), std::vector<std::string>{"*"}, kUser, kCentreA);
  auto created = srv->Post("/api/v1/patients",
                           R"({"full_name":"Pasien Baru","nik":"3273999999999999","birth_date":"1999-01-01",)"
                           R"("gender":"female","phone":"081234567890","address":"Jl. Mawar 1"})",
                           headers);
  ASSERT_EQ(created.status, 201) << created.body;
  Exec(
      "UPDATE patients SET phone = NULL, nik = '9' || medical_record_number WHERE medical_record_number IN "
      "('KC7', 'KC8', 'KC3001')");
  Exec("UPDATE patients SET gender = 'male' WHERE medical_record_number IN ('KC1', 'KC2', 'KC4000')");
  Exec("UPDATE patients SET insurance_type = 'none' WHERE medical_record_number IN ('KC3', 'KC5000')");
  Exec("UPDATE patients SET deleted_at = NOW() WHERE medical_record_number IN ('KC9', 'KC10', 'KC2500')");
  Exec("UPDATE patients SET deleted_at = NULL WHERE medical_record_number = 'KC10'");
  Exec(
      "UPDATE patients SET created_at = created_at - interval '30 days' WHERE medical_record_number IN ('KC11', "
      "'KC12')");
  Exec(std::string("UPDATE patients SET puskesmas_id = '") + kCentreB + "' WHERE medical_record_number = 'KC13'");
  Exec(std::string("UPDATE patients SET puskesmas_id = '") + kCentreA + "' WHERE medical_record_number = 'KB1'");
  Exec("DELETE FROM patients WHERE medical_record_number IN ('KC14', 'KC6000')");
  Exec("UPDATE patients SET address = 'Jl. Baru' WHERE medical_record_number = 'KC15'");
  expect_lists("changed");

  // Simultaneous first reads of one list all answer it, keeping one count a day.
  constexpr int kReaders = 8;
  std::vector<int64_t> totals(kReaders, -1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] { totals[i] = Total(kCentreA, "/api/v1/patients?page=40&search=2"); });
  for (auto& t : readers) t.join();
  const int64_t twos = Scalar("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL AND puskesmas_id = '" +
                              std::string(kCentreA) + "' AND " + like("%2%"));
  for (int64_t t : totals) EXPECT_EQ(t, twos);

  // Searches long unused give way to new ones, with their counts.
  const int64_t recent = Scalar("SELECT COUNT(*) FROM patient_search_kept");
  Exec(std::string("INSERT INTO patient_search_kept (puskesmas_id, search, used_at) SELECT '") + kCentreA +
       "', sha256(('old' || g)::bytea), now() - interval '2 hours' - make_interval(mins => g) FROM "
       "generate_series(1, 70) g");
  Exec(std::string("INSERT INTO patient_search_kept_counts (puskesmas_id, search, day, changes, n) SELECT '") +
       kCentreA + "', sha256(('old' || g)::bytea), 1, 0, 1 FROM generate_series(1, 70) g");
  EXPECT_EQ(Total(kCentreA, "/api/v1/patients?search=3"),
            Scalar("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL AND puskesmas_id = '" +
                   std::string(kCentreA) + "' AND " + like("%3%")));
  EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM patient_search_kept WHERE puskesmas_id = '") + kCentreA + "'"),
            64);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patient_search_kept_counts k WHERE NOT EXISTS (SELECT 1 FROM "
                   "patient_search_kept u WHERE u.puskesmas_id = k.puskesmas_id AND u.search = k.search)"),
            0);
  // The lists used within the hour stay.
  EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM patient_search_kept WHERE used_at > now() - interval '1 hour' "
                               "AND puskesmas_id = '") +
                   kCentreA + "'"),
            recent + 1);
  expect_lists("after dropping");

  Exec("TRUNCATE patients CASCADE");
  EXPECT_EQ(Total(kCentreA, "/api/v1/patients?search=0"), 0);
  Exec(insert(kCentreA, "KD", 5500));
  expect_lists("refilled");
}

TEST_F(ListTotalsTest, AuditTotalsFromCountersEqualCountedRows) {
  Exec("TRUNCATE audit_logs");
  const std::string u1 = "22222222-2222-4222-8222-222222222221", u2 = "22222222-2222-4222-8222-222222222222";
  // A batch like the recorder's, entries without a centre or user included.
  Exec(
      "INSERT INTO audit_logs (puskesmas_id, user_id, action, resource_type) SELECT "
      "CASE WHEN g % 5 = 0 THEN NULL WHEN g % 3 = 0 THEN '" +
      std::string(kCentreB) + "'::uuid ELSE '" + kCentreA +
      "'::uuid END, CASE WHEN g % 7 = 0 THEN NULL WHEN g % 2 = 0 THEN '" + u1 + "'::uuid ELSE '" + u2 +
      "'::uuid END, (ARRAY['view','create','update'])[1 + g % 3], "
      "CASE WHEN g % 11 = 0 THEN NULL ELSE (ARRAY['patient','visit'])[1 + g % 2] END "
      "FROM generate_series(1, 500) g");
  // Single entries, as from many writers: the counters' rows are folded now and then on the way.
  for (int i = 0; i < 300; ++i)
    Exec("INSERT INTO audit_logs (puskesmas_id, user_id, action, resource_type) VALUES ('" +
         std::string(i % 4 == 0 ? kCentreB : kCentreA) + "', '" + (i % 3 == 0 ? u1 : u2) + "', '" +
         (i % 2 == 0 ? "login" : "update") + "', 'visit')");

  struct Case {
    std::string query, where;
  };
  const std::vector<Case> cases = {
      {"", "true"},
      {"action=update", "action = 'update'"},
      {"user_id=" + u1, "user_id = '" + u1 + "'"},
      {"resource_type=visit", "resource_type = 'visit'"},
      {"action=view&resource_type=patient", "action = 'view' AND resource_type = 'patient'"},
      {"action=nothing", "false"},
  };
  // Each list request leaves an entry of its own, written off the request
  // path after the answer: the rows compared are those stored before the
  // request, once the recorder has written everything earlier.
  auto quiesce = [&] {
    int64_t last = -1;
    for (int stable = 0; stable < 3;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int64_t n = Scalar("SELECT COUNT(*) FROM audit_logs");
      stable = n == last ? stable + 1 : 0;
      last = n;
    }
  };
  auto check = [&](const std::string& step) {
    for (const char* centre : {kCentreA, kCentreB}) {
      for (const auto& c : cases) {
        quiesce();
        const int64_t t0 = Scalar("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint");
        const int64_t total = Total(centre, "/api/v1/audit-logs?" + c.query);
        const int64_t rows =
            Scalar("SELECT COUNT(*) FROM audit_logs WHERE puskesmas_id = '" + std::string(centre) +
                   "' AND created_at <= to_timestamp(" + std::to_string(t0) + " / 1000000.0) AND " + c.where);
        EXPECT_EQ(total, rows) << step << " " << centre << " " << c.query;
      }
    }
  };
  check("inserted");
  Exec("DELETE FROM audit_logs WHERE action = 'create' AND puskesmas_id = '" + std::string(kCentreA) + "'");
  check("deleted");
  Exec("TRUNCATE audit_logs");
  check("truncated");
}

}  // namespace
