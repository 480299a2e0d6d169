// The JSON form of the device information record.

#include "json/device_info.hpp"

#include <type_traits>

namespace tarvelo {

namespace {
// A part's members are added as the holder's own.
template <class Record> void add_members(json::Value::Object &object, Record &record) {
  for_each_member<Record>([&](const auto &member) {
    if constexpr (is_part_v<std::remove_cvref_t<decltype(member)>>)
      add_members(object, record.*member.pointer);
    else
      object.emplace(member.name, std::move(record.*member.pointer));
  });
}
} // namespace

json::Value serialize_device_info(DeviceInfo info) {
  // Added in record order; the object writes its keys sorted byte-wise.
  json::Value::Object object;
  add_members(object, info);
  return object;
}

} // namespace tarvelo
