#pragma once
// Answer forms of the health-centre registry, and the brief form that other
// answers (the account answer) embed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "area/puskesmas/model.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace dto::response {

// Every field of a health centre, as the record has them.
struct PuskesmasDetailResponse : model::Puskesmas {};
BOOST_DESCRIBE_STRUCT(PuskesmasDetailResponse, (model::Puskesmas), ())

// The brief form.
struct PuskesmasResponse {
  platform::Uuid id;
  std::string code;
  std::string name;
  std::string type;
  platform::OmitEmpty<std::optional<std::string>> accreditation;
  platform::OmitEmpty<std::optional<std::string>> address;
  platform::OmitEmpty<std::optional<std::string>> phone;
  platform::OmitEmpty<std::optional<std::string>> email;
};
BOOST_DESCRIBE_STRUCT(PuskesmasResponse, (), (id, code, name, type, accreditation, address, phone, email))

// One page of the registry; the list handler turns it into data and meta.
struct PuskesmasListResponse {
  std::vector<PuskesmasDetailResponse> puskesmas;
  int64_t page = 0;
  int64_t per_page = 0;
  int64_t total = 0;
  int64_t total_pages = 0;
};
BOOST_DESCRIBE_STRUCT(PuskesmasListResponse, (), (puskesmas, page, per_page, total, total_pages))

PuskesmasDetailResponse ToPuskesmasDetailResponse(const model::Puskesmas& p);
PuskesmasResponse ToPuskesmasResponse(const model::Puskesmas& p);

}  // namespace dto::response
