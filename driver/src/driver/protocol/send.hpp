#pragma once
// The send-one-command operation that a device job hands to the command sequences: over the
// real port (send_serial) or to the simulated MCF (send_simulated). The sequences never look
// into the port; they only hand it on, so they know it by name alone.
//
// The port stays a parameter, though only send_serial reads it (the simulated jobs hand a
// placeholder): a job is a port and a SendFn, and the sequences take both from it and pass
// the port on unchanged. Bound into the function instead, the handle would be borrowed by a
// closure that can outlive the job that opens and closes it, and each job would build its
// own SendFn where one send_serial now serves them all.

#include "driver/protocol/response.hpp"
#include "records/error.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace tarvelo::mcf {

class SerialPort;

using SendFn = std::function<Result<McfResponse>(SerialPort &, std::uint8_t, std::string_view)>;

} // namespace tarvelo::mcf
