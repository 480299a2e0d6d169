#pragma once
// The simulated MCF: fixed answers, two process-wide counters, the local time.

#include "driver/serial.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::mcf {

inline constexpr const char *MOCK_NIM = "XX01000001-1";
inline constexpr const char *MOCK_IFU = "0000000000001";
inline constexpr int MOCK_DELAY_MS = 10;
// A reserved example domain, short enough for the device's 16-character field.
inline constexpr const char *MOCK_EMAIL = "test@example.com";

extern std::atomic<std::uint32_t> MOCK_BILL_COUNTER;
extern std::atomic<std::uint32_t> MOCK_TOTAL_COUNTER;

// The local time as the 14 digits "%Y%m%d%H%M%S".
std::string mock_timestamp();
void log_mock_unknown_command(std::uint8_t cmd);

struct InvoiceCounters {
  std::uint32_t bill;
  std::uint32_t total;
};

// What one simulated job carries from its opening to its closing.
struct SimulatedInvoice {
  std::optional<InvoiceCounters> opened;
};

McfResponse mock_send(std::uint8_t cmd, std::string_view data, SimulatedInvoice &job);
// One command on its own: an opening followed by a closing in later calls is not paired, so
// the closing shows the counters as they stand.
McfResponse mock_send(std::uint8_t cmd, std::string_view data);
Result<McfResponse> send_simulated(SerialPort &port, std::uint8_t cmd, std::string_view data);
// The send function of one simulated job: its closing shows the counters of its own opening,
// whichever threads the job's commands run on. Made afresh for every job, not shared.
SendFn simulated_job_send();

} // namespace tarvelo::mcf
