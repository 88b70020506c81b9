#pragma once
// The immunization register of mother and child health (KIA): the
// immunizations given at a visit, as a list of names and a note
// (table kia_immunizations).
#include <optional>
#include <string>

#include "area/register_frame/frame.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace area::kia_immunization {

struct KiaImmunization {
  platform::Uuid id;
  platform::Uuid medical_record_id;
  platform::Uuid visit_id;
  platform::List<std::string> immunization_types;  // in the client's order; null: none sent
  std::optional<std::string> notes;
  platform::Time created_at;
  platform::Time updated_at;
  std::optional<platform::Uuid> created_by;
  std::optional<platform::Uuid> updated_by;
};
BOOST_DESCRIBE_STRUCT(KiaImmunization, (),
                      (id, medical_record_id, visit_id, immunization_types, notes, created_at, updated_at, created_by,
                       updated_by))

struct CreateKiaImmunizationRequest {
  platform::Uuid medical_record_id;
  platform::Uuid visit_id;
  platform::List<std::string> immunization_types;
  std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(CreateKiaImmunizationRequest, (), (medical_record_id, visit_id, immunization_types, notes))

struct UpdateKiaImmunizationRequest {
  platform::List<std::string> immunization_types;
  std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(UpdateKiaImmunizationRequest, (), (immunization_types, notes))

using KiaImmunizationResponse = KiaImmunization;

struct KiaImmunizationRegister {
  using Record = KiaImmunization;
  using CreateRequest = CreateKiaImmunizationRequest;
  using UpdateRequest = UpdateKiaImmunizationRequest;
  using Response = KiaImmunizationResponse;
  static constexpr register_frame::Names kNames{.table = "kia_immunizations",
                                                .record = "KIA immunization",
                                                .resource_type = "kia_immunization",
                                                .create_action = "create_kia_immunization",
                                                .update_action = "update_kia_immunization",
                                                .delete_action = "delete_kia_immunization",
                                                .visit_key = "visit"};
  // Both fields, also when absent: an absent list stores NULL, an absent note clears it.
  static void Overwrite(Record& rec, const UpdateRequest& req) { platform::CopyMembers(rec, req); }
};

}  // namespace area::kia_immunization
