#pragma once
// The JSON form of the device information record.

#include "records/records.hpp"
#include "json/writer.hpp"

namespace tarvelo {

// The JSON object of the record (35 strings, keys sorted byte-wise).
json::Value serialize_device_info(DeviceInfo info);

} // namespace tarvelo
