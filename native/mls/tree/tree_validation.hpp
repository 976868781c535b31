#pragma once
// Validation of a whole ratchet tree as a joiner does it (RFC 9420 section 12.4.3.1), and of single leaf
// nodes (section 7.3), with the signing of a leaf node that the leaf check verifies.

#include <optional>
#include <vector>

#include "mls/codec/error.hpp"
#include "mls/codec/extension.hpp"
#include "mls/codec/leaf_node.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/tree/ratchet_tree.hpp"

namespace mls {

struct TreeValidationContext {
  Bytes group_id;
  std::optional<Bytes> tree_hash;                   // GroupContext.tree_hash the tree must match, when known
  std::vector<Extension> group_context_extensions;  // required_capabilities are checked against each leaf
};

// Lifetimes are not checked: a receiver need not (the leaf may have expired in transit); senders check
// their own. Credentials are judged by the application, not here.
Status validate_tree(const RatchetTree& tree, const TreeValidationContext& context);

// One leaf node on its own: signature (bound to its group position unless it comes from a key package),
// non-default extensions listed in its capabilities, its credential type supported by itself, and the
// group's required capabilities.
Status validate_leaf_node(const LeafNode& leaf_node, const std::optional<LeafNodeGroupPosition>& position,
                          const std::vector<Extension>& group_context_extensions);

// Whether a member whose leaf node is `leaf_node` can stay in a group whose context carries `extensions`:
// each non-default extension type is in its capabilities and the required capabilities among them are met.
Status check_group_extensions_supported(const LeafNode& leaf_node, const std::vector<Extension>& extensions);

// Signs a leaf node in place; `position` for leaves signed at update or commit.
Status sign_leaf_node(LeafNode& leaf_node, const crypto::Ed25519Signer& signer,
                      std::optional<LeafNodeGroupPosition> position);

bool is_default_extension(ExtensionType type);
bool is_default_proposal(ProposalType type);

}  // namespace mls
