#pragma once
// The charges and payments of a visit: their rows, the bodies that add them
// and the answers (views of the rows), with the visit's billing summary.
// Other areas put a charge on a visit through area/billing/face.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/describe.hpp"
#include "platform/json/types.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "platform/view.hpp"

namespace area::billing {

// The charge type of the procedures other areas add (AddProcedureCharge).
inline constexpr const char* ChargeTypeProcedure = "procedure";

// One row of visit_charges.
struct VisitCharge {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  platform::Uuid puskesmas_id;
  Opt<platform::Uuid> tariff_id;
  std::string charge_type;
  Opt<std::string> charge_code;
  std::string charge_name;
  double quantity = 0;
  double unit_price = 0;
  double total_amount = 0;  // always quantity × unit_price
  bool is_bpjs_covered = false;
  Opt<double> bpjs_amount;
  Opt<std::string> notes;
  platform::Time created_at;
};
BOOST_DESCRIBE_STRUCT(VisitCharge, (),
                      (id, visit_id, puskesmas_id, tariff_id, charge_type, charge_code, charge_name, quantity,
                       unit_price, total_amount, is_bpjs_covered, bpjs_amount, notes, created_at))

// One row of payments.
struct Payment {
  template <class T>
  using Opt = platform::OmitEmpty<std::optional<T>>;

  platform::Uuid id;
  platform::Uuid visit_id;
  platform::Uuid puskesmas_id;
  std::string payment_number;
  platform::Time payment_date;
  std::string payment_method;
  double amount = 0;
  Opt<std::string> reference_number;
  Opt<std::string> notes;
  platform::Time created_at;
  Opt<platform::Uuid> created_by;
};
BOOST_DESCRIBE_STRUCT(Payment, (),
                      (id, visit_id, puskesmas_id, payment_number, payment_date, payment_method, amount,
                       reference_number, notes, created_at, created_by))

// A charge on a visit, the charge's own members as the row types them (an
// absent is_bpjs_covered is false). Through HTTP the rules below apply;
// BillingService::AddChargeInTx takes one built by the caller as it is (a
// unit price of 0 is then stored), within the bounds of frame/kit/bounds.hpp all
// the same.
PLATFORM_VIEW(ChargeFields, VisitCharge,
              (tariff_id, charge_type, charge_code, charge_name, quantity, unit_price, is_bpjs_covered, bpjs_amount,
               notes))
struct AddChargeRequest : ChargeFields {
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"charge_type", "required,oneof=consultation lab pharmacy procedure other"},
      {"charge_name", "required"},
      {"quantity", "required,gt=0,lte=1000000"},
      {"unit_price", "required,gte=0,lte=1000000000000"},
      {"bpjs_amount", "omitempty,gte=0,lte=1000000000000"},
  };
};
BOOST_DESCRIBE_STRUCT(AddChargeRequest, (ChargeFields), ())

PLATFORM_VIEW(PaymentFields, Payment, (amount, payment_method, reference_number, notes))
struct CreatePaymentRequest : PaymentFields {
  static constexpr std::pair<std::string_view, std::string_view> rules[] = {
      {"amount", "required,gt=0,lte=1000000000000"},
      {"payment_method", "required,oneof=cash bpjs insurance transfer other"},
  };
};
BOOST_DESCRIBE_STRUCT(CreatePaymentRequest, (PaymentFields), ())

PLATFORM_VIEW(VisitChargeResponse, VisitCharge,
              (id, visit_id, charge_type, charge_code, charge_name, quantity, unit_price, total_amount, is_bpjs_covered,
               created_at))

PLATFORM_VIEW(PaymentResponse, Payment,
              (id, visit_id, payment_number, payment_date, payment_method, amount, reference_number, created_at))

// The visit's bill computed afresh from its rows (the stored summary columns
// are not read).
struct VisitBillingSummaryResponse {
  platform::Uuid visit_id;
  double total_charges = 0;
  double total_paid = 0;
  double balance_due = 0;  // negative after an overpayment
  std::string payment_status;
  std::vector<VisitChargeResponse> charges;
  std::vector<PaymentResponse> payments;
};
BOOST_DESCRIBE_STRUCT(VisitBillingSummaryResponse, (),
                      (visit_id, total_charges, total_paid, balance_due, payment_status, charges, payments))

}  // namespace area::billing
