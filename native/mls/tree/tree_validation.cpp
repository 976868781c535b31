/*
 * Validates a ratchet tree in a fixed order and stops at the first error. The checks are the root
 * hash against the group context, the parent-hash chains, each leaf's signature and capabilities,
 * the nesting of unmerged leaves, and then key uniqueness. Leaf checks run on the worker pool.
 * sign_leaf_node and validate_leaf_node encode the same LeafNodeTBS under one label, so a leaf
 * signed with a group position verifies only with that same position. Required capabilities are
 * read from the group context extensions, and default extension and proposal types count as
 * supported without being listed.
 */
#include "mls/tree/tree_validation.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "mls/crypto/labelled.hpp"
#include "mls/parallel/worker_pool.hpp"
#include "mls/tree/tree_hash.hpp"

namespace mls {
namespace {

// Signing and verifying must use the same label, or no leaf signature verifies.
constexpr std::string_view kLeafNodeLabel = "LeafNodeTBS";

template <class T>
bool listed(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string leaf_name(LeafIndex leaf) { return "leaf " + std::to_string(leaf); }

CredentialType credential_type(const LeafNode& leaf_node) { return leaf_node.credential.tag(); }

Status check_required_capabilities(const LeafNode& leaf_node,
                                   const std::vector<Extension>& group_context_extensions) {
  // A payload that fails to decode is returned as the error; an empty result means the group
  // requires nothing.
  auto required =
      extension_payload<RequiredCapabilities>(group_context_extensions, ExtensionType::required_capabilities);
  if (!required) return required.error();
  if (!required.value()) return {};
  const auto& capabilities = leaf_node.capabilities;
  for (auto type : required.value()->extension_types)
    if (!is_default_extension(type) && !listed(capabilities.extensions, type))
      return Error{"does not support required extension " + std::to_string(static_cast<int>(type))};
  for (auto type : required.value()->proposal_types)
    if (!is_default_proposal(type) && !listed(capabilities.proposals, type))
      return Error{"does not support required proposal " + std::to_string(static_cast<int>(type))};
  // Credential types have no default range, so each required one must be listed. Example:
  // requiring extension 2570 fails, because it is neither default nor listed.
  for (auto type : required.value()->credential_types)
    if (!listed(capabilities.credentials, type))
      return Error{"does not support required credential type " + std::to_string(static_cast<int>(type))};
  return {};
}

// Each unmerged leaf of a parent is also unmerged at every filled parent between the two.
Status check_unmerged_leaves(const RatchetTree& tree) {
  // Parent positions are the odd indices. Each unmerged leaf's direct path is climbed and the
  // climb stops at this parent, so only filled parents strictly between the two are checked.
  // Example: if leaf 0 is unmerged at node 7, filled nodes 1 and 3 must also list it.
  for (NodeIndex index = 1; index < tree.node_count(); index += 2) {
    const ParentNode* parent = tree.parent_node(index);
    if (parent == nullptr) continue;
    for (auto leaf : parent->unmerged_leaves) {
      for (auto between : tree_math::direct_path(tree_math::node_of_leaf(leaf), tree.leaf_count())) {
        if (between == index) break;
        const ParentNode* middle = tree.parent_node(between);
        if (middle != nullptr && !listed(middle->unmerged_leaves, leaf))
          return Error{"parent node " + std::to_string(between) + " does not list " + leaf_name(leaf) +
                       " as unmerged although parent node " + std::to_string(index) + " does"};
      }
    }
  }
  return {};
}

Status check_unique_keys(const RatchetTree& tree) {
  // One set holds the encryption keys of leaves and parents together, so a parent that reuses a
  // leaf's key is refused too. Signature keys come from leaves only, and blank nodes are skipped.
  std::set<Bytes> encryption_keys;
  std::set<Bytes> signature_keys;
  for (NodeIndex index = 0; index < tree.node_count(); ++index) {
    if (tree.blank(index)) continue;
    if (!encryption_keys.insert(*tree.encryption_key(index)).second)
      return Error{"node " + std::to_string(index) + " repeats an encryption key used elsewhere in the tree"};
    if (const auto* leaf = tree.node(index)->get_if<LeafNode>();
        leaf && !signature_keys.insert(leaf->signature_key).second)
      return Error{"node " + std::to_string(index) + " repeats a signature key used by another member"};
  }
  return {};
}

}  // namespace

bool is_default_extension(ExtensionType type) {
  auto value = static_cast<std::uint16_t>(type);
  // Extension types 1 to 5 are accepted without being listed in capabilities.
  return value >= 1 && value <= 5;
}

bool is_default_proposal(ProposalType type) {
  auto value = static_cast<std::uint16_t>(type);
  // Proposal types 1 to 7 are likewise accepted without being listed.
  return value >= 1 && value <= 7;
}

Status check_group_extensions_supported(const LeafNode& leaf_node, const std::vector<Extension>& extensions) {
  // Every non-default extension the group uses must be listed. The same list is then read for
  // required capabilities.
  for (const auto& extension : extensions)
    if (!is_default_extension(extension.extension_type) &&
        !listed(leaf_node.capabilities.extensions, extension.extension_type))
      return Error{"does not support group context extension " +
                   std::to_string(static_cast<int>(extension.extension_type))};
  return check_required_capabilities(leaf_node, extensions);
}

Status sign_leaf_node(LeafNode& leaf_node, const crypto::Ed25519Signer& signer,
                      std::optional<LeafNodeGroupPosition> position) {
  // The leaf is signed together with its position. The result overwrites leaf_node.signature in
  // place.
  MLS_ASSIGN(auto to_be_signed, encode(LeafNodeTBS{leaf_node, std::move(position)}));
  MLS_ASSIGN(leaf_node.signature, sign_with_label(signer, kLeafNodeLabel, to_be_signed));
  return {};
}

Status validate_leaf_node(const LeafNode& leaf_node, const std::optional<LeafNodeGroupPosition>& position,
                          const std::vector<Extension>& group_context_extensions) {
  // The signature is checked first, then the leaf's own extensions, then its own credential type,
  // then the group's requirements. Errors carry no leaf name; validate_tree adds it.
  auto signed_content = encode(LeafNodeTBS{leaf_node, position});
  if (!signed_content) return signed_content.error();
  if (!verify_with_label(leaf_node.signature_key, kLeafNodeLabel, signed_content.value(),
                         leaf_node.signature))
    return Error{"signature does not verify"};
  for (const auto& extension : leaf_node.extensions)
    if (!is_default_extension(extension.extension_type) &&
        !listed(leaf_node.capabilities.extensions, extension.extension_type))
      return Error{"carries extension " + std::to_string(static_cast<int>(extension.extension_type)) +
                   " missing from its capabilities"};
  if (!listed(leaf_node.capabilities.credentials, credential_type(leaf_node)))
    return Error{"does not list its own credential type in its capabilities"};
  return check_required_capabilities(leaf_node, group_context_extensions);
}

Status validate_tree(const RatchetTree& tree, const TreeValidationContext& context) {
  // tree_hashes fills the tree's cached hashes, which the parent-hash check then reuses. The hash
  // comparisons run before the per-leaf signature checks.
  MLS_ASSIGN(const auto* hashes, tree_hashes(tree));
  if (context.tree_hash && !equal_constant_time(*context.tree_hash, (*hashes)[tree.root()]))
    return Error{"tree hash does not match the group context"};
  MLS_TRY(verify_parent_hashes(tree, *hashes));

  // The set is built serially before the pool pass, so workers only read it. Each leaf must
  // support every credential type that any leaf uses.
  std::set<CredentialType> credentials_in_use;
  for (LeafIndex leaf = 0; leaf < tree.leaf_count(); ++leaf)
    if (const LeafNode* leaf_node = tree.leaf_node(leaf))
      credentials_in_use.insert(credential_type(*leaf_node));
  // One signature check per leaf, spread over the worker pool; the first failing leaf is reported.
  MLS_TRY(parallel::for_each_index(tree.leaf_count(), [&](std::size_t index) -> Status {
    const auto leaf = static_cast<LeafIndex>(index);
    const LeafNode* leaf_node = tree.leaf_node(leaf);
    if (leaf_node == nullptr) return {};
    std::optional<LeafNodeGroupPosition> position;
    // Key-package leaves are signed with no position. Any other leaf is bound to the group id and
    // its leaf index, so a different group id makes its signature fail.
    if (leaf_node->source() != LeafNodeSource::key_package)
      position = LeafNodeGroupPosition{context.group_id, leaf};
    if (auto status = validate_leaf_node(*leaf_node, position, context.group_context_extensions); !status)
      return Error{leaf_name(leaf) + ": " + status.error().message};
    for (auto type : credentials_in_use)
      if (!listed(leaf_node->capabilities.credentials, type))
        return Error{leaf_name(leaf) + ": does not support credential type " +
                     std::to_string(static_cast<int>(type)) + " used in the group"};
    return {};
  }));
  // These two checks run serially, after every leaf has passed.
  MLS_TRY(check_unmerged_leaves(tree));
  return check_unique_keys(tree);
}

}  // namespace mls
