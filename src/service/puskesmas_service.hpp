/*
 * Declares the registry service as a thin layer over one shared repository, with each operation
 * returning either a response object or an error inside platform::Expected.
 */
#pragma once
// The rules of the health-centre registry. The registry is not scoped to the
// caller's own centre.
#include <memory>
#include <optional>
#include <string>

#include "dto/request/puskesmas_request.hpp"
#include "dto/response/puskesmas_response.hpp"
#include "pkg/pagination/pagination.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/uuid.hpp"

namespace repository {
// A forward declaration is enough for a shared_ptr member, so users of this header do not pull in
// the repository's own header.
class PuskesmasRepository;
}

namespace service {

// The methods are const and the class has no mutable state of its own; what changes between calls
// lives behind the repository.
class PuskesmasService {
 public:
  explicit PuskesmasService(std::shared_ptr<repository::PuskesmasRepository> repo);

  platform::Expected<dto::response::PuskesmasListResponse> List(
      const platform::Context& ctx, const pagination::Params& params, const std::string& search,
      std::optional<bool> is_active, const std::string& sort_by, const std::string& sort_order) const;
  platform::Expected<dto::response::PuskesmasDetailResponse> GetByID(const platform::Context& ctx,
                                                                     const platform::Uuid& id) const;
  platform::Expected<dto::response::PuskesmasDetailResponse> Create(
      const platform::Context& ctx, const dto::request::CreatePuskesmasRequest& req) const;
  // Replaces the record as a whole, so a caller has to send the fields it wants to keep as well.
  platform::Expected<dto::response::PuskesmasDetailResponse> Update(
      const platform::Context& ctx, const platform::Uuid& id, const dto::request::UpdatePuskesmasRequest& req) const;

 private:
  std::shared_ptr<repository::PuskesmasRepository> repo_;
};

std::shared_ptr<PuskesmasService> NewPuskesmasService(std::shared_ptr<repository::PuskesmasRepository> repo);

}  // namespace service
