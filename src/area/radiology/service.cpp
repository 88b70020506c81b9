/*
 * Turns a create request into an order row with its examinations, has the repository store them,
 * and answers with the order as read back from the database. Listing goes through the same
 * conversion from row to answer. Repository errors are wrapped with a message for the operation,
 * while a visit that was not found becomes a not-found error.
 */
#include "area/radiology/service.hpp"

#include <utility>

#include "platform/internal.hpp"
#include "platform/records.hpp"

namespace area::radiology {

using platform::Expected;
using platform::Fail;
using platform::Internal;

// Visit and creator are converted only when the query loaded them: orders from ListOrdersByVisit
// carry no visit, so their answers have none either.
RadiologyOrderResponse ToRadiologyOrderResponse(const RadiologyOrder& o) {
  RadiologyOrderResponse r;
  r.id = o.id;
  r.visit_id = o.visit_id;
  r.puskesmas_id = o.puskesmas_id;
  r.order_number = o.order_number;
  r.order_date = o.order_date;
  r.clinical_findings = o.clinical_findings->value_or("");
  r.request_notes = o.request_notes->value_or("");
  r.status = o.status->value_or("");
  r.priority = o.priority->value_or("");
  r.created_at = o.created_at;
  r.created_by = o.created_by;
  r.updated_at = o.updated_at;
  if (o.visit.value) r.visit = visit::ToVisitResponse(*o.visit.value);
  if (o.creator.value) r.creator = area::user::ToUserResponse(*o.creator.value);
  for (const auto& item : o.items)
    r.items.value.push_back(RadiologyOrderItemResponse{item.id, item.examination_name, item.body_part->value_or(""),
                                                       item.notes->value_or("")});
  return r;
}

RadiologyService::RadiologyService(std::shared_ptr<RadiologyRepository> repo) : repo_(std::move(repo)) {}

Expected<RadiologyOrderResponse> RadiologyService::CreateOrder(const platform::Actor& a,
                                                               const CreateRadiologyOrderRequest& req) const {
  // Guards the dereference below, which needs a parsed id.
  if (!req.visit_id.value) return Fail(platform::NewValidationError("Invalid visit_id"));
  RadiologyOrder o;
  o.visit_id = *req.visit_id.value;
  // The order date comes from this process's clock, while created_at is set by the database, so
  // the two need not agree exactly.
  o.order_date = platform::Time::Now();
  o.clinical_findings = req.clinical_findings.value_or("");
  o.request_notes = req.request_notes.value_or("");
  o.status = std::string(OrderStatusPending);
  o.priority = req.priority;
  // A missing modality and an empty one both become "radiology"; any other text is stored as sent.
  o.modality = req.modality && !req.modality->empty() ? *req.modality : std::string(DefaultModality);
  std::vector<RadiologyOrderItem> items;
  items.reserve(req.items.size());
  for (const auto& in : req.items) {
    RadiologyOrderItem item;
    item.examination_name = in.examination_name;
    item.body_part = in.body_part->value_or("");  // stored as "" when not sent
    item.notes = in.notes->value_or("");
    items.push_back(std::move(item));
  }
  // The visit is checked and held in the order's transaction.
  auto created = repo_->CreateOrder(a, o, items);
  // The error must be tested before the flag: false is a successful call that found no visit, and
  // only true means that o.id is filled for the read below.
  if (!created) return Internal(created.error(), "Failed to create radiology order");
  if (!*created) return Fail(platform::NewNotFoundError("Visit"));

  // The local order lacks the visit, the creator and its examinations, so the answer is built from
  // a fresh read. The order is already committed here; a failed read leaves it stored, and the
  // error carries its id.
  auto stored = platform::ReadBack(repo_->FindOrder(a, o.id));
  if (!stored)
    return Internal(stored.error(), "Failed to read the created radiology order", {{"order_id", o.id.String()}});
  return ToRadiologyOrderResponse(*stored);
}

// A visit without orders, or one outside the caller's centre, gives an empty list rather than a
// not-found error.
Expected<std::vector<RadiologyOrderResponse>> RadiologyService::GetOrdersByVisitID(
    const platform::Scope& s, const platform::Uuid& visit_id) const {
  auto rows = repo_->ListOrdersByVisit(s, visit_id);
  if (!rows) return Internal(rows.error(), "Failed to get radiology orders");
  std::vector<RadiologyOrderResponse> out;
  out.reserve(rows->size());
  for (const auto& o : *rows) out.push_back(ToRadiologyOrderResponse(o));
  return out;
}

}  // namespace area::radiology
