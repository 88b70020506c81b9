#pragma once
// What other areas may use of a visit's bill: putting a procedure on it
// inside their own transaction, so that the record that causes the charge,
// the charge and the visit's new totals are stored together or not at all.
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/scope.hpp"
#include "platform/uuid.hpp"

namespace platform::db {
class Tx;
}

namespace area::billing {

// One unit of a procedure, not covered by the insurer.
struct ProcedureCharge {
  std::string code;
  std::string name;
  double unit_price = 0;  // 0 is stored as it is
  std::optional<std::string> notes;
};

// Adds the charge to the visit on the caller's transaction: locks the
// visit's row, stores the charge and rewrites the visit's totals. 404 for a
// visit the centre does not have, 422 for a negative price and 422 on its
// field for a price or visit total past the money bound; any failure leaves
// the transaction to be rolled back by the caller.
platform::Expected<void> AddProcedureCharge(platform::db::Tx& tx, const platform::Scope& s,
                                            const platform::Uuid& visit_id, const ProcedureCharge& charge);

}  // namespace area::billing
