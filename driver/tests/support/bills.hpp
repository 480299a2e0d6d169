#pragma once
// The bill fixtures of the C++ tests and benchmarks.

#include "records/records.hpp"

namespace tarvelo::mcf::testing {

// Two loaves at 1000 under tax group B, paid 2000 in cash (device_support.PAIN_BILL in the
// process tests).
inline BillInput pain_bill() {
  BillInput bill;
  bill.isf = "ISF1";
  bill.invoice_number = "F-1";
  bill.products = {{.label = "Pain", .tax = "B", .price = 1000, .quantity = 2}};
  bill.payments = {{"V", 2000}};
  return bill;
}

} // namespace tarvelo::mcf::testing
