/*
 * Turns laboratory requests into repository calls and the stored rows into answers. Input and
 * lookup refusals become validation or not-found errors, and database failures go through Internal
 * with a short message. Another centre's record is answered just like an absent one. Creating or
 * updating an order and recording a specimen write first and then read back, so the answer shows
 * what was stored; entering and verifying a result answer from the row the write itself returns.
 * The service keeps no state besides the repository.
 */
#include "area/laboratory/service.hpp"

#include <utility>

#include "platform/internal.hpp"
#include "platform/log/log.hpp"
#include "platform/records.hpp"

namespace area::laboratory {

namespace log = platform::log;
using platform::Expected;
using platform::Fail;
using platform::Internal;

namespace {

std::shared_ptr<const platform::AppError> OrderNotFound() { return platform::NewNotFoundError("Lab order"); }
std::shared_ptr<const platform::AppError> ItemNotFound() { return platform::NewNotFoundError("Lab order item"); }
std::shared_ptr<const platform::AppError> ResultNotFound() { return platform::NewNotFoundError("Lab result"); }

}  // namespace

// Copied fills the order's plain members; the items are not among LabOrder's described members, so
// they are converted one by one here, keeping their order. An order without items leaves the list
// empty, and OmitEmpty then drops the key.
LabOrderResponse ToLabOrderResponse(const LabOrder& o) {
  auto out = platform::Copied<LabOrderResponse>(o);
  for (const auto& item : o.lab_order_items)
    out.lab_order_items.value.push_back(platform::Copied<LabOrderItemResponse>(item));
  return out;
}

LaboratoryService::LaboratoryService(std::shared_ptr<LaboratoryRepository> repo) : repo_(std::move(repo)) {}

Expected<LabOrderResponse> LaboratoryService::CreateLabOrder(const platform::Actor& a,
                                                             const CreateLabOrderRequest& req) const {
  if (!req.visit_id.value) return Fail(platform::NewValidationError("Invalid visit ID"));
  // test_ids keeps the positions of req.lab_test_ids, so an index found in one is valid in the
  // other. The first text that is no UUID ends the request before any query.
  std::vector<platform::Uuid> test_ids;
  test_ids.reserve(req.lab_test_ids.size());
  for (const auto& text : req.lab_test_ids) {
    auto id = platform::Uuid::Parse(text);
    if (!id) return Fail(platform::NewValidationError("Invalid lab test ID: " + text));
    test_ids.push_back(*id);
  }

  // A visit of another centre answers as an absent one.
  auto visit = repo_->HasVisit(a, *req.visit_id.value);
  // A failed lookup and a visit not found are kept apart: the first is an internal error, the
  // second an ordinary not-found answer.
  if (!visit) return Internal(visit.error(), "Failed to get visit");
  if (!*visit) return Fail(platform::NewNotFoundError("Visit"));

  // An item of a test that does not exist would be stored and never shown.
  auto unknown = repo_->FirstUnknownTest(a.ctx, test_ids);
  if (!unknown) return Internal(unknown.error(), "Failed to find lab tests");
  // The first star unwraps the Expected, the next two reach the index. An index of 1 names the
  // second id, in the text the client sent.
  if (*unknown) return Fail(platform::NewValidationError("Lab test not found: " + req.lab_test_ids[**unknown]));

  LabOrder o;
  o.visit_id = *req.visit_id.value;
  // A medical record that is empty or no UUID is left out; one that is not
  // the centre's stores nothing.
  if (auto mr = platform::Uuid::Parse(req.medical_record_id)) o.medical_record_id = *mr;
  o.status = OrderStatusPending;
  o.notes = req.notes;
  // The repository sets the id, centre, creator and order number on o, so they are not set above.
  // Its own visit check can still refuse after HasVisit said yes, if the visit or its patient
  // changed in between; that is why the not-found answer appears twice.
  auto created = repo_->CreateLabOrder(a, o, test_ids);
  if (!created) return Internal(created.error(), "Failed to create lab order");
  if (*created == LaboratoryRepository::Created::kVisitNotFound) return Fail(platform::NewNotFoundError("Visit"));
  if (*created == LaboratoryRepository::Created::kMedicalRecordNotFound)
    return Fail(platform::NewNotFoundError("Medical record"));

  // o has no items at this point, so the order is read again to answer with its items and their
  // tests. The create is already committed: if this read fails, the caller gets an error although
  // the order exists.
  auto stored = platform::ReadBack(repo_->FindLabOrder(a, o.id));
  if (!stored) return Internal(stored.error(), "Failed to read the created lab order", {{"order_id", o.id.String()}});
  return ToLabOrderResponse(*stored);
}

Expected<LabOrderResponse> LaboratoryService::GetLabOrderByID(const platform::Scope& s,
                                                              const platform::Uuid& id) const {
  auto o = repo_->FindLabOrder(s, id);
  if (!o) return Internal(o.error(), "Failed to get lab order", {{"order_id", id.String()}});
  // The outer check was for a failed query; this one is for a query that found no order in the
  // centre.
  if (!*o) return Fail(OrderNotFound());
  return ToLabOrderResponse(**o);
}

Expected<std::vector<LabOrderResponse>> LaboratoryService::ListLabOrdersByVisit(const platform::Scope& s,
                                                                                const platform::Uuid& visit_id) const {
  auto rows = repo_->ListLabOrdersByVisit(s, visit_id);
  if (!rows) return Internal(rows.error(), "Failed to list lab orders by visit");
  std::vector<LabOrderResponse> out;
  out.reserve(rows->size());
  // An unknown visit, or one of another centre, has no rows here and gives an empty list rather
  // than a not-found error.
  for (const auto& o : *rows) out.push_back(ToLabOrderResponse(o));
  return out;
}

Expected<pagination::Page<std::vector<LabOrderResponse>>> LaboratoryService::ListLabOrders(
    const platform::Scope& s, const pagination::Params& p, const std::string& from_date, const std::string& to_date,
    const std::string& status) const {
  ListFilter f;
  // An empty or unreadable date gives no value, so that bound is dropped and the list is still
  // answered.
  f.from_date = platform::Date::Parse(from_date);
  f.to_date = platform::Date::Parse(to_date);
  // Taken as sent: an empty status filters nothing, and one that no order has gives an empty page.
  f.status = status;
  auto page = repo_->ListLabOrders(s, f, p.PerPage, p.Offset);
  if (!page) return Internal(page.error(), "Failed to list lab orders");
  std::vector<LabOrderResponse> items;
  items.reserve(page->first.size());
  for (const auto& o : page->first) items.push_back(ToLabOrderResponse(o));
  // The total counts all matching orders, not just this page's, so the page information is right
  // even when the page itself is short or empty.
  return pagination::NewPage(p, page->second, std::move(items));
}

Expected<LabOrderResponse> LaboratoryService::UpdateLabOrder(const platform::Scope& s, const platform::Uuid& id,
                                                             const UpdateLabOrderRequest& req) const {
  // A request with neither key still checks that the order exists, then answers it unchanged. An
  // absent status or notes must stay absent here, because an empty string would be written.
  auto updated = repo_->UpdateLabOrder(s, id, req.status, req.notes);
  if (!updated) return Internal(updated.error(), "Failed to update lab order");
  if (!*updated) return Fail(OrderNotFound());
  auto stored = platform::ReadBack(repo_->FindLabOrder(s, id));
  if (!stored) return Internal(stored.error(), "Failed to read the updated lab order", {{"order_id", id.String()}});
  return ToLabOrderResponse(*stored);
}

Expected<LabOrderItemResponse> LaboratoryService::RecordSpecimen(const platform::Actor& a,
                                                                 const platform::Uuid& item_id,
                                                                 const RecordSpecimenRequest& req) const {
  // Only the actor's centre can match, so false covers both a missing item and another centre's.
  auto recorded = repo_->RecordSpecimen(a, item_id, req.specimen_notes);
  if (!recorded) return Internal(recorded.error(), "Failed to record specimen");
  if (!*recorded) return Fail(ItemNotFound());
  // The update returns only a row count, so the item is fetched again with its test and any
  // result.
  auto item = platform::ReadBack(repo_->FindItem(a, item_id));
  if (!item) return Internal(item.error(), "Failed to read the lab order item", {{"item_id", item_id.String()}});
  return platform::Copied<LabOrderItemResponse>(*item);
}

Expected<LabResultResponse> LaboratoryService::EnterLabResult(const platform::Actor& a, const platform::Uuid& item_id,
                                                              const EnterLabResultRequest& req) const {
  // The id is not set, because SaveResult makes its own and keeps the stored one on a re-entry.
  // The entry time and user are also set in the statement, from the database clock and the actor.
  LabResult r;
  r.lab_order_item_id = item_id;
  // The request holds just the seven result values, so this copy can't touch the item id set above
  // or the status set below.
  platform::CopyMembers(r, req);
  r.status = ResultStatusEntered;
  // One statement: it writes only an item of the caller's centre.
  auto saved = repo_->SaveResult(a, r);
  if (!saved) return Internal(saved.error(), "Failed to enter lab result");
  // No row returned means there was no such item in the centre, and nothing was written.
  if (!*saved) return Fail(ItemNotFound());
  return platform::Copied<LabResultResponse>(**saved);
}

Expected<LabResultResponse> LaboratoryService::VerifyLabResult(const platform::Actor& a,
                                                               const platform::Uuid& result_id) const {
  // The update finds, stamps and returns the row in one statement, so there is no gap between
  // checking the result and verifying it.
  auto verified = repo_->VerifyResult(a, result_id);
  if (!verified) return Internal(verified.error(), "Failed to verify lab result");
  if (!*verified) return Fail(ResultNotFound());
  return platform::Copied<LabResultResponse>(**verified);
}

}  // namespace area::laboratory
