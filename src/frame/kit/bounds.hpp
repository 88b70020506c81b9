#pragma once
// The largest amounts the system keeps: money (rupiah) and quantities
// (units) of billing, pharmacy and purchase orders. Request members carry
// them as rules ("lte=1000000000000", "lte=1000000"); a product or a sum
// made from them is checked here before anything is stored, so that every
// stored amount, and every sum of a visit's or an order's amounts, stays a
// finite number the reports can add.
#include <string>

#include "platform/error.hpp"

namespace kit {

inline constexpr double kMaxMoney = 1e12;
inline constexpr double kMaxQuantity = 1e6;

// Nothing when v is at most the bound; else the 422 that refuses field by
// the lte rule, as the validator words it. A value that is not finite (a
// product or a sum that overflowed) is refused as well.
platform::Expected<void> WithinMoney(double v, const std::string& field);
platform::Expected<void> WithinQuantity(double v, const std::string& field);

}  // namespace kit
