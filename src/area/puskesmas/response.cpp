/*
 * Builds the full and the brief answer by copying into a new object the members it shares with the
 * record.
 */
#include "area/puskesmas/response.hpp"

#include "platform/records.hpp"

namespace dto::response {

PuskesmasDetailResponse ToPuskesmasDetailResponse(const model::Puskesmas& p) {
  PuskesmasDetailResponse r;
  platform::CopyMembers(r, p);
  return r;
}

PuskesmasResponse ToPuskesmasResponse(const model::Puskesmas& p) {
  PuskesmasResponse r;
  platform::CopyMembers(r, p);
  return r;
}

}  // namespace dto::response
