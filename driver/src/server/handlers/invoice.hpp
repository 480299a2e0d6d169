#pragma once
// POST /bill: a bill of the HTTP road, certified on the device (calls/bill.hpp).

#include "records/records.hpp"
#include "server/http/http.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarvelo::server {

// Certifies the bill with the request rules and answers with the certification data, keys
// sorted, or the error's answer; a certified bill's answer says what to log if it is lost.
boost::asio::awaitable<Answer> handle_bill(BillInput bill);

} // namespace tarvelo::server
