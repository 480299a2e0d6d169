#include "server/monitor.hpp"

#include "logging/logging.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace tarvelo::server {

namespace {

namespace asio = boost::asio;

// The properties of the executor underneath, which SpanExecutor passes through.
template <class Property>
concept InnerQuery = asio::can_query<const asio::any_io_executor &, const Property &>::value;
template <class Property>
concept InnerRequire = asio::can_require<const asio::any_io_executor &, const Property &>::value;
template <class Property>
concept InnerPrefer = asio::can_prefer<const asio::any_io_executor &, const Property &>::value;

// An executor that runs each piece of work inside `spans`: a coroutine spawned on it has
// them as its thread's current spans from every resumption to the next suspension, so
// every event that the request's work writes on a worker carries the request span, and
// nothing that other coroutines run on the same thread meanwhile does.
class SpanExecutor {
public:
  SpanExecutor(asio::any_io_executor inner, std::span<const log::Span> spans)
      : inner_(std::move(inner)), spans_(spans) {}

  template <class Function> void execute(Function function) const {
    inner_.execute([spans = spans_, function = std::move(function)]() mutable {
      const log::SpanScope inside(spans);
      function();
    });
  }

  template <InnerQuery Property> decltype(auto) query(const Property &property) const {
    return asio::query(inner_, property);
  }

  template <InnerRequire Property> SpanExecutor require(const Property &property) const {
    return SpanExecutor(asio::require(inner_, property), spans_);
  }

  template <InnerPrefer Property> SpanExecutor prefer(const Property &property) const {
    return SpanExecutor(asio::prefer(inner_, property), spans_);
  }

  bool operator==(const SpanExecutor &other) const noexcept {
    return inner_ == other.inner_ && spans_.data() == other.spans_.data() &&
           spans_.size() == other.spans_.size();
  }

private:
  asio::any_io_executor inner_;
  std::span<const log::Span> spans_;
};

} // namespace

boost::asio::awaitable<Answer> run_in_spans(std::span<const log::Span> spans,
                                            boost::asio::awaitable<Answer> work) {
  // Its end resumes this coroutine inside the spans it had before, even when the resumption
  // runs at once within the work's last step.
  const asio::any_io_executor outer = co_await asio::this_coro::executor;
  // All named before the co_await (see rt::run_blocking).
  const SpanExecutor inside(outer, spans);
  auto back = asio::bind_executor(SpanExecutor(outer, log::current_spans()), asio::use_awaitable);
  co_return co_await asio::co_spawn(inside, std::move(work), std::move(back));
}

void report_answer(std::span<const log::Span> spans, unsigned status,
                   std::chrono::milliseconds latency) {
  const bool failed = status >= 500 && status < 600;
  const bool report_finish = log::enabled(log::Level::Debug, TARGET_TRACE, spans);
  const bool report_failure = failed && log::enabled(log::Level::Error, TARGET_TRACE, spans);
  if (!report_finish && !report_failure)
    return;
  const std::string latency_text = fmt::format("{} ms", latency.count());
  if (report_finish) {
    const std::string status_text = std::to_string(status);
    const std::array<log::Field, 2> fields{{{"latency", latency_text}, {"status", status_text}}};
    log::emit(log::Level::Debug, TARGET_TRACE, "finished processing request", fields, spans);
  }
  if (report_failure) {
    const std::string classification =
        fmt::format("Status code: {} {}", status,
                    std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
    const std::array<log::Field, 2> fields{
        {{"classification", classification}, {"latency", latency_text}}};
    log::emit(log::Level::Error, TARGET_TRACE, "response failed", fields, spans);
  }
}

void log_rejection() {
  if (log::enabled(log::Level::Trace, TARGET_REJECTION))
    log::emit(log::Level::Trace, TARGET_REJECTION, "rejecting request");
}

} // namespace tarvelo::server
