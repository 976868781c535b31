#pragma once
// The ratchet tree (RFC 9420 section 7): blank and filled nodes in array order, unmerged leaves,
// resolutions and filtered direct paths, and the membership changes that reshape the tree.

#include <array>
#include <optional>
#include <vector>

#include "mls/codec/bytes.hpp"
#include "mls/codec/error.hpp"
#include "mls/codec/leaf_node.hpp"
#include "mls/tree/tree_math.hpp"

namespace mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

class RatchetTree;

// A node's tree hash (SHA-256, the hash of the one cipher suite).
using NodeHash = std::array<std::uint8_t, 32>;

// The tree hash of every node, indexed by node; see tree_hash.hpp.
class TreeHashes {
 public:
  const NodeHash& operator[](NodeIndex node) const { return *entries_[node]; }
  std::size_t size() const { return entries_.size(); }
  bool operator==(const TreeHashes&) const = default;

 private:
  friend class RatchetTree;
  friend Result<const TreeHashes*> tree_hashes(const RatchetTree& tree);
  // Empty where not computed since the node or one below it last changed; when a node's entry is empty,
  // so are those of all nodes above it. Flat, so that copying a tree copies them in one go.
  std::vector<std::optional<NodeHash>> entries_;
};

// Copies share their nodes (see Boxed): copying a tree copies a pointer per node and one flat array of
// hashes, and a change to a copy replaces the nodes it touches without touching the other copies.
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
  // The same nodes as they are held, not copied: what the extension is encoded from.
  std::span<const Boxed<Node>> extension_nodes() const;

  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  NodeIndex root() const { return tree_math::root(leaf_count()); }

  bool blank(NodeIndex node) const { return !nodes_[node].has_value(); }
  // Null when blank.
  const Node* node(NodeIndex node) const { return nodes_[node] ? &*nodes_[node] : nullptr; }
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
  // Each leaf's node (blank where no member is), shared with this tree.
  RatchetTreeNodes leaf_nodes() const;

  // Puts a new member in the leftmost blank leaf (extending the tree when there is none) and lists it as
  // unmerged in every filled parent above it.
  LeafIndex add_leaf(LeafNode leaf_node);
  // Replaces a member's leaf and blanks its direct path (an Update proposal).
  void update_leaf(LeafIndex leaf, LeafNode leaf_node);
  // Blanks a member's leaf and direct path, then halves the tree while its right half holds no member.
  void remove_leaf(LeafIndex leaf);
  // Sets a node outright (applying an UpdatePath).
  void set_node(NodeIndex node, std::optional<Node> value);
  void blank_direct_path(LeafIndex leaf);

  // Equal nodes; the hashes kept alongside do not count.
  bool operator==(const RatchetTree& other) const { return nodes_ == other.nodes_; }

 private:
  explicit RatchetTree(RatchetTreeNodes nodes) : nodes_(std::move(nodes)) {}

  // Whether the subtree under `node` holds no filled node (its resolution is empty).
  bool empty_below(NodeIndex node) const;
  // Empties the kept hash of `node` and of every node above it.
  void hash_changed(NodeIndex node);

  friend Result<const TreeHashes*> tree_hashes(const RatchetTree& tree);

  // Blank nodes cost a pointer each: a tree's memory follows its filled nodes. Only ever read through a
  // const view, so that reading never gives a shared node a copy of its own.
  RatchetTreeNodes nodes_;
  // The tree hash of each node as last computed by tree_hashes(), so that a commit re-hashes only the
  // nodes it changed. No entries at all until first hashed.
  mutable TreeHashes hashes_;
};

// Declared here for the friendships above; described in tree_hash.hpp.
Result<const TreeHashes*> tree_hashes(const RatchetTree& tree);

}  // namespace mls
