#pragma once
#include "frame/kit/area.hpp"

namespace api {
// The areas of the server in the order they register their routes, and
// what they do once per start (areas.cpp). The entry hands the list to the
// server, and so do the tests that start one.
const kit::AreaList& Areas();
}  // namespace api
