// The headers nearly every source of the core reads, compiled once per build
// (target_precompile_headers in CMakeLists.txt): the standard library's
// heavier pieces, Boost.Describe and Mp11, and the platform's base headers.
// Only headers that seldom change belong here: a change to one of them
// rebuilds every source. Each source still includes what it uses. The
// database layer (platform/db/db.hpp, platform/db/described.hpp) and the
// route kit (src/frame/kit) are not here: a change to them rebuilds only the
// sources that include them.
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context.hpp"
#include "platform/describe.hpp"
#include "platform/error.hpp"
#include "platform/http/http.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/types.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"
#include "platform/scope.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/validator/validator.hpp"
