#pragma once
// Bodies and answers of the health-centre registry. The registry answers the
// record itself; the account answers embed the brief form.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "area/puskesmas/model.hpp"
#include "platform/describe.hpp"
#include "platform/view.hpp"

namespace area::puskesmas {

// An absent optional field is stored as NULL, an absent is_active as false.
PLATFORM_VIEW(PuskesmasFields, Puskesmas,
              (code, name, type, accreditation, address, village_code, district_code, regency_code, province_code,
               postal_code, latitude, longitude, phone, email, website, head_name, head_nip, is_active))

struct CreatePuskesmasRequest : PuskesmasFields {
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"code", "required,max=20"},
      {"name", "required,max=255"},
      {"type", "required,max=50"},
  };
};
BOOST_DESCRIBE_STRUCT(CreatePuskesmasRequest, (PuskesmasFields), ())

// The same fields and rules as the create body; every field replaces the
// stored value.
struct UpdatePuskesmasRequest : CreatePuskesmasRequest {};
BOOST_DESCRIBE_STRUCT(UpdatePuskesmasRequest, (CreatePuskesmasRequest), ())

// The brief form.
PLATFORM_VIEW(PuskesmasResponse, Puskesmas, (id, code, name, type, accreditation, address, phone, email))

}  // namespace area::puskesmas
