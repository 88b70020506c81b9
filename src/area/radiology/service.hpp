#pragma once
// The rules of radiology orders: an order for a visit of the caller's centre
// with its number, status "pending" and at least one examination; the
// orders of a visit. A visit of another centre answers as a missing one.
#include <memory>
#include <vector>

#include "area/radiology/records.hpp"
#include "area/radiology/repository.hpp"
#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace area::radiology {

class RadiologyService {
 public:
  explicit RadiologyService(std::shared_ptr<RadiologyRepository> repo);

  platform::Expected<RadiologyOrderResponse> CreateOrder(const platform::Actor& a,
                                                         const CreateRadiologyOrderRequest& req) const;
  platform::Expected<std::vector<RadiologyOrderResponse>> GetOrdersByVisitID(const platform::Scope& s,
                                                                             const platform::Uuid& visit_id) const;

 private:
  std::shared_ptr<RadiologyRepository> repo_;
};

}  // namespace area::radiology
