#pragma once
// Runs device coroutines to their end from a plain test.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace tarvelo::mcf::testing {

// A blocking job hands its result over by posting to the waiting coroutine's context and
// may still be inside that post when the result has been taken; so the contexts of the
// tests live as long as the process, as the service's own does.
inline boost::asio::io_context &lasting_context() {
  static auto *context = new boost::asio::io_context;
  return *context;
}

template <class T> T run_sync(boost::asio::awaitable<T> awaitable) {
  auto &context = lasting_context();
  std::optional<T> out;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(awaitable)); },
      boost::asio::detached);
  context.restart();
  context.run();
  return std::move(*out);
}

} // namespace tarvelo::mcf::testing
