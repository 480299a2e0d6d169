#pragma once
// Device jobs: one blocking unit of work that takes the device, runs one sequence and
// releases it, awaited without holding a runtime worker.

#include "driver/commands/invoice.hpp"
#include "driver/serial.hpp"
#include "records.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace tarvelo::mcf {

template <class T> using DeviceJob = std::move_only_function<Result<T>(SerialPort &, const SendFn &)>;

DeviceJob<void> probe_job();
DeviceJob<DeviceInfo> full_info_job();
DeviceJob<InvoiceResult> invoice_job(BillInput bill);

boost::asio::awaitable<Result<void>> run_on_device(DeviceJob<void> job);
boost::asio::awaitable<Result<DeviceInfo>> run_on_device(DeviceJob<DeviceInfo> job);
boost::asio::awaitable<Result<InvoiceResult>> run_on_device(DeviceJob<InvoiceResult> job);

} // namespace tarvelo::mcf
