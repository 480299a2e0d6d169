#include "driver/commands/info.hpp"

#include "text/unicode.hpp"

#include <array>
#include <cstddef>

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
    record.*line.member = std::string(text::trim_white_space(answer->data));
  }
  return record;
}

} // namespace tarvelo::mcf
