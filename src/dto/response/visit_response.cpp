/*
 * Converts visits, queue rows and their clinics into replies. A queue row builds on the visit
 * conversion, which in turn uses the patient and clinic ones. Related records are converted when
 * the model carries them; nothing is fetched here, so the caller's read decides how much nests.
 */
#include "dto/response/visit_response.hpp"

namespace dto::response {

PoliResponse ToPoliResponse(const model::Poli& p) {
  PoliResponse r;
  r.id = p.id;
  r.code = p.code;
  r.name = p.name;
  r.room_number = p.room_number.value;
  return r;
}

VisitResponse ToVisitResponse(const model::Visit& v) {
  VisitResponse r;
  r.id = v.id;
  r.puskesmas_id = v.puskesmas_id;
  r.patient_id = v.patient_id;
  r.poli_id = v.poli_id;
  r.visit_number = v.visit_number;
  r.visit_date = v.visit_date;
  r.visit_type = v.visit_type;
  r.visit_status = v.visit_status;
  r.queue_number = v.queue_number;
  r.chief_complaint = v.chief_complaint;
  r.payment_status = v.payment_status;
  r.total_amount = v.total_amount;
  r.paid_amount = v.paid_amount;
  r.created_at = v.created_at;
  r.completed_at = v.completed_at;
  // An unloaded patient leaves the key out, while patient_id above is set either way.
  if (v.patient.value) r.patient = ToPatientResponse(*v.patient.value);
  if (v.poli.value) r.poli = ToPoliResponse(*v.poli.value);
  return r;
}

VisitQueueResponse ToVisitQueueResponse(const model::VisitQueue& q) {
  VisitQueueResponse r;
  r.id = q.id;
  r.visit_id = q.visit_id;
  r.poli_id = q.poli_id;
  r.queue_number = q.queue_number;
  r.queue_status = q.queue_status;
  r.registered_at = q.registered_at;
  r.called_at = q.called_at;
  r.served_at = q.served_at;
  if (q.visit.value) {
    // Lifts the visit's patient to the row itself. The same patient also appears inside the nested
    // visit, so it is converted twice.
    if (q.visit.value->patient.value) r.patient = ToPatientResponse(*q.visit.value->patient.value);
    r.visit = ToVisitResponse(*q.visit.value);
  }
  if (q.poli.value) r.poli = ToPoliResponse(*q.poli.value);
  return r;
}

}  // namespace dto::response
