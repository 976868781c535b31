#include "e2ee/commands.hpp"

namespace zelquin::e2ee {

Result<std::vector<engine::Bytes>, std::string> decode_list_argument(std::string_view key,
                                                                     const std::vector<std::string>& items) {
  std::vector<engine::Bytes> decoded;
  decoded.reserve(items.size());
  for (const auto& item : items) {
    auto bytes = decode_argument(key, item);
    if (!bytes) return bytes.error();
    decoded.push_back(std::move(bytes).value());
  }
  return decoded;
}

CommandResult e2ee_device_identity(const Custody& custody) {
  auto identity = device_identity(custody);
  if (!identity) return CommandResult::failure(identity.error());
  return CommandResult::success(device_identity_json(identity.value()));
}

CommandResult e2ee_adopt_device_id(const Custody& custody, const std::string& device_id) {
  if (auto adopted = adopt_device_id(custody, device_id); !adopted)
    return CommandResult::failure(adopted.error());
  return CommandResult::success(Json(nullptr));
}

}  // namespace zelquin::e2ee
