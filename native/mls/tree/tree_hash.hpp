#pragma once
// Tree hashes (RFC 9420 section 7.8) and parent hashes (section 7.9): computing them and verifying the
// parent-hash chains of a whole tree.

#include <vector>

#include "mls/codec/bytes.hpp"
#include "mls/codec/error.hpp"
#include "mls/tree/ratchet_tree.hpp"

namespace mls {

// The tree hash of every node, indexed by node. The tree keeps them: a call hashes only the nodes changed
// since the last one and those above them. The result stays valid until the tree next changes. Not to be
// called on one tree from two threads at once.
Result<const TreeHashes*> tree_hashes(const RatchetTree& tree);
// The tree hash of the root: what GroupContext.tree_hash holds.
Result<Bytes> tree_hash(const RatchetTree& tree);

// The tree hash of `node` in the tree where the leaves listed in `unmerged_leaves` are blanked and taken
// out of every unmerged_leaves list (the original sibling tree hash of a parent hash). `hashes` are the
// current tree hashes, reused for subtrees that hold none of those leaves.
Result<Bytes> original_tree_hash(const RatchetTree& tree, NodeIndex node,
                                 const std::vector<LeafIndex>& unmerged_leaves, const TreeHashes& hashes);

// The parent hash of `parent` with copath child of original tree hash `original_sibling_tree_hash`.
Result<Bytes> parent_hash(const ParentNode& parent, ByteView original_sibling_tree_hash);

// The parent_hash field of a node: a parent node's, or a commit-source leaf's; null otherwise.
const Bytes* stored_parent_hash(const Node& node);

// Checks that every filled parent node is parent-hash valid: exactly one node below it (a parent node or a
// leaf signed at commit) carries its parent hash, with the unmerged leaves matching the resolution.
Status verify_parent_hashes(const RatchetTree& tree, const TreeHashes& hashes);

}  // namespace mls
