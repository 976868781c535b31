/*
 * Plain aggregates for proposals, PSK identifiers, Commit and UpdatePath, each encoded as the
 * fields its MLS_FIELDS names, in that order and with nothing between them. A Select field writes
 * the tag of the alternative it holds and then that alternative. When decoding, it picks the
 * alternative by tag, so each TagList must list its tags in the same order as its types. Vectors
 * carry their byte length as a variable-length integer in front. Defaulted equality lets tests
 * compare a decoded value with the one that was encoded.
 */
#pragma once
// Proposals (RFC 9420 section 12.1), pre-shared key identifiers (section 8.4), Commit and UpdatePath
// (sections 12.4 and 7.6).

#include <optional>
#include <vector>

#include "mls/codec/codec.hpp"
#include "mls/codec/extension.hpp"
#include "mls/codec/leaf_node.hpp"
#include "mls/codec/types.hpp"

namespace mls {

struct ExternalPsk {
  Bytes psk_id;
  MLS_FIELDS(psk_id)
  bool operator==(const ExternalPsk&) const = default;
};

struct ResumptionPsk {
  ResumptionPSKUsage usage{};
  Bytes psk_group_id;
  std::uint64_t psk_epoch = 0;
  MLS_FIELDS(usage, psk_group_id, psk_epoch)
  bool operator==(const ResumptionPsk&) const = default;
};

struct PreSharedKeyID {
  // Decoding a PSKType other than external or resumption fails with an unknown-selector error
  // naming PSKType.
  Select<TagList<PSKType::external, PSKType::resumption>, ExternalPsk, ResumptionPsk> psk;
  Bytes psk_nonce;
  MLS_FIELDS(psk, psk_nonce)
  bool operator==(const PreSharedKeyID&) const = default;
};

// Input to each step of the PSK secret derivation (section 8.4).
struct PSKLabel {
  PreSharedKeyID id;
  // index and count are fixed two-byte integers on the wire, not variable-length ones; PSKLabel
  // has no equality because it is only encoded, never decoded.
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  MLS_FIELDS(id, index, count)
};

struct Add {
  KeyPackage key_package;
  MLS_FIELDS(key_package)
  bool operator==(const Add&) const = default;
};

struct Update {
  LeafNode leaf_node;
  MLS_FIELDS(leaf_node)
  bool operator==(const Update&) const = default;
};

struct Remove {
  // A fixed four-byte integer: removed = 1 encodes as 00000001.
  std::uint32_t removed = 0;
  MLS_FIELDS(removed)
  bool operator==(const Remove&) const = default;
};

struct PreSharedKey {
  PreSharedKeyID psk;
  MLS_FIELDS(psk)
  bool operator==(const PreSharedKey&) const = default;
};

struct ReInit {
  Bytes group_id;
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuite cipher_suite{};
  std::vector<Extension> extensions;
  MLS_FIELDS(group_id, version, cipher_suite, extensions)
  bool operator==(const ReInit&) const = default;
};

struct ExternalInit {
  Bytes kem_output;
  MLS_FIELDS(kem_output)
  bool operator==(const ExternalInit&) const = default;
};

struct GroupContextExtensions {
  std::vector<Extension> extensions;
  MLS_FIELDS(extensions)
  bool operator==(const GroupContextExtensions&) const = default;
};

using Proposal =
    Select<TagList<ProposalType::add, ProposalType::update, ProposalType::remove, ProposalType::psk,
                   ProposalType::reinit, ProposalType::external_init, ProposalType::group_context_extensions>,
           Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions>;

using ProposalOrRef =
    Select<TagList<ProposalOrRefType::proposal, ProposalOrRefType::reference>, Proposal, ProposalRef>;

struct HPKECiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  MLS_FIELDS(kem_output, ciphertext)
  bool operator==(const HPKECiphertext&) const = default;
};

struct UpdatePathNode {
  HPKEPublicKey encryption_key;
  // One ciphertext per recipient, in a vector prefixed by the byte length of all of them together.
  std::vector<HPKECiphertext> encrypted_path_secret;
  MLS_FIELDS(encryption_key, encrypted_path_secret)
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  MLS_FIELDS(leaf_node, nodes)
  bool operator==(const UpdatePath&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // Encoded as a presence octet, 00 for none or 01 followed by the UpdatePath; any other octet
  // fails decoding, so an empty commit is 0000.
  std::optional<UpdatePath> path;
  MLS_FIELDS(proposals, path)
  bool operator==(const Commit&) const = default;
};

}  // namespace mls
