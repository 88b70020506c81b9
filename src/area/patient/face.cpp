#include "area/patient/face.hpp"

#include <string>
#include <string_view>

namespace area::patient {

namespace {

// A condition on the row `p` names: "p.<condition>", or the condition on
// the table's own columns.
std::string QualifiedCondition(std::string_view p, std::string_view condition) {
  std::string out;
  out.reserve(p.size() + 1 + condition.size());
  if (!p.empty()) {
    out.append(p);
    out += '.';
  }
  out.append(condition);
  return out;
}

}  // namespace

std::string LivingPatient(std::string_view p) { return QualifiedCondition(p, "deleted_at IS NULL"); }

std::string DeletedPatient(std::string_view p) { return QualifiedCondition(p, "deleted_at IS NOT NULL"); }

std::string LivingPatientOfCentre(std::string_view p, std::string_view centre) {
  std::string out = QualifiedCondition(p, "puskesmas_id = ");
  out.append(centre);
  out += " AND ";
  out += LivingPatient(p);
  return out;
}

}  // namespace area::patient
