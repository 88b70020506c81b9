#pragma once
#include <memory>
#include <vector>

#include "frame/kit/area.hpp"

namespace server {
// The areas in the order they register their routes (areas.cpp).
const std::vector<kit::AreaEntry>& Areas();
// What the areas do once per start, before serving: the first administrator
// of a fresh installation.
void PrepareAreas(const platform::Context& ctx, const std::shared_ptr<platform::db::Pool>& pool,
                  const config::Config& cfg);
}  // namespace server
