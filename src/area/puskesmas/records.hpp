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

struct CreatePuskesmasRequest {
  std::string code;
  std::string name;
  std::string type;
  std::optional<std::string> accreditation;
  std::optional<std::string> address;
  std::optional<std::string> village_code;
  std::optional<std::string> district_code;
  std::optional<std::string> regency_code;
  std::optional<std::string> province_code;
  std::optional<std::string> postal_code;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> website;
  std::optional<std::string> head_name;
  std::optional<std::string> head_nip;
  bool is_active = false;

  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"code", "required,max=20"},
      {"name", "required,max=255"},
      {"type", "required,max=50"},
  };
};
BOOST_DESCRIBE_STRUCT(CreatePuskesmasRequest, (),
                      (code, name, type, accreditation, address, village_code, district_code, regency_code,
                       province_code, postal_code, latitude, longitude, phone, email, website, head_name, head_nip,
                       is_active))

// The same fields and rules as the create body; every field replaces the
// stored value.
struct UpdatePuskesmasRequest : CreatePuskesmasRequest {};
BOOST_DESCRIBE_STRUCT(UpdatePuskesmasRequest, (CreatePuskesmasRequest), ())

// The brief form.
PLATFORM_VIEW(PuskesmasResponse, Puskesmas, (id, code, name, type, accreditation, address, phone, email))

}  // namespace area::puskesmas
