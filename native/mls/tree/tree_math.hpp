#pragma once
// Array-based tree arithmetic (RFC 9420 appendix C): leaves sit at even node indices, leaf i at 2i; a tree of
// n leaves (n a power of two, as ratchet trees always are) has 2n-1 nodes.

#include <cstdint>
#include <vector>

namespace mls::tree_math {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

constexpr NodeIndex node_of_leaf(LeafIndex leaf) { return 2 * leaf; }
constexpr LeafIndex leaf_of_node(NodeIndex node) { return node / 2; }
constexpr bool is_leaf(NodeIndex node) { return node % 2 == 0; }

// Leaves are level 0, their parents level 1, and so on.
std::uint32_t level(NodeIndex node);
// Nodes needed for `leaves` leaves (0 for an empty tree).
std::uint32_t node_width(std::uint32_t leaves);
NodeIndex root(std::uint32_t leaves);
// Children of a parent node (level > 0).
NodeIndex left(NodeIndex node);
NodeIndex right(NodeIndex node);
// Parent and sibling of any node other than the root.
NodeIndex parent(NodeIndex node);
NodeIndex sibling(NodeIndex node);
// Ordered from the node's parent up to the root; empty for the root.
std::vector<NodeIndex> direct_path(NodeIndex node, std::uint32_t leaves);
// The siblings of the node and of its direct path below the root.
std::vector<NodeIndex> copath(NodeIndex node, std::uint32_t leaves);
// Whether `node` lies in the subtree headed by `head` (a node is in its own subtree).
bool in_subtree(NodeIndex node, NodeIndex head);
// The lowest node whose subtree holds both nodes.
NodeIndex common_ancestor(NodeIndex a, NodeIndex b);

}  // namespace mls::tree_math
