#pragma once
// A SendFn that records every command and answers from a script, falling back to the
// answers of a plain, accepting MCF.

#include "driver/commands/info.hpp"
#include "driver/commands/invoice.hpp"
#include "driver/serial.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace tarvelo::mcf::testing {

struct Sent {
  std::uint8_t cmd;
  std::string data;
  bool operator==(const Sent &) const = default;
};

// Device information with tax B at 18.00 and C at 10.00; the taxpayer number is IFU1.
inline std::string default_info_answer() {
  std::string out = "NIM1,IFU1,20260101120000,5,4,0,x6,x7,x8,x9,x10,0.00,18.00,10.00";
  for (int i = 0; i < 13; ++i)
    out += ",0.00";
  out += ",0,0,0,0";
  return out;
}

inline std::string default_answer(std::uint8_t cmd) {
  switch (cmd) {
  case CMD_DEVICE_INFO:
    return default_info_answer();
  case CMD_OPEN_INVOICE:
    return "1,1,,,,,, ";
  case CMD_SUBTOTAL:
    return "2000.00,0,0";
  case CMD_CLIENT_INFO:
  case CMD_PAYMENT:
    return "R";
  case CMD_CLOSE_INVOICE:
    return "7,8,FV,20260101120500,NIM1,IFU1,SEC1,INV1";
  default:
    return "";
  }
}

class ScriptedMcf {
public:
  // Queues answers for one command code, used before the default answer.
  void script(std::uint8_t cmd, Result<std::string> answer) {
    scripted_[cmd].push_back(std::move(answer));
  }
  void script_n(std::uint8_t cmd, int times, const Result<std::string> &answer) {
    for (int i = 0; i < times; ++i)
      script(cmd, answer);
  }

  SendFn fn() {
    return [this](SerialPort &, std::uint8_t cmd, std::string_view data) -> Result<McfResponse> {
      sent.push_back({cmd, std::string(data)});
      Result<std::string> answer = default_answer(cmd);
      if (auto it = scripted_.find(cmd); it != scripted_.end() && !it->second.empty()) {
        answer = std::move(it->second.front());
        it->second.pop_front();
      }
      if (!answer)
        return std::unexpected(answer.error());
      McfResponse response;
      response.data = std::move(*answer);
      response.cmd = cmd;
      return response;
    };
  }

  std::vector<std::uint8_t> commands() const {
    std::vector<std::uint8_t> out;
    for (const auto &s : sent)
      out.push_back(s.cmd);
    return out;
  }

  // The DATA of the n-th command with this code (counted from 0).
  std::string data_of(std::uint8_t cmd, int n = 0) const {
    for (const auto &s : sent)
      if (s.cmd == cmd && n-- == 0)
        return s.data;
    return "<not sent>";
  }

  std::vector<Sent> sent;

private:
  std::map<std::uint8_t, std::deque<Result<std::string>>> scripted_;
};

} // namespace tarvelo::mcf::testing
