#pragma once
// LeafNode and what it carries (RFC 9420 section 7.2), KeyPackage (section 10), and the ratchet tree's
// nodes as they travel in the ratchet_tree extension (section 12.4.3.3).

#include <optional>
#include <vector>

#include "mls/codec/codec.hpp"
#include "mls/codec/credential.hpp"
#include "mls/codec/extension.hpp"
#include "mls/codec/types.hpp"

namespace mls {

struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuite> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  MLS_FIELDS(versions, cipher_suites, extensions, proposals, credentials)
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  MLS_FIELDS(not_before, not_after)
  bool operator==(const Lifetime&) const = default;
};

// leaf_node_source = update carries nothing more.
struct UpdateSource {
  MLS_FIELDS()
  bool operator==(const UpdateSource&) const = default;
};

// leaf_node_source = commit carries the parent hash that binds the leaf to its new path.
struct CommitSource {
  Bytes parent_hash;
  MLS_FIELDS(parent_hash)
  bool operator==(const CommitSource&) const = default;
};

using LeafNodeSourceData =
    Select<TagList<LeafNodeSource::key_package, LeafNodeSource::update, LeafNodeSource::commit>, Lifetime,
           UpdateSource, CommitSource>;

struct LeafNode {
  HPKEPublicKey encryption_key;
  SignaturePublicKey signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSourceData leaf_node_source;
  std::vector<Extension> extensions;
  Bytes signature;

  MLS_FIELD_GROUP(signed_content, encryption_key, signature_key, credential, capabilities, leaf_node_source,
                  extensions)
  MLS_FIELDS(signed_content(), signature)
  bool operator==(const LeafNode&) const = default;

  LeafNodeSource source() const { return leaf_node_source.tag(); }
};

// Where a leaf signed at update or commit sits: part of what its signature covers.
struct LeafNodeGroupPosition {
  Bytes group_id;
  std::uint32_t leaf_index = 0;
  MLS_FIELDS(group_id, leaf_index)
};

// LeafNodeTBS: what a leaf's signature covers. Only encoded.
struct LeafNodeTBS {
  const LeafNode& leaf_node;
  std::optional<LeafNodeGroupPosition> position;  // required for update and commit sources

  auto fields() const {
    return field_list(leaf_node.signed_content(),
                      when(position, [this] { return leaf_node.source() != LeafNodeSource::key_package; }));
  }
};

struct KeyPackage {
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuite cipher_suite{};
  HPKEPublicKey init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;

  // KeyPackageTBS
  MLS_FIELD_GROUP(signed_content, version, cipher_suite, init_key, leaf_node, extensions)
  MLS_FIELDS(signed_content(), signature)
  bool operator==(const KeyPackage&) const = default;
};

struct ParentNode {
  HPKEPublicKey encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  MLS_FIELDS(encryption_key, parent_hash, unmerged_leaves)
  bool operator==(const ParentNode&) const = default;
};

using Node = Select<TagList<NodeType::leaf, NodeType::parent>, LeafNode, ParentNode>;

// optional<Node> ratchet_tree<V>: the payload of the ratchet_tree extension, in node-index order. A blank
// node is one byte on the wire, so it is kept as a null pointer rather than an empty Node.
using RatchetTreeNodes = std::vector<Boxed<Node>>;

}  // namespace mls
