/*
 * Checks computed amounts against fixed upper bounds and words a refusal as the validator does.
 */
#include "frame/kit/bounds.hpp"

#include <cmath>

#include "platform/validator/validator.hpp"

namespace kit {

namespace {

platform::Expected<void> Within(double v, double bound, const char* bound_text, const std::string& field) {
  // The finite test also refuses negative infinity, which the comparison would pass. There is no
  // lower bound: -5 passes.
  if (std::isfinite(v) && v <= bound) return {};
  return platform::Fail(platform::NewFieldError(field, "lte", validator::GetErrorMessage("lte", field, bound_text)));
}

}  // namespace

platform::Expected<void> WithinMoney(double v, const std::string& field) {
  return Within(v, kMaxMoney, "1000000000000", field);
}

platform::Expected<void> WithinQuantity(double v, const std::string& field) {
  return Within(v, kMaxQuantity, "1000000", field);
}

}  // namespace kit
