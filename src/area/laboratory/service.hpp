#pragma once
// The rules of the laboratory: orders for a visit of the caller's centre
// with one item per known test, their lists and status changes, specimens,
// results (one per item) and their verification. A record of another centre
// answers as a missing one.
#include <memory>
#include <string>
#include <vector>

#include "area/laboratory/records.hpp"
#include "area/laboratory/repository.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace area::laboratory {

class LaboratoryService {
 public:
  explicit LaboratoryService(std::shared_ptr<LaboratoryRepository> repo);

  platform::Expected<LabOrderResponse> CreateLabOrder(const platform::Actor& a, const CreateLabOrderRequest& req) const;
  platform::Expected<LabOrderResponse> GetLabOrderByID(const platform::Scope& s, const platform::Uuid& id) const;
  platform::Expected<std::vector<LabOrderResponse>> ListLabOrdersByVisit(const platform::Scope& s,
                                                                         const platform::Uuid& visit_id) const;
  // from_date and to_date "YYYY-MM-DD"; a text that is no date adds no bound.
  platform::Expected<pagination::Page<std::vector<LabOrderResponse>>> ListLabOrders(const platform::Scope& s,
                                                                                    const pagination::Params& p,
                                                                                    const std::string& from_date,
                                                                                    const std::string& to_date,
                                                                                    const std::string& status) const;
  platform::Expected<LabOrderResponse> UpdateLabOrder(const platform::Scope& s, const platform::Uuid& id,
                                                      const UpdateLabOrderRequest& req) const;

  platform::Expected<LabOrderItemResponse> RecordSpecimen(const platform::Actor& a, const platform::Uuid& item_id,
                                                          const RecordSpecimenRequest& req) const;
  platform::Expected<LabResultResponse> EnterLabResult(const platform::Actor& a, const platform::Uuid& item_id,
                                                       const EnterLabResultRequest& req) const;
  platform::Expected<LabResultResponse> VerifyLabResult(const platform::Actor& a,
                                                        const platform::Uuid& result_id) const;

 private:
  std::shared_ptr<LaboratoryRepository> repo_;
};

}  // namespace area::laboratory
