#pragma once
// The ratchet tree (RFC 9420 section 7): blank and filled nodes in array order, unmerged leaves,
// resolutions and filtered direct paths, and the membership changes that reshape the tree.

#include <optional>
#include <vector>

#include "mls/codec/bytes.hpp"
#include "mls/codec/error.hpp"
#include "mls/codec/leaf_node.hpp"
#include "mls/tree/tree_math.hpp"

namespace mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

class RatchetTree {
 public:
  // A tree holding one member: what a group starts from.
  explicit RatchetTree(LeafNode first_member);

  // From the form of the ratchet_tree extension: the last entry must be filled; blanks are added up to the
  // next full width. Leaves must sit at even and parent nodes at odd positions, and unmerged leaves must
  // be filled leaves below the parent that lists them.
  static Result<RatchetTree> from_nodes(RatchetTreeNodes nodes);
  // The ratchet_tree extension form: trailing blanks left out.
  RatchetTreeNodes to_nodes() const;

  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  NodeIndex root() const { return tree_math::root(leaf_count()); }

  bool blank(NodeIndex node) const { return !nodes_[node].has_value(); }
  const Boxed<Node>& node(NodeIndex node) const { return nodes_[node]; }
  // Null when blank or outside the tree.
  const LeafNode* leaf_node(LeafIndex leaf) const;
  const ParentNode* parent_node(NodeIndex node) const;
  // The HPKE public key of a leaf or parent node; null when blank.
  const HPKEPublicKey* encryption_key(NodeIndex node) const;

  // The filled nodes that together cover every filled node below `node`, unmerged leaves included.
  std::vector<NodeIndex> resolution(NodeIndex node) const;
  // The direct path without the nodes whose copath child has an empty resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex leaf) const;
  std::vector<NodeIndex> copath(LeafIndex leaf) const;

  // Puts a new member in the leftmost blank leaf (extending the tree when there is none) and lists it as
  // unmerged in every filled parent above it.
  LeafIndex add_leaf(LeafNode leaf_node);
  // Replaces a member's leaf and blanks its direct path (an Update proposal).
  void update_leaf(LeafIndex leaf, LeafNode leaf_node);
  // Blanks a member's leaf and direct path, then halves the tree while its right half holds no member.
  void remove_leaf(LeafIndex leaf);
  // Sets a node outright (applying an UpdatePath).
  void set_node(NodeIndex node, Boxed<Node> value);
  void blank_direct_path(LeafIndex leaf);

  // Equal nodes; the hashes kept alongside do not count.
  bool operator==(const RatchetTree& other) const { return nodes_ == other.nodes_; }

 private:
  explicit RatchetTree(RatchetTreeNodes nodes) : nodes_(std::move(nodes)) {}

  // Empties the kept hash of `node` and of every node above it.
  void hash_changed(NodeIndex node);

  friend Result<const std::vector<Bytes>*> tree_hashes(const RatchetTree& tree);

  // Blank nodes cost a pointer each: a tree's memory follows its filled nodes.
  RatchetTreeNodes nodes_;
  // The tree hash of each node as last computed by tree_hashes(), so that a commit re-hashes only the
  // nodes it changed. An empty entry is one to compute again; when a node's entry is empty, so are those
  // of all nodes above it. Empty (no entries at all) until first hashed.
  mutable std::vector<Bytes> hashes_;
};

// Declared here for the friendship above; described in tree_hash.hpp.
Result<const std::vector<Bytes>*> tree_hashes(const RatchetTree& tree);

}  // namespace mls
