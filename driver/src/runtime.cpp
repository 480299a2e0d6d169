/*
 * Gives the process-wide worker io_context, made once and never destroyed.
 */
#include "runtime.hpp"

namespace tarvelo::rt {

boost::asio::io_context &workers() {
  static auto *context = new boost::asio::io_context;
  return *context;
}

} // namespace tarvelo::rt
