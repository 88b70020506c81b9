#pragma once
// The rules of the health-centre registry. The registry is not kept to the
// caller's own centre.
#include <memory>
#include <vector>

#include "area/puskesmas/records.hpp"
#include "area/puskesmas/repository.hpp"
#include "frame/pagination/pagination.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace area::puskesmas {

class PuskesmasService {
 public:
  explicit PuskesmasService(std::shared_ptr<PuskesmasRepository> repo);

  platform::Expected<pagination::Page<std::vector<Puskesmas>>> List(const platform::Context& ctx,
                                                                    const pagination::Params& params,
                                                                    const ListFilter& filter) const;
  platform::Expected<Puskesmas> GetByID(const platform::Context& ctx, const platform::Uuid& id) const;
  // 422 "Code already exists" for a code another centre has (in any case).
  platform::Expected<Puskesmas> Create(const platform::Context& ctx, const CreatePuskesmasRequest& req) const;
  // Every field of the request replaces the stored one.
  platform::Expected<Puskesmas> Update(const platform::Context& ctx, const platform::Uuid& id,
                                       const UpdatePuskesmasRequest& req) const;

 private:
  std::shared_ptr<PuskesmasRepository> repo_;
};

}  // namespace area::puskesmas
