#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "e2ee/custody.hpp"

namespace zelquin::e2ee {

// The installation's device id and where it is kept: "keystore" or "file".
struct DeviceIdentity {
  std::string device_id;
  std::string custody;
  bool operator==(const DeviceIdentity&) const = default;
};

// The device id from the credential store, made there on first use; when the store fails, from the
// "device-id" file in the e2ee folder (made there on first use), with a warning line.
Result<DeviceIdentity, std::string> device_identity(const Custody& custody);

// Keeps the server's id (trimmed) as this device's id: in the credential store, or in the "device-id"
// file when the store fails (with a warning line).
Result<void, std::string> adopt_device_id(const Custody& custody, std::string_view device_id);

}  // namespace zelquin::e2ee
