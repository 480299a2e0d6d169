#include "driver/commands/info.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace tarvelo::mcf {

namespace {

// Where each answer field of the device information goes; fields 6 to 10 go nowhere.
struct FieldSlot {
  std::size_t field;
  std::string McfInfo::*member;
};

constexpr std::array<FieldSlot, 26> INFO_SLOTS{{
    {0, &McfInfo::mid},
    {1, &McfInfo::ifu},
    {2, &McfInfo::datetime},
    {3, &McfInfo::counter},
    {4, &McfInfo::sell_bill_counter},
    {5, &McfInfo::settlement_bill_counter},
    {11, &McfInfo::tax_a},
    {12, &McfInfo::tax_b},
    {13, &McfInfo::tax_c},
    {14, &McfInfo::tax_d},
    {15, &McfInfo::tax_e},
    {16, &McfInfo::tax_f},
    {17, &McfInfo::tax_g},
    {18, &McfInfo::tax_h},
    {19, &McfInfo::tax_i},
    {20, &McfInfo::tax_j},
    {21, &McfInfo::tax_k},
    {22, &McfInfo::tax_l},
    {23, &McfInfo::tax_m},
    {24, &McfInfo::tax_n},
    {25, &McfInfo::tax_o},
    {26, &McfInfo::tax_p},
    {27, &McfInfo::psvb_a},
    {28, &McfInfo::psvb_b},
    {29, &McfInfo::psvb_c},
    {30, &McfInfo::psvb_d},
}};

constexpr std::array<std::string DeviceInfo::*, 4> STATUS_MEMBERS{
    &DeviceInfo::sent_count, &DeviceInfo::pending_count, &DeviceInfo::last_sync_date,
    &DeviceInfo::last_error};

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

std::string field_or_empty(const std::vector<std::string_view> &fields, std::size_t index) {
  return index < fields.size() ? std::string(fields[index]) : std::string();
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence of `length` bytes at the start of `bytes`; none when the
// bytes are no well-formed sequence (such bytes are never white space).
std::optional<char32_t> decode_at(std::string_view bytes, std::size_t length) {
  if (length == 0 || length > bytes.size() || length > 4)
    return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (length == 1)
    return lead < 0x80 ? std::optional<char32_t>(lead) : std::nullopt;
  static constexpr unsigned char LEAD_MASK[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr unsigned char LEAD_BITS[] = {0, 0, 0xC0, 0xE0, 0xF0};
  if ((lead & ~LEAD_MASK[length]) != LEAD_BITS[length])
    return std::nullopt;
  char32_t code = lead & LEAD_MASK[length];
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80)
      return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  return code;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if ((lead & 0xE0) == 0xC0)
    return 2;
  if ((lead & 0xF0) == 0xE0)
    return 3;
  if ((lead & 0xF8) == 0xF0)
    return 4;
  return 0;
}

} // namespace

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

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
    const auto code = decode_at(text, length);
    if (!code || !is_white_space(*code))
      break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t length = text.size() - start;
    const auto code = decode_at(text.substr(start), length);
    if (!code || sequence_length(static_cast<unsigned char>(text[start])) != length ||
        !is_white_space(*code))
      break;
    text.remove_suffix(length);
  }
  return text;
}

Result<McfInfo> query_info(SerialPort &port, const SendFn &send) {
  auto answer = send(port, CMD_DEVICE_INFO, "");
  if (!answer)
    return std::unexpected(std::move(answer.error()));
  const auto fields = split_fields(answer->data);
  McfInfo info;
  for (const auto &slot : INFO_SLOTS)
    info.*slot.member = field_or_empty(fields, slot.field);
  return info;
}

Result<DeviceInfo> query_full_info(SerialPort &port, const SendFn &send) {
  auto info = query_info(port, send);
  if (!info)
    return std::unexpected(std::move(info.error()));
  DeviceInfo record;
  record.mid = std::move(info->mid);
  record.ifu = std::move(info->ifu);
  record.datetime = std::move(info->datetime);
  record.counter = std::move(info->counter);
  record.sell_bill_counter = std::move(info->sell_bill_counter);
  record.settlement_bill_counter = std::move(info->settlement_bill_counter);
  record.tax_a = std::move(info->tax_a);
  record.tax_b = std::move(info->tax_b);
  record.tax_c = std::move(info->tax_c);
  record.tax_d = std::move(info->tax_d);
  record.tax_e = std::move(info->tax_e);
  record.tax_f = std::move(info->tax_f);
  record.tax_g = std::move(info->tax_g);
  record.tax_h = std::move(info->tax_h);
  record.tax_i = std::move(info->tax_i);
  record.tax_j = std::move(info->tax_j);
  record.tax_k = std::move(info->tax_k);
  record.tax_l = std::move(info->tax_l);
  record.tax_m = std::move(info->tax_m);
  record.tax_n = std::move(info->tax_n);
  record.tax_o = std::move(info->tax_o);
  record.tax_p = std::move(info->tax_p);
  record.psvb_a = std::move(info->psvb_a);
  record.psvb_b = std::move(info->psvb_b);
  record.psvb_c = std::move(info->psvb_c);
  record.psvb_d = std::move(info->psvb_d);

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
    record.*line.member = std::string(trim_unicode_space(answer->data));
  }
  return record;
}

} // namespace tarvelo::mcf
