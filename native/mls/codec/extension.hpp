#pragma once
// Extensions (RFC 9420 section 13.4) and the payloads of the registered ones. Unknown extension types
// (GREASE included) are carried as they are and round-trip unchanged.

#include <optional>
#include <vector>

#include "mls/codec/codec.hpp"
#include "mls/codec/credential.hpp"
#include "mls/codec/types.hpp"

namespace mls {

struct Extension {
  ExtensionType extension_type{};
  Bytes extension_data;
  MLS_FIELDS(extension_type, extension_data)
  bool operator==(const Extension&) const = default;
};

struct RequiredCapabilities {
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;
  MLS_FIELDS(extension_types, proposal_types, credential_types)
  bool operator==(const RequiredCapabilities&) const = default;
};

struct ExternalPub {
  HPKEPublicKey external_pub;
  MLS_FIELDS(external_pub)
  bool operator==(const ExternalPub&) const = default;
};

struct ExternalSender {
  SignaturePublicKey signature_key;
  Credential credential;
  MLS_FIELDS(signature_key, credential)
  bool operator==(const ExternalSender&) const = default;
};

struct ApplicationId {
  Bytes application_id;
  MLS_FIELDS(application_id)
  bool operator==(const ApplicationId&) const = default;
};

const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type);

// The payload of the extension of `type` decoded as T, or nothing when the list lacks it.
template <class T>
Result<std::optional<T>> extension_payload(const std::vector<Extension>& extensions, ExtensionType type) {
  const Extension* extension = find_extension(extensions, type);
  if (extension == nullptr) return std::optional<T>{};
  auto payload = decode<T>(extension->extension_data);
  if (!payload)
    return Error{"extension " + std::to_string(static_cast<int>(type)) + ": " + payload.error().message};
  return std::optional<T>{std::move(payload).value()};
}

}  // namespace mls
