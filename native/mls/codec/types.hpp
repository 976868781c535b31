/*
 * The underlying type of each enum fixes its width on the wire: one byte or two bytes, written
 * big-endian, as 0003 for mls_welcome shows. The kSelectorName specialisations give each selector
 * enum the name that decoding errors report. The byte-string aliases at the end keep each role
 * readable while all of them encode as plain length-prefixed bytes.
 */
#pragma once
// The enumerations and registries of RFC 9420 that structures select on. Registry values outside the
// named ones (GREASE, private use) are kept as they are: an enum class holds any value of its width.

#include <cstdint>

#include "mls/codec/bytes.hpp"
#include "mls/codec/codec.hpp"

namespace mls {

// reserved (0) is what a value-initialised ProtocolVersion holds.
enum class ProtocolVersion : std::uint16_t { reserved = 0, mls10 = 1 };

// Only suite 1 is named; any other two-byte value is held as it is.
enum class CipherSuite : std::uint16_t { mls_128_dhkemx25519_aes128gcm_sha256_ed25519 = 1 };

// The tags of the MLSMessage body Select, written as two bytes.
enum class WireFormat : std::uint16_t {
  mls_public_message = 1,
  mls_private_message = 2,
  mls_welcome = 3,
  mls_group_info = 4,
  mls_key_package = 5,
};

// The private message content decoder takes this from its caller rather than from the plaintext.
enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };

// Chooses the sender variant, which decides whether a public message carries a membership tag: a
// new-member commit sender excludes it.
enum class SenderType : std::uint8_t {
  member = 1,
  external = 2,
  new_member_proposal = 3,
  new_member_commit = 4
};

// No selector name is specialised for this type below; extensions of unknown type keep their raw
// data.
enum class ExtensionType : std::uint16_t {
  application_id = 1,
  ratchet_tree = 2,
  required_capabilities = 3,
  external_pub = 4,
  external_senders = 5,
};

enum class ProposalType : std::uint16_t {
  add = 1,
  update = 2,
  remove = 3,
  psk = 4,
  reinit = 5,
  external_init = 6,
  group_context_extensions = 7,
};

enum class CredentialType : std::uint16_t { basic = 1, x509 = 2 };

enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };

enum class NodeType : std::uint8_t { leaf = 1, parent = 2 };

enum class PSKType : std::uint8_t { external = 1, resumption = 2 };

enum class ResumptionPSKUsage : std::uint8_t { application = 1, reinit = 2, branch = 3 };

enum class ProposalOrRefType : std::uint8_t { proposal = 1, reference = 2 };

// The name appears in decoding errors, as in "unknown WireFormat value 9".
template <>
inline constexpr const char* kSelectorName<WireFormat> = "WireFormat";
template <>
inline constexpr const char* kSelectorName<ContentType> = "ContentType";
template <>
inline constexpr const char* kSelectorName<SenderType> = "SenderType";
template <>
inline constexpr const char* kSelectorName<ProposalType> = "ProposalType";
template <>
inline constexpr const char* kSelectorName<CredentialType> = "CredentialType";
template <>
inline constexpr const char* kSelectorName<LeafNodeSource> = "LeafNodeSource";
template <>
inline constexpr const char* kSelectorName<NodeType> = "NodeType";
template <>
inline constexpr const char* kSelectorName<PSKType> = "PSKType";
template <>
inline constexpr const char* kSelectorName<ProposalOrRefType> = "ProposalOrRefType";

// opaque HPKEPublicKey<V>, SignaturePublicKey<V>, MAC<V>, HashReference<V>.
using HPKEPublicKey = Bytes;
using SignaturePublicKey = Bytes;
using MAC = Bytes;
using KeyPackageRef = Bytes;
using ProposalRef = Bytes;

}  // namespace mls
