#pragma once
// The rows of the reports of one health centre: visits, payments and stock
// lots, and the summary figures of a period. The JSON answers carry the
// rows as they are.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"

namespace area::report {

struct VisitReportRow {
  platform::Time visit_date;  // a calendar date, as midnight UTC
  std::string visit_number;
  std::string patient_name;
  std::string mrn;
  std::string poli_name;
  std::string visit_status;    // "" when not set
  std::string payment_status;  // "" when not set
  double total_amount = 0;     // 0 when not set
  double paid_amount = 0;      // 0 when not set
};
BOOST_DESCRIBE_STRUCT(VisitReportRow, (),
                      (visit_date, visit_number, patient_name, mrn, poli_name, visit_status, payment_status,
                       total_amount, paid_amount))

struct BillingReportRow {
  platform::Time date;  // the moment of payment
  std::string payment_number;
  std::string visit_number;
  std::string patient_name;
  double amount = 0;
  std::string payment_method;
};
BOOST_DESCRIBE_STRUCT(BillingReportRow, (), (date, payment_number, visit_number, patient_name, amount, payment_method))

struct StockReportRow {
  std::string medicine_name;
  std::string batch_number;  // "-" when the lot has none
  platform::OmitEmpty<std::optional<platform::Time>> expiry_date;
  double quantity = 0;
  std::string unit_text;  // "-" when the lot has none
};
BOOST_DESCRIBE_STRUCT(StockReportRow, (), (medicine_name, batch_number, expiry_date, quantity, unit_text))

struct SummaryReport {
  int64_t total_visits = 0;
  int64_t total_patients = 0;
  double total_revenue = 0;
  double total_payments = 0;
  double outstanding = 0;  // revenue minus payments; negative when more was paid
};
BOOST_DESCRIBE_STRUCT(SummaryReport, (), (total_visits, total_patients, total_revenue, total_payments, outstanding))

// The period of a report: from the instant `from` (a day's first instant, or
// the present moment when a later day was swapped with it); up to the end of
// `to`'s day when it names a day, else up to the instant `to` itself.
struct Period {
  platform::Time from;
  platform::Time to;
  bool to_whole_day = true;
};

}  // namespace area::report
