#pragma once
#include <vector>

#include "frame/kit/area.hpp"

namespace server {
// The areas in the order they register their routes (areas.cpp).
const std::vector<kit::AreaEntry>& Areas();
}  // namespace server
