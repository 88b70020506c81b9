#pragma once
// The immunization register of mother and child health (KIA): the
// immunizations given at a visit, as a list of names and a note
// (table kia_immunizations).
#include <optional>
#include <string>

#include "area/register_frame/face.hpp"
#include "platform/describe.hpp"
#include "platform/json/types.hpp"

namespace area::kia_immunization {

// The form fields, in the table's order.
struct KiaImmunizationForm {
  platform::List<std::string> immunization_types;  // in the client's order; null: none sent
  std::optional<std::string> notes;
};
BOOST_DESCRIBE_STRUCT(KiaImmunizationForm, (), (immunization_types, notes))

struct KiaImmunizationRegister : register_frame::Forms<KiaImmunizationForm> {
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
