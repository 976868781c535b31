/*
 * Keeps the ratchet tree as a flat array of optional nodes in array order, with leaves at even
 * indices and parents at odd ones. Alongside it sits a cache of tree hashes, filled by
 * tree_hashes. from_nodes checks that a loaded node list has a valid shape before a tree is built.
 * Each change edits nodes and then calls hash_changed, which empties the cached hash of the
 * changed node and of every node above it. The tree grows by doubling its leaf count and shrinks
 * by halving it. Both keep the left subtree's indices and its cached hashes.
 */
#include "mls/tree/ratchet_tree.hpp"

#include <string>
#include <utility>

namespace mls {

RatchetTree::RatchetTree(LeafNode first_member) : nodes_{Node{std::move(first_member)}} {}

Result<RatchetTree> RatchetTree::from_nodes(RatchetTreeNodes nodes) {
  if (nodes.empty()) return Error{"ratchet tree is empty"};
  if (!nodes.back()) return Error{"ratchet tree ends with a blank node"};
  // The node count is capped at the width of a 2^31-leaf tree. At that cap the leaf count doubled
  // below stays within uint32, and node_width(2^31) = 2^32 - 1 still fits.
  if (nodes.size() > tree_math::node_width(std::uint32_t{1} << 31))
    return Error{"ratchet tree has too many nodes"};
  std::uint32_t leaves = 1;
  while (tree_math::node_width(leaves) < nodes.size()) leaves *= 2;
  nodes.resize(tree_math::node_width(leaves));

  // A filled node's kind must match its position: a leaf at an even index, a parent at an odd one.
  for (NodeIndex index = 0; index < nodes.size(); ++index) {
    const auto& node = std::as_const(nodes[index]);
    if (!node) continue;
    bool leaf_node = node->holds<LeafNode>();
    if (leaf_node != tree_math::is_leaf(index))
      return Error{"ratchet tree node " + std::to_string(index) + " is a " + (leaf_node ? "leaf" : "parent") +
                   " in a " + (leaf_node ? "parent" : "leaf") + " position"};
  }
  RatchetTree tree(std::move(nodes));
  // Parent nodes sit only at odd indices, so stepping by 2 from 1 visits each of them.
  for (NodeIndex index = 1; index < tree.node_count(); index += 2) {
    const ParentNode* parent = tree.parent_node(index);
    if (parent == nullptr) continue;
    for (auto leaf : parent->unmerged_leaves) {
      auto leaf_index = tree_math::node_of_leaf(leaf);
      // The leaf is checked against leaf_count first, and the blank check runs only after both
      // earlier conditions pass.
      if (leaf >= tree.leaf_count() || !tree_math::in_subtree(leaf_index, index) || tree.blank(leaf_index))
        return Error{"parent node " + std::to_string(index) + " lists leaf " + std::to_string(leaf) +
                     " as unmerged, which is not a member below it"};
    }
  }
  return tree;
}

RatchetTreeNodes RatchetTree::to_nodes() const {
  const auto nodes = extension_nodes();
  return RatchetTreeNodes(nodes.begin(), nodes.end());
}

std::span<const Boxed<Node>> RatchetTree::extension_nodes() const {
  auto end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  return std::span<const Boxed<Node>>(nodes_).first(end);
}

RatchetTreeNodes RatchetTree::leaf_nodes() const {
  RatchetTreeNodes leaves;
  leaves.reserve(leaf_count());
  // Leaf i sits at node 2i, so every even index is taken, blanks included.
  for (NodeIndex index = 0; index < nodes_.size(); index += 2) leaves.push_back(nodes_[index]);
  return leaves;
}

const LeafNode* RatchetTree::leaf_node(LeafIndex leaf) const {
  // Checked as a leaf index: the node index of a leaf beyond 2^31 wraps around.
  if (leaf >= leaf_count()) return nullptr;
  const auto& node = nodes_[tree_math::node_of_leaf(leaf)];
  return node ? node->get_if<LeafNode>() : nullptr;
}

const ParentNode* RatchetTree::parent_node(NodeIndex node) const {
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  return nodes_[node]->get_if<ParentNode>();
}

const HPKEPublicKey* RatchetTree::encryption_key(NodeIndex node) const {
  // A filled node that is not a leaf is read as a parent.
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  if (const auto* leaf = nodes_[node]->get_if<LeafNode>()) return &leaf->encryption_key;
  return &nodes_[node]->get_if<ParentNode>()->encryption_key;
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex node) const {
  // A filled node resolves to itself followed by its unmerged leaves. A blank leaf resolves to
  // nothing. A blank parent resolves to the left resolution followed by the right. For example,
  // with X[leaf 1] at 3, Y at 9 and 7 blank, resolution(7) is {3, 2, 9, 14}.
  if (nodes_[node]) {
    std::vector<NodeIndex> result{node};
    if (const ParentNode* parent = parent_node(node))
      for (auto leaf : parent->unmerged_leaves) result.push_back(tree_math::node_of_leaf(leaf));
    return result;
  }
  if (tree_math::is_leaf(node)) return {};
  auto result = resolution(tree_math::left(node));
  auto right = resolution(tree_math::right(node));
  result.insert(result.end(), right.begin(), right.end());
  return result;
}

bool RatchetTree::empty_below(NodeIndex node) const {
  // This follows the same recursion as resolution but returns at the first filled node, without
  // building any list.
  if (nodes_[node]) return false;
  if (tree_math::is_leaf(node)) return true;
  return empty_below(tree_math::left(node)) && empty_below(tree_math::right(node));
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex leaf) const {
  std::vector<NodeIndex> path;
  auto copath_nodes = copath(leaf);
  auto direct = tree_math::direct_path(tree_math::node_of_leaf(leaf), leaf_count());
  // direct[i] is the parent of copath[i]. For leaf 6 with leaf 7 blank, copath {14, 9, 3} drops 13
  // from the direct path {13, 11, 7}.
  for (std::size_t i = 0; i < direct.size(); ++i)
    if (!empty_below(copath_nodes[i])) path.push_back(direct[i]);
  return path;
}

std::vector<NodeIndex> RatchetTree::copath(LeafIndex leaf) const {
  return tree_math::copath(tree_math::node_of_leaf(leaf), leaf_count());
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf_node) {
  LeafIndex leaf = 0;
  while (leaf < leaf_count() && !blank(tree_math::node_of_leaf(leaf))) ++leaf;
  if (leaf == leaf_count()) {
    // The old tree becomes the left subtree of the new root: its hashes stay, the new nodes have none.
    nodes_.resize(tree_math::node_width(leaf_count() * 2));
    if (!hashes_.entries_.empty()) hashes_.entries_.resize(nodes_.size());
  }
  auto index = tree_math::node_of_leaf(leaf);
  nodes_[index] = Node{std::move(leaf_node)};
  // Every parent whose unmerged list changes is an ancestor of index, so this single call covers
  // them.
  hash_changed(index);  // the unmerged leaves listed above it change too
  // The direct path is taken with the possibly doubled leaf_count. Each filled node on it is a
  // parent, as from_nodes ensures for odd positions.
  for (auto above : tree_math::direct_path(index, leaf_count()))
    if (!blank(above)) nodes_[above]->get_if<ParentNode>()->unmerged_leaves.push_back(leaf);
  return leaf;
}

void RatchetTree::update_leaf(LeafIndex leaf, LeafNode leaf_node) {
  set_node(tree_math::node_of_leaf(leaf), Node{std::move(leaf_node)});
  // The leaf is set before its path is blanked. Both calls empty the same chain of cached hashes.
  blank_direct_path(leaf);
}

void RatchetTree::remove_leaf(LeafIndex leaf) {
  set_node(tree_math::node_of_leaf(leaf), std::nullopt);
  blank_direct_path(leaf);
  // The tree halves while its right half holds no filled leaf. For example, with members 0, 1 and
  // 5 of 8, removing 5 gives 8 → 4 → 2, and the loop stops because leaf 1 is filled.
  while (leaf_count() > 1) {
    auto half = leaf_count() / 2;
    for (LeafIndex right = half; right < leaf_count(); ++right)
      if (!blank(tree_math::node_of_leaf(right))) return;
    // A node's hash covers only its own subtree: the left half's hashes stay.
    nodes_.resize(tree_math::node_width(half));
    // Cached hashes are trimmed with the nodes, and only if a cache exists.
    if (!hashes_.entries_.empty()) hashes_.entries_.resize(nodes_.size());
  }
}

void RatchetTree::set_node(NodeIndex node, std::optional<Node> value) {
  if (value) {
    nodes_[node] = std::move(*value);
  } else {
    nodes_[node].reset();
  }
  // The cached hash is emptied whether the node was filled or blanked.
  hash_changed(node);
}

void RatchetTree::blank_direct_path(LeafIndex leaf) {
  const auto leaf_index = tree_math::node_of_leaf(leaf);
  for (auto above : tree_math::direct_path(leaf_index, leaf_count())) nodes_[above].reset();
  // Every node on the direct path is an ancestor of the leaf's parent, so invalidating from that
  // parent covers them all. A one-leaf tree has its leaf at the root and no path, so there is
  // nothing to invalidate.
  if (leaf_index != root()) hash_changed(tree_math::parent(leaf_index));
}

void RatchetTree::hash_changed(NodeIndex node) {
  auto& entries = hashes_.entries_;
  // Before the first tree_hashes call there is no cache, so there is nothing to invalidate.
  if (entries.empty()) return;
  const auto top = root();
  // Stops at the first entry already empty: every entry above it is empty as well.
  while (entries[node]) {
    entries[node].reset();
    // The root has no parent inside the tree, so the walk ends there even if every entry on the
    // way was filled.
    if (node == top) break;
    node = tree_math::parent(node);
  }
}

}  // namespace mls
