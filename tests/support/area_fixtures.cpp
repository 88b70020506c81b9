/*
 * Keeps the fixtures in a vector built on first use, so a static registration in any file can add
 * to it whatever the initialisation order.
 */
#include "support/area_fixtures.hpp"

namespace testsupport {

namespace {
std::vector<AreaFixture>& Registry() {
  static std::vector<AreaFixture> fixtures;
  return fixtures;
}
}  // namespace

const std::vector<AreaFixture>& Fixtures() { return Registry(); }

FixtureRegistration::FixtureRegistration(std::string area, std::string prefix, FixtureFn make) {
  Registry().push_back({std::move(area), std::move(prefix), make});
}

}  // namespace testsupport
