/*
 * Decodes list arguments through collect and answers the two device-identity commands; a failure
 * passes its error text on unchanged, and a success becomes JSON.
 */
#include "e2ee/commands.hpp"

namespace zelquin::e2ee {

Result<std::vector<engine::Bytes>, std::string> decode_list_argument(std::string_view key,
                                                                     const std::vector<std::string>& items) {
  // Every item is decoded under the same key, so an error names the list and not the failing
  // item's position.
  return collect(items, [key](const std::string& item) { return decode_argument(key, item); });
}

CommandResult e2ee_device_identity(const Custody& custody) {
  auto identity = device_identity(custody);
  if (!identity) return CommandResult::failure(identity.error());
  return CommandResult::success(device_identity_json(identity.value()));
}

CommandResult e2ee_adopt_device_id(const Custody& custody, const std::string& device_id) {
  if (auto adopted = adopt_device_id(custody, device_id); !adopted)
    return CommandResult::failure(adopted.error());
  // Adopting answers JSON null on success; only the failure carries information.
  return CommandResult::success(Json(nullptr));
}

}  // namespace zelquin::e2ee
