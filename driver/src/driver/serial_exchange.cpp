// One command exchange with the MCF: write the frame, collect the answer, resend on NAK.
#include "driver/protocol/frame.hpp"
#include "driver/serial.hpp"
#include "hooks/time_seams.hpp"
#include "logging/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tarvelo::mcf {

std::atomic<std::uint8_t> SEQ_COUNTER{SEQ_FIRST};

std::uint8_t take_seq() {
  std::uint8_t current = SEQ_COUNTER.load();
  for (;;) {
    const std::uint8_t next = current == 0xFF ? SEQ_FIRST : static_cast<std::uint8_t>(current + 1);
    if (SEQ_COUNTER.compare_exchange_weak(current, next))
      return current;
  }
}

const ExchangeTiming &default_exchange_timing() {
  static const ExchangeTiming timing{hooks::shortened(hooks::time_seams().response_timeout,
                                                      std::chrono::seconds(RESPONSE_TIMEOUT_SECS))};
  return timing;
}

namespace {

enum class Collected { Incomplete, Complete, Nak };

// From the first BRK of an answer to its ETX: six status bytes, AMB, four check-sum
// characters.
constexpr std::size_t BRK_TO_ETX = 12;
// From BRK to AMB, the first place after the status bytes.
constexpr std::size_t BRK_TO_AMB = 7;

// Drops what followed the answer's ETX at `etx` in the same read (a SYN of a device that
// goes busy, the head of another answer).
void end_at(std::string &answer, std::size_t etx) {
  if (const std::size_t extra = answer.size() - etx - 1; extra > 0) {
    log::event(log::Level::Debug, log::TARGET_SERIAL,
               "[MCF] {} octet(s) reçu(s) après la fin de la réponse, ignoré(s)", extra);
    answer.resize(etx + 1);
  }
}

// Adds one chunk to the answer. Before an answer has begun the MCF may send SYN (idle) or
// NAK (send again); once it has begun, every byte is answer data.
//
// Where the answer ends is read from its own layout once it starts with SOH and holds its
// BRK: a status byte is often 0x03, so a read that happens to stop on one does not end the
// answer. Past the status bytes stand AMB (0x05) and the check-sum characters (0x30 to
// 0x3F): a 0x03 there can only be the ETX of a frame that lost bytes, and waiting for more
// would only turn the frame's fault into a time-out. Without that layout to go by, a read
// that ends on ETX ends the answer and the checks of the frame say what it is.
Collected collect(std::string &answer, std::span<const char> chunk) {
  for (char byte : chunk) {
    if (answer.empty()) {
      const auto value = static_cast<std::uint8_t>(byte);
      if (value == SYN)
        continue;
      if (value == NAK)
        return Collected::Nak;
    }
    answer.push_back(byte);
  }
  if (answer.empty())
    return Collected::Incomplete;
  if (static_cast<std::uint8_t>(answer.front()) == SOH) {
    if (const std::size_t brk = answer.find(static_cast<char>(BRK), 4); brk != std::string::npos) {
      const std::size_t etx = brk + BRK_TO_ETX;
      const std::size_t last = std::min(answer.size(), etx + 1);
      for (std::size_t at = brk + BRK_TO_AMB; at < last; ++at)
        if (static_cast<std::uint8_t>(answer[at]) == ETX) {
          end_at(answer, at);
          return Collected::Complete;
        }
      if (answer.size() <= etx)
        return Collected::Incomplete;
    }
  }
  return static_cast<std::uint8_t>(answer.back()) == ETX ? Collected::Complete
                                                         : Collected::Incomplete;
}

} // namespace

Result<McfResponse> send_command(SerialPort &port, std::uint8_t cmd, std::string_view data,
                                 const ExchangeTiming &timing) {
  const std::uint8_t seq = take_seq();
  const std::string frame = build_request_frame(seq, cmd, data);
  // Nothing that reached the line before this request went out can be its answer: a late
  // answer to an earlier command, the tail of one cut short, a NAK or noise would otherwise
  // be taken for it (the answer's SEQ is the MCF's own and cannot tell). A resend keeps
  // what came since its first writing.
  // Discarding takes from the receiving side, so it fails as a read does: the system's text
  // alone. Nothing has been written yet.
  auto discarded = port.discard_input();
  if (!discarded)
    return std::unexpected(DriverError::serial(std::move(discarded.error().text)));
  if (*discarded > 0)
    log::event(log::Level::Debug, log::TARGET_SERIAL,
               "[MCF] {} octet(s) reçu(s) avant la requête, ignoré(s)", *discarded);
  std::string answer;
  std::array<char, READ_CHUNK_BYTES> chunk;

  for (int resends = 0;; ++resends) {
    if (auto written = port.write_all(frame); !written)
      return std::unexpected(DriverError::serial("Erreur d'écriture : " + written.error().text));
    // Only a (re)write restarts the limit; a trickle of SYN or a slow answer does not.
    const auto start = timing.now();
    answer.clear();

    Collected state = Collected::Incomplete;
    while (state == Collected::Incomplete) {
      const auto now = timing.now();
      const auto elapsed = now < start ? std::chrono::steady_clock::duration::zero() : now - start;
      if (elapsed >= timing.response_timeout)
        return std::unexpected(DriverError::timeout());
      auto got = port.read_some(chunk);
      if (!got) {
        if (got.error().timed_out)
          continue;
        return std::unexpected(DriverError::serial(std::move(got.error().text)));
      }
      state = collect(answer, std::span(chunk.data(), *got));
      // Ended at once, not at the answer limit: what the device sends meanwhile is left in
      // the port, which the next job opens with nothing to read.
      if (state == Collected::Incomplete && answer.size() > ANSWER_MAX_BYTES)
        return std::unexpected(DriverError::serial(fmt::format(
            "Réponse trop longue : plus de {} octets sans fin de trame", ANSWER_MAX_BYTES)));
    }
    if (state == Collected::Complete)
      return parse_response(answer);

    if (resends == NAK_MAX_RETRIES)
      return std::unexpected(DriverError::nak());
    log::warn(log::TARGET_SERIAL, "[MCF] NAK reçu (tentative {}/{}), relance avec SEQ=0x{:02X}",
              resends + 1, NAK_MAX_RETRIES, seq);
  }
}

} // namespace tarvelo::mcf
