/*
 * Wire structures for a group's shared state and for joining it. GroupContext names the group and
 * its epoch. GroupInfo wraps that context with a signer's signature. Welcome carries an encrypted
 * GroupInfo and one encrypted GroupSecrets entry per joiner.
 */
#pragma once
// GroupContext (RFC 9420 section 8.1), GroupInfo and Welcome with the secrets it carries (section 12.4.3).

#include <optional>
#include <vector>

#include "mls/codec/codec.hpp"
#include "mls/codec/extension.hpp"
#include "mls/codec/proposals.hpp"
#include "mls/codec/types.hpp"

namespace mls {

struct GroupContext {
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuite cipher_suite{};
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  MLS_FIELDS(version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash, extensions)
  bool operator==(const GroupContext&) const = default;
};

// The signature covers signed_content, which is every field but the signature itself, so
// reordering or changing those fields changes what is signed and verified.
struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  MAC confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;

  // GroupInfoTBS
  MLS_FIELD_GROUP(signed_content, group_context, extensions, confirmation_tag, signer)
  MLS_FIELDS(signed_content(), signature)
  bool operator==(const GroupInfo&) const = default;
};

struct PathSecret {
  SecureBytes path_secret;
  MLS_FIELDS(path_secret)
  bool operator==(const PathSecret&) const = default;
};

struct GroupSecrets {
  SecureBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyID> psks;
  MLS_FIELDS(joiner_secret, path_secret, psks)
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  // Names the joiner's key package this entry is encrypted to, so each recipient can pick out its
  // own entry.
  KeyPackageRef new_member;
  HPKECiphertext encrypted_group_secrets;
  MLS_FIELDS(new_member, encrypted_group_secrets)
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  CipherSuite cipher_suite{};
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  MLS_FIELDS(cipher_suite, secrets, encrypted_group_info)
  bool operator==(const Welcome&) const = default;
};

}  // namespace mls
