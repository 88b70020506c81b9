#pragma once
// Our thin layer over libpq: a pool with statistics, $n parameters, typed row
// reading, transactions, a per-connection prepared-statement cache and
// cancellation at the caller's deadline.
//
// Parameters are passed as values: std::string / string_view / const char*,
// integers, double, bool, platform::Uuid, platform::Time, platform::Date,
// platform::RawJson, std::vector<std::string> (text[]), std::optional<T>
// (NULL when empty). Rows are read by column name into described records
// (ScanAll<T>/ScanOne<T>) or by index (Row::Get<T>(i)).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::db {
// Interface of the layer: see db_impl notes in db.cpp. (Filled in by the
// database layer; this header is the contract the repositories use.)
}  // namespace platform::db
