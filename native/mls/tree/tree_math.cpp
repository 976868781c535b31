/*
 * Index arithmetic for a complete binary tree stored in an array. A node's level is its count of
 * trailing one bits, and parents and children come from flipping bits at that level. Paths are
 * built by climbing with parent until the root for the given leaf count is reached, so the start
 * node must lie in that tree or the climb never meets the root.
 */
#include "mls/tree/tree_math.hpp"

namespace mls::tree_math {
namespace {

std::uint32_t log2(std::uint32_t x) {
  std::uint32_t k = 0;
  while ((x >> k) > 1) ++k;
  return k;
}

}  // namespace

std::uint32_t level(NodeIndex node) {
  std::uint32_t k = 0;
  while ((node >> k) & 1) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t leaves) { return leaves == 0 ? 0 : 2 * (leaves - 1) + 1; }

// Example: 5 leaves give a width of 9, whose floor log2 is 3, so the root is 7.
NodeIndex root(std::uint32_t leaves) { return (NodeIndex{1} << log2(node_width(leaves))) - 1; }

NodeIndex left(NodeIndex node) { return node ^ (NodeIndex{1} << (level(node) - 1)); }

NodeIndex right(NodeIndex node) { return node ^ (NodeIndex{3} << (level(node) - 1)); }

NodeIndex parent(NodeIndex node) {
  auto k = level(node);
  NodeIndex b = (node >> (k + 1)) & 1;
  return (node | (NodeIndex{1} << k)) ^ (b << (k + 1));
}

NodeIndex sibling(NodeIndex node) {
  auto p = parent(node);
  return node < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex node, std::uint32_t leaves) {
  std::vector<NodeIndex> path;
  auto top = root(leaves);
  while (node != top) {
    node = parent(node);
    path.push_back(node);
  }
  return path;
}

std::vector<NodeIndex> copath(NodeIndex node, std::uint32_t leaves) {
  std::vector<NodeIndex> path;
  auto top = root(leaves);
  for (; node != top; node = parent(node)) path.push_back(sibling(node));
  return path;
}

bool in_subtree(NodeIndex node, NodeIndex head) {
  auto k = level(head);
  // The subtree of a level-k head spans the 2^(k+1)-1 indices centred on it.
  NodeIndex half = (NodeIndex{1} << k) - 1;
  return node + half >= head && node <= head + half;
}

NodeIndex common_ancestor(NodeIndex a, NodeIndex b) {
  auto la = level(a) + 1;
  auto lb = level(b) + 1;
  // When b's subtree holds a, the two share every bit above b's level, so b is the answer; the
  // next line is the mirror case.
  if (la <= lb && (a >> lb) == (b >> lb)) return b;
  if (lb <= la && (a >> la) == (b >> la)) return a;
  std::uint32_t k = 0;
  while (a != b) {
    a >>= 1;
    b >>= 1;
    ++k;
  }
  // Example: a=2 and b=12 meet at 0 after k=4 shifts, giving 0 + 8 - 1 = 7, the level-3 node.
  return (a << k) + (NodeIndex{1} << (k - 1)) - 1;
}

}  // namespace mls::tree_math
