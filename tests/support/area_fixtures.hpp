#pragma once
// Records of an area in a health centre of their own, for the test that walks
// every route of the route table (tests/frame/server/routes_test.cpp). Each area
// declares its fixtures in tests/fixtures/<area>.cpp:
//
//   AREA_FIXTURE("clinic", "/api/v1/master/polis") {
//     return {.params = {{"id", env.Id("INSERT INTO polis (puskesmas_id, code, name) "
//                                      "VALUES ($1, 'FX', 'Fixture') RETURNING id", env.centre)}}};
//   }
//
// A fixture covers the routes of its area under its prefix whose path
// parameters it all gives: asked for by a caller of another centre, each of
// them must answer as if the record did not exist.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "frame/db/postgres.hpp"
#include "platform/context.hpp"
#include "platform/db/db.hpp"
#include "platform/db/described.hpp"
#include "support/test_server.hpp"

namespace testsupport {

// What a fixture made: the values of the path parameters that reach it, and
// valid bodies for the writes that take one ("PUT /api/v1/patients/{id}").
// A write without a body here is sent "{}". skip names the routes (same
// form) that do not look the record up (they act on the caller's own centre).
struct FixtureRecord {
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> bodies;
  std::set<std::string> skip;
};

struct FixtureEnv {
  TestServer& srv;
  std::string centre;  // the centre the record belongs to

  // Runs a statement that returns one value (RETURNING id) and gives it as
  // text; fails the test and gives "" when it does not.
  template <class... A>
  std::string Id(std::string_view sql, const A&... args) const {
    auto row = srv.DB()->Pool->QueryRow(*platform::Context::Background(), sql, args...);
    if (!row || !*row) {
      ADD_FAILURE() << "fixture statement failed: " << sql << (row ? "" : ": " + row.error().Text());
      return {};
    }
    return (*row)->template Get<std::string>(0);
  }
};

using FixtureFn = FixtureRecord (*)(FixtureEnv&);

struct AreaFixture {
  std::string area;    // as the route table names it
  std::string prefix;  // the served path the routes start with
  FixtureFn make;
};

// Every declared fixture.
const std::vector<AreaFixture>& Fixtures();

struct FixtureRegistration {
  FixtureRegistration(std::string area, std::string prefix, FixtureFn make);
};

}  // namespace testsupport

#define AREA_FIXTURE_CAT2(a, b) a##b
#define AREA_FIXTURE_CAT(a, b) AREA_FIXTURE_CAT2(a, b)
// Declares a fixture; the body that follows sees `env` (a FixtureEnv&) and
// returns a FixtureRecord.
#define AREA_FIXTURE(area, prefix)                                                                      \
  static testsupport::FixtureRecord AREA_FIXTURE_CAT(AreaFixture_, __LINE__)(testsupport::FixtureEnv&); \
  static const testsupport::FixtureRegistration AREA_FIXTURE_CAT(area_fixture_registration_, __LINE__){ \
      area, prefix, &AREA_FIXTURE_CAT(AreaFixture_, __LINE__)};                                         \
  static testsupport::FixtureRecord AREA_FIXTURE_CAT(AreaFixture_, __LINE__)(testsupport::FixtureEnv & env)
