/*
 * Defines the health-centre record that the registry reads, stores and answers with. The
 * repository derives its column lists from this type, and the request and brief answer forms are
 * views that pick some of its fields. A change to a field therefore reaches the SQL, the bodies
 * and the answers together.
 */
#pragma once
// A health centre: the tenant of all data in the system.
#include <optional>
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::puskesmas {

struct Puskesmas {
  platform::Uuid id;
  std::string code;
  std::string name;
  std::string type;
  // From here to head_nip a field may have no value, which is stored as NULL.
  platform::OmitEmpty<std::optional<std::string>> accreditation;
  platform::OmitEmpty<std::optional<std::string>> address;
  platform::OmitEmpty<std::optional<std::string>> village_code;
  platform::OmitEmpty<std::optional<std::string>> district_code;
  platform::OmitEmpty<std::optional<std::string>> regency_code;
  platform::OmitEmpty<std::optional<std::string>> province_code;
  platform::OmitEmpty<std::optional<std::string>> postal_code;
  platform::OmitEmpty<std::optional<double>> latitude;
  platform::OmitEmpty<std::optional<double>> longitude;
  platform::OmitEmpty<std::optional<std::string>> phone;
  platform::OmitEmpty<std::optional<std::string>> email;
  platform::OmitEmpty<std::optional<std::string>> website;
  platform::OmitEmpty<std::optional<std::string>> head_name;
  platform::OmitEmpty<std::optional<std::string>> head_nip;
  // A new record is inactive until a request says otherwise.
  bool is_active = false;
  platform::Time created_at;
  platform::Time updated_at;
};
// Code that walks the members sees only those listed here, so a new field must be added to this
// list as well as to the struct.
BOOST_DESCRIBE_STRUCT(Puskesmas, (),
                      (id, code, name, type, accreditation, address, village_code, district_code, regency_code,
                       province_code, postal_code, latitude, longitude, phone, email, website, head_name, head_nip,
                       is_active, created_at, updated_at))

// The id of the first health centre, seeded with the schema.
inline constexpr const char* kFirstPuskesmasID = "00000000-0000-4000-8000-000000000001";

}  // namespace area::puskesmas
