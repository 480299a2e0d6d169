#pragma once
// The send-one-command operation that a device job hands to the command sequences: over the
// real port (send_serial) or to the simulated MCF (send_simulated). The sequences never look
// into the port; they only hand it on, so they know it by name alone.

#include "driver/protocol/response.hpp"
#include "records/error.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace tarvelo::mcf {

class SerialPort;

using SendFn = std::function<Result<McfResponse>(SerialPort &, std::uint8_t, std::string_view)>;

} // namespace tarvelo::mcf
