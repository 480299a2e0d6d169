/*
 * Builds the device jobs and runs any job on the blocking pool, against either the simulated MCF
 * or a real serial port. run_on_device reads the mock flag from the configuration at each call and
 * passes a DeviceTarget to run_on_device_with. That function picks a pool, moves the job into a
 * blocking body and awaits it. A job's own error passes through unchanged, while a failure of the
 * blocking run itself becomes an internal DriverError. The two warn functions each put one lost or
 * uncertain certification into a single log line.
 */
#include "driver/jobs.hpp"

#include "config/config.hpp"
#include "driver/commands/info.hpp"
#include "driver/mock.hpp"
#include "logging/logging.hpp"

namespace tarvelo::mcf {

namespace {

// The real-port form: the port lives exactly as long as this call, so it is closed on
// every way out, a fault escaping the sequence included.
template <class T> Result<T> run_on_real_port(DeviceJob<T> &job, const DeviceTarget &target) {
  // An injected opener, when set, replaces open_port(). A failed open returns before the job runs,
  // so the job never sees an unopened port.
  auto port = target.open ? target.open() : open_port();
  if (!port)
    return std::unexpected(std::move(port.error()));
  // The conditional yields a temporary SendFn whose lifetime the reference extends, so the chosen
  // function lives until the job returns.
  const SendFn &send = target.send ? target.send : SendFn(send_serial);
  return job(*port, send);
}

template <class T> Result<T> run_simulated(DeviceJob<T> &job) {
  // A fresh send per call carries this job's own SimulatedInvoice, so its closing pairs with its
  // own opening even when simulated jobs overlap.
  const SendFn simulated = simulated_job_send();
  // The send from simulated_job_send never reads its port argument, so no device is opened on this
  // path.
  SerialPort placeholder;
  return job(placeholder, simulated);
}

} // namespace

DeviceJob<void> probe_job() {
  // The info read is discarded: the probe succeeds exactly when query_info does, and its error is
  // passed on as it is.
  return [](SerialPort &port, const SendFn &send) -> Result<void> {
    auto info = query_info(port, send);
    if (!info)
      return std::unexpected(std::move(info.error()));
    return {};
  };
}

DeviceJob<DeviceInfo> full_info_job() {
  return [](SerialPort &port, const SendFn &send) { return query_full_info(port, send); };
}

DeviceJob<InvoiceResult> invoice_job(BillInput bill, std::shared_ptr<ClosingWatch> closing) {
  // The lambda owns the bill and moves it into the sequence at the call, so each job is for a
  // single call. The shared_ptr keeps the watch alive as long as the job, and get() hands over
  // null when no watch was given.
  return [bill = std::move(bill), closing = std::move(closing)](SerialPort &port,
                                                                const SendFn &send) mutable {
    return run_invoice_sequence(port, send, std::move(bill), production_payment_retry(),
                                closing.get());
  };
}

void warn_undelivered_certification(std::string_view target, std::string_view invoice_id,
                                    const InvoiceResult &result) {
  using log::escaped;
  log::warn(target,
            "[MCF] Facture certifiée non remise {} : bill_counter={} total_counter={} "
            "bill_type={} invoice_number={} mcf_reference={} datetime={} nim={} ifu={} "
            "security_code={} qr_code={}",
            escaped(invoice_id), escaped(result.bill_counter), escaped(result.total_counter),
            escaped(result.bill_type), escaped(result.invoice_number),
            escaped(result.mcf_reference), escaped(result.datetime), escaped(result.nim),
            escaped(result.ifu), escaped(result.security_code), escaped(result.qr_code));
}

void warn_uncertain_certification(std::string_view target,
                                  const std::optional<std::string> &cloud_invoice_id,
                                  const ClosingSent &closing, const DriverError &error) {
  using log::escaped;
  // Missing pieces become empty strings, so the line keeps one shape with or without a cloud
  // identifier or counters.
  const std::string invoice_id =
      cloud_invoice_id ? fmt::format(" invoiceId={}", escaped(*cloud_invoice_id)) : "";
  const std::string counters = closing.counters
                                   ? fmt::format(" bill_counter={} total_counter={}",
                                                 escaped(closing.counters->bill_counter),
                                                 escaped(closing.counters->total_counter))
                                   : "";
  log::warn(target,
            "[MCF] Certification incertaine {}{} : clôture envoyée total={}{} erreur={} — à "
            "vérifier sur le MCF avant de renvoyer la facture",
            escaped(closing.invoice_number), invoice_id, escaped(closing.total), counters,
            escaped(error.to_string()));
}

template <class T>
boost::asio::awaitable<Result<T>> run_on_device_with(DeviceJob<T> job, DeviceTarget target) {
  // A null pool in the target falls back to the process-wide pool.
  rt::BlockingPool &pool = target.pool ? *target.pool : rt::BlockingPool::global();
  std::expected<Result<T>, rt::JobFailure> outcome;
  // The blocking bodies are named before the co_await (see rt::run_blocking).
  if (target.mock) {
    log::info(log::TARGET_SERIAL, "[mock] Appel MCF simulé (MCF_MOCK=true)");
    // Both bodies capture the job by move and are mutable because the move_only_function's call
    // operator is non-const.
    auto simulated = [job = std::move(job)]() mutable { return run_simulated(job); };
    outcome = co_await rt::run_blocking(std::move(simulated), pool);
  } else {
    auto on_port = [job = std::move(job), target = std::move(target)]() mutable {
      return run_on_real_port(job, target);
    };
    outcome = co_await rt::run_blocking(std::move(on_port), pool);
  }
  // An empty outcome means the pool failed to run the body, not that the device answered with an
  // error.
  if (!outcome)
    co_return std::unexpected(DriverError::internal(outcome.error().to_string()));
  co_return std::move(*outcome);
}

// These explicit instantiations match the extern declarations in the header, so only these three
// result types link.
template boost::asio::awaitable<Result<void>> run_on_device_with<void>(DeviceJob<void>,
                                                                       DeviceTarget);
template boost::asio::awaitable<Result<DeviceInfo>>
    run_on_device_with<DeviceInfo>(DeviceJob<DeviceInfo>, DeviceTarget);
template boost::asio::awaitable<Result<InvoiceResult>>
    run_on_device_with<InvoiceResult>(DeviceJob<InvoiceResult>, DeviceTarget);

boost::asio::awaitable<Result<void>> run_on_device(DeviceJob<void> job) {
  // Only the mock flag is set, so open, send and pool stay empty and take their defaults.
  return run_on_device_with(std::move(job), DeviceTarget{get_config().mcf_mock});
}
boost::asio::awaitable<Result<DeviceInfo>> run_on_device(DeviceJob<DeviceInfo> job) {
  return run_on_device_with(std::move(job), DeviceTarget{get_config().mcf_mock});
}
boost::asio::awaitable<Result<InvoiceResult>> run_on_device(DeviceJob<InvoiceResult> job) {
  return run_on_device_with(std::move(job), DeviceTarget{get_config().mcf_mock});
}

} // namespace tarvelo::mcf
