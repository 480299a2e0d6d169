/*
 * Reads the device information answer into McfInfo and, for the full record, adds the transmission
 * status and the five header lines. query_info walks McfInfo's members in order with a running
 * field index and skips five answer fields partway. query_full_info then sends three kinds of
 * command on the same port: the status command once and the header-line command once per line. The
 * first failed send ends it with that error, and nothing gathered so far is returned.
 */
#include "driver/commands/info.hpp"

#include "text/unicode.hpp"

#include <array>
#include <cstddef>

namespace tarvelo::mcf {

namespace {

// The device information answer holds McfInfo's members in their order, but for fields 6
// to 10, which go nowhere.
constexpr std::size_t UNUSED_FIELDS_FROM = 6;
// With UNUSED_FIELDS_FROM at 6, members 0 to 5 read fields 0 to 5 and the seventh member reads
// field 11.
constexpr std::size_t UNUSED_FIELDS = 5;

// The status answer's fields 0 to 3 go to these members in this order.
constexpr std::array<std::string DeviceInfo::*, 4> STATUS_MEMBERS{
    &DeviceInfo::sent_count, &DeviceInfo::pending_count, &DeviceInfo::last_sync_date,
    &DeviceInfo::last_error};

// A header-line request text and the DeviceInfo member its trimmed answer fills.
struct HeaderLine {
  std::string_view request;
  std::string DeviceInfo::*member;
};

constexpr std::array<HeaderLine, 5> HEADER_LINES{{
    {"I0", &DeviceInfo::company_name},
    {"I1", &DeviceInfo::address_line1},
    {"I2", &DeviceInfo::address_line2},
    {"I3", &DeviceInfo::phone},
    {"I4", &DeviceInfo::email},
}};

// A field the answer did not give reads as empty rather than as an error.
std::string field_or_empty(const std::vector<std::string_view> &fields, std::size_t index) {
  return index < fields.size() ? std::string(fields[index]) : std::string();
}

} // namespace

// Empty fields are kept: "a,,b" gives "a", "" and "b", and an empty DATA gives one empty field.
std::vector<std::string_view> split_fields(std::string_view data) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = data.find(',');
    fields.push_back(data.substr(0, comma));
    if (comma == std::string_view::npos)
      return fields;
    data.remove_prefix(comma + 1);
  }
}

Result<McfInfo> query_info(SerialPort &port, const SendFn &send) {
  auto answer = send(port, CMD_DEVICE_INFO, "");
  if (!answer)
    return std::unexpected(std::move(answer.error()));
  const auto fields = split_fields(answer->data);
  McfInfo info;
  std::size_t field = 0;
  // The index moves on for every member, so a short answer leaves the later members empty.
  for_each_member<McfInfo>([&](const auto &member) {
    if (field == UNUSED_FIELDS_FROM)
      field += UNUSED_FIELDS;
    info.*member.pointer = field_or_empty(fields, field++);
  });
  return info;
}

Result<DeviceInfo> query_full_info(SerialPort &port, const SendFn &send) {
  auto info = query_info(port, send);
  if (!info)
    return std::unexpected(std::move(info.error()));
  DeviceInfo record;
  record.mcf = std::move(*info);

  auto status = send(port, CMD_SYNC_STATUS, "");
  if (!status)
    return std::unexpected(std::move(status.error()));
  const auto fields = split_fields(status->data);
  for (std::size_t i = 0; i < STATUS_MEMBERS.size(); ++i)
    record.*STATUS_MEMBERS[i] = field_or_empty(fields, i);

  for (const auto &line : HEADER_LINES) {
    auto answer = send(port, CMD_TAXPAYER_LINE, line.request);
    if (!answer)
      return std::unexpected(std::move(answer.error()));
    record.*line.member = std::string(text::trim_white_space(answer->data));
  }
  return record;
}

} // namespace tarvelo::mcf
