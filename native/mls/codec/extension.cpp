/*
 * Finds the first extension of a type by a linear scan, or null when none matches.
 */
#include "mls/codec/extension.hpp"

namespace mls {

const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type) {
  for (const auto& extension : extensions)
    if (extension.extension_type == type) return &extension;
  return nullptr;
}

}  // namespace mls
