// Text messages from the cloud platform, read whole before anything is done with them.
#include "ws_client/incoming.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto message = tarvelo::cloud::parse_incoming_msg(text);
  if (!message && message.error().empty())
    std::abort(); // the text is logged: it must say something
  return 0;
}
