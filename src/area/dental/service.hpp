#pragma once
// The rules of the dental chart: one chart per visit, created with its 52
// teeth on its first read; tooth conditions and restorations checked against
// the code tables; a new condition with a treatment code and every new
// restoration put on the visit's bill in the same transaction as the record
// and its audit entry (through the billing rules, which hold the visit's
// row lock and rewrite its totals). Everything keeps to the caller's centre:
// another centre's chart, tooth, condition or restoration answers as a
// missing one.
#include <memory>
#include <string>
#include <vector>

#include "area/dental/records.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Pool;
}

namespace area::dental {

class DentalRepository;

// The failure of a chart update whose doctor_id names no staff member of the
// caller's centre (the route answers it on the doctor_id field).
extern const std::shared_ptr<const platform::AppError> ErrDoctorOfAnotherCentre;

class DentalService {
 public:
  // The writes of more than one statement run in transactions of the pool.
  DentalService(std::shared_ptr<DentalRepository> repo, std::shared_ptr<platform::db::Pool> pool);

  platform::Expected<OdontogramResponse> GetByVisitID(const platform::Scope& s, const platform::Uuid& visit_id) const;
  platform::Expected<OdontogramResponse> GetByID(const platform::Scope& s, const platform::Uuid& id) const;
  platform::Expected<pagination::Page<std::vector<OdontogramResponse>>> GetByPatientID(
      const platform::Scope& s, const pagination::Params& p, const platform::Uuid& patient_id) const;
  // Replaces the chart's general data; gives the chart as read back (no teeth).
  platform::Expected<Odontogram> Update(const platform::Actor& a, const platform::Uuid& id,
                                        const UpdateOdontogramRequest& req) const;
  platform::Expected<void> UpdateTooth(const platform::Actor& a, const platform::Uuid& id,
                                       const UpdateToothRequest& req) const;

  platform::Expected<ToothCondition> CreateToothCondition(const platform::Actor& a, const platform::Uuid& tooth_id,
                                                          const ToothConditionRequest& req) const;
  platform::Expected<ToothCondition> UpdateToothCondition(const platform::Actor& a, const platform::Uuid& id,
                                                          const ToothConditionRequest& req) const;
  platform::Expected<ToothRestoration> CreateToothRestoration(const platform::Actor& a, const platform::Uuid& tooth_id,
                                                              const ToothRestorationRequest& req) const;
  platform::Expected<ToothRestoration> UpdateToothRestoration(const platform::Actor& a, const platform::Uuid& id,
                                                              const ToothRestorationRequest& req) const;
  platform::Expected<ProcedureNumberResponse> GenerateProcedureNumber(const platform::Actor& a,
                                                                      const GenerateProcedureNumberRequest& req) const;

 private:
  std::shared_ptr<DentalRepository> repo_;
  std::shared_ptr<platform::db::Pool> pool_;
};

// The static teeth list: the 20 deciduous teeth when deciduous, else the 32
// permanent ones, with the first digit of the number as quadrant.
std::vector<ToothDataResponse> GetTeethData(bool deciduous);

}  // namespace area::dental
