// The service's own cost of a bill on the simulated MCF, over the simulated device's
// floor of seven commands at 10 ms each, and bills run side by side on the pool.
#include "bills.hpp"
#include "driver/commands/invoice.hpp"
#include "driver/jobs.hpp"
#include "driver/mock.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace {

using namespace tarvelo;
using Clock = std::chrono::steady_clock;

// Info, client, open, one item, subtotal, one payment, close.
constexpr double FLOOR_MS = 7 * mcf::MOCK_DELAY_MS;

// A context that outlives every job posting into it.
boost::asio::io_context &context() {
  static auto *io = new boost::asio::io_context;
  return *io;
}

void report_over_floor(benchmark::State &state, Clock::duration total, double floor_ms) {
  const double per_bill_ms =
      std::chrono::duration<double, std::milli>(total).count() / double(state.iterations());
  state.counters["ms_per_run"] = per_bill_ms;
  state.counters["over_floor_pct"] = (per_bill_ms - floor_ms) / floor_ms * 100.0;
}

// The simulated device's own floor as this machine sleeps it: seven 10 ms pauses. On a
// loaded machine each pause overshoots; the bills below pay that too.
void BM_SleepFloor(benchmark::State &state) {
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 7; ++i)
      mcf::sleep_uninterrupted(std::chrono::milliseconds(mcf::MOCK_DELAY_MS));
    total += Clock::now() - start;
  }
  report_over_floor(state, total, FLOOR_MS);
}

void BM_SequenceOnSimulatedMcf(benchmark::State &state) {
  mcf::SerialPort placeholder;
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result =
        mcf::run_invoice_sequence(placeholder, mcf::send_simulated, mcf::testing::pain_bill());
    total += Clock::now() - start;
    if (!result)
      state.SkipWithError(result.error().to_string().c_str());
    benchmark::DoNotOptimize(result);
  }
  report_over_floor(state, total, FLOOR_MS);
}

// The whole device job: handed to the blocking pool and awaited from a coroutine.
void BM_DeviceJobOnSimulatedMcf(benchmark::State &state) {
  Clock::duration total{};
  for (auto _ : state) {
    const auto start = Clock::now();
    bool ok = false;
    boost::asio::co_spawn(
        context(),
        [&]() -> boost::asio::awaitable<void> {
          auto result = co_await mcf::run_on_device_with(
              mcf::invoice_job(mcf::testing::pain_bill()), mcf::DeviceTarget{.mock = true});
          ok = result.has_value();
        },
        boost::asio::detached);
    context().restart();
    context().run();
    total += Clock::now() - start;
    if (!ok)
      state.SkipWithError("bill failed");
  }
  report_over_floor(state, total, FLOOR_MS);
}

// N bills at once: with one pool thread each they end in about the time of one.
void BM_ConcurrentBillsOnSimulatedMcf(benchmark::State &state) {
  const auto bills = static_cast<int>(state.range(0));
  Clock::duration total{};
  for (auto _ : state) {
    int certified = 0;
    const auto start = Clock::now();
    for (int i = 0; i < bills; ++i)
      boost::asio::co_spawn(
          context(),
          [&]() -> boost::asio::awaitable<void> {
            auto result = co_await mcf::run_on_device_with(
                mcf::invoice_job(mcf::testing::pain_bill()), mcf::DeviceTarget{.mock = true});
            certified += result.has_value();
          },
          boost::asio::detached);
    context().restart();
    context().run();
    total += Clock::now() - start;
    if (certified != bills)
      state.SkipWithError("a bill failed");
  }
  report_over_floor(state, total, FLOOR_MS);
}

BENCHMARK(BM_SleepFloor)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_SequenceOnSimulatedMcf)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_DeviceJobOnSimulatedMcf)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_ConcurrentBillsOnSimulatedMcf)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
