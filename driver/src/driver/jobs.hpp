#pragma once
// Device jobs: one blocking unit of work that takes the device, runs one sequence and
// releases it, awaited without holding a runtime worker.

#include "driver/commands/invoice.hpp"
#include "driver/serial.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvelo::mcf {

template <class T>
using DeviceJob = std::move_only_function<Result<T>(SerialPort &, const SendFn &)>;

DeviceJob<void> probe_job();
DeviceJob<DeviceInfo> full_info_job();
// `closing`, when given, learns whether the bill's closing went out (see ClosingWatch).
DeviceJob<InvoiceResult> invoice_job(BillInput bill,
                                     std::shared_ptr<ClosingWatch> closing = nullptr);

// A bill the MCF certified whose answer never reached its caller (the HTTP client left,
// the cloud link dropped): the certification exists on the device only, so its members go
// to the log at WARN, in one line, where the shop can recover them. `target` is the
// log target of the boundary that lost it.
void warn_undelivered_certification(std::string_view target, std::string_view invoice_id,
                                    const InvoiceResult &result);

// A bill whose sequence failed after its closing went out, the MCF not having refused it:
// the device may hold its certification, so the bill must not be posted again before the
// MCF has been checked. `cloud_invoice_id` is the platform's identifier of a cloud bill.
void warn_uncertain_certification(std::string_view target,
                                  const std::optional<std::string> &cloud_invoice_id,
                                  const ClosingSent &closing, const DriverError &error);

// Runs the job against the simulated MCF or the real port, as the configuration says at
// this call.
boost::asio::awaitable<Result<void>> run_on_device(DeviceJob<void> job);
boost::asio::awaitable<Result<DeviceInfo>> run_on_device(DeviceJob<DeviceInfo> job);
boost::asio::awaitable<Result<InvoiceResult>> run_on_device(DeviceJob<InvoiceResult> job);

// What run_on_device takes from the configuration, given explicitly (tests).
struct DeviceTarget {
  bool mock = false;
  // Opens the real port; open_port() when empty.
  std::function<Result<SerialPort>()> open;
  // Sends one command over the real port; send_serial when empty.
  SendFn send;
  rt::BlockingPool *pool = nullptr; // the global pool when null
};

template <class T>
boost::asio::awaitable<Result<T>> run_on_device_with(DeviceJob<T> job, DeviceTarget target);

extern template boost::asio::awaitable<Result<void>> run_on_device_with<void>(DeviceJob<void>,
                                                                              DeviceTarget);
extern template boost::asio::awaitable<Result<DeviceInfo>>
    run_on_device_with<DeviceInfo>(DeviceJob<DeviceInfo>, DeviceTarget);
extern template boost::asio::awaitable<Result<InvoiceResult>>
    run_on_device_with<InvoiceResult>(DeviceJob<InvoiceResult>, DeviceTarget);

} // namespace tarvelo::mcf
