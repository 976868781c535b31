#include "mls/tree/tree_hash.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "mls/codec/codec.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/parallel/worker_pool.hpp"

namespace mls {
namespace {

// optional<T> encoded from a borrowed value, so hashing a tree copies none of its nodes.
template <class T>
struct OptionalView {
  const T* value = nullptr;
};

}  // namespace

template <class T>
struct Codec<OptionalView<T>> {
  static void encode(Writer& writer, const OptionalView<T>& view) {
    writer.write_uint(view.value ? 1 : 0, 1);
    if (view.value) encode_value(writer, *view.value);
  }
};

namespace {

// TreeHashInput with node_type = leaf (the tag is the struct's first field).
struct LeafNodeHashInput {
  NodeType node_type = NodeType::leaf;
  std::uint32_t leaf_index = 0;
  OptionalView<LeafNode> leaf_node;
  MLS_FIELDS(node_type, leaf_index, leaf_node)
};

// TreeHashInput with node_type = parent.
struct ParentNodeHashInput {
  NodeType node_type = NodeType::parent;
  OptionalView<ParentNode> parent_node;
  Bytes left_hash;
  Bytes right_hash;
  MLS_FIELDS(node_type, parent_node, left_hash, right_hash)
};

struct ParentHashInput {
  Bytes encryption_key;
  Bytes parent_hash;
  Bytes original_sibling_tree_hash;
  MLS_FIELDS(encryption_key, parent_hash, original_sibling_tree_hash)
};

template <class T>
Result<Bytes> hash_of(const T& input) {
  auto encoded = encode(input);
  if (!encoded) return encoded.error();
  return crypto::sha256(encoded.value());
}

Result<Bytes> leaf_hash(LeafIndex leaf, const LeafNode* leaf_node) {
  return hash_of(LeafNodeHashInput{NodeType::leaf, leaf, {leaf_node}});
}

Result<Bytes> parent_node_hash(const ParentNode* parent, Bytes left_hash, Bytes right_hash) {
  return hash_of(
      ParentNodeHashInput{NodeType::parent, {parent}, std::move(left_hash), std::move(right_hash)});
}

Status keep(std::optional<NodeHash>& entry, Result<Bytes> hash) {
  if (!hash) return hash.error();
  entry.emplace();
  std::copy(hash.value().begin(), hash.value().end(), entry->begin());
  return {};
}

// Hashes the nodes below and at `node` whose kept hash is empty.
Status fill_hashes(const RatchetTree& tree, NodeIndex node, std::vector<std::optional<NodeHash>>& hashes) {
  if (hashes[node]) return {};
  if (tree_math::is_leaf(node))
    return keep(hashes[node],
                leaf_hash(tree_math::leaf_of_node(node), tree.leaf_node(tree_math::leaf_of_node(node))));
  MLS_TRY(fill_hashes(tree, tree_math::left(node), hashes));
  MLS_TRY(fill_hashes(tree, tree_math::right(node), hashes));
  return keep(hashes[node], parent_node_hash(tree.parent_node(node), to_bytes(*hashes[tree_math::left(node)]),
                                             to_bytes(*hashes[tree_math::right(node)])));
}

// Trees of at least this many leaves are first hashed in this many subtrees at once (powers of two).
constexpr std::uint32_t kParallelHashLeaves = 256;
constexpr std::uint32_t kParallelHashSubtrees = 32;

bool holds_any(NodeIndex head, const std::vector<LeafIndex>& leaves) {
  return std::any_of(leaves.begin(), leaves.end(), [&](LeafIndex leaf) {
    return tree_math::in_subtree(tree_math::node_of_leaf(leaf), head);
  });
}

bool contains(const std::vector<LeafIndex>& leaves, LeafIndex leaf) {
  return std::find(leaves.begin(), leaves.end(), leaf) != leaves.end();
}

}  // namespace

Result<const TreeHashes*> tree_hashes(const RatchetTree& tree) {
  auto& entries = tree.hashes_.entries_;
  const bool first = entries.empty();
  entries.resize(tree.node_count());
  // A tree hashed for the first time (a joiner's, or one loaded) has every node to hash: the subtrees of
  // one level are hashed on the worker pool, each writing only its own entries, then the nodes above them.
  if (first && tree.leaf_count() >= kParallelHashLeaves) {
    const std::uint32_t subtree_leaves = tree.leaf_count() / kParallelHashSubtrees;
    MLS_TRY(parallel::for_each_index(kParallelHashSubtrees, [&](std::size_t subtree) -> Status {
      const auto first_leaf = static_cast<LeafIndex>(subtree * subtree_leaves);
      const NodeIndex head = tree_math::node_of_leaf(first_leaf) + subtree_leaves - 1;
      return fill_hashes(tree, head, entries);
    }));
  }
  MLS_TRY(fill_hashes(tree, tree.root(), entries));
  return &tree.hashes_;
}

Result<Bytes> tree_hash(const RatchetTree& tree) {
  MLS_ASSIGN(const auto* hashes, tree_hashes(tree));
  return to_bytes((*hashes)[tree.root()]);
}

Result<Bytes> original_tree_hash(const RatchetTree& tree, NodeIndex node,
                                 const std::vector<LeafIndex>& unmerged_leaves, const TreeHashes& hashes) {
  if (!holds_any(node, unmerged_leaves)) return to_bytes(hashes[node]);
  if (tree_math::is_leaf(node)) return leaf_hash(tree_math::leaf_of_node(node), nullptr);
  MLS_ASSIGN(auto left, original_tree_hash(tree, tree_math::left(node), unmerged_leaves, hashes));
  MLS_ASSIGN(auto right, original_tree_hash(tree, tree_math::right(node), unmerged_leaves, hashes));
  const ParentNode* parent = tree.parent_node(node);
  if (parent == nullptr) return parent_node_hash(nullptr, std::move(left), std::move(right));
  ParentNode original = *parent;
  std::erase_if(original.unmerged_leaves, [&](LeafIndex leaf) { return contains(unmerged_leaves, leaf); });
  return parent_node_hash(&original, std::move(left), std::move(right));
}

Result<Bytes> parent_hash(const ParentNode& parent, ByteView original_sibling_tree_hash) {
  return hash_of(
      ParentHashInput{parent.encryption_key, parent.parent_hash, to_bytes(original_sibling_tree_hash)});
}

const Bytes* stored_parent_hash(const Node& node) {
  if (const auto* parent = node.get_if<ParentNode>()) return &parent->parent_hash;
  const auto* source = node.get_if<LeafNode>()->leaf_node_source.get_if<CommitSource>();
  return source ? &source->parent_hash : nullptr;
}

Status verify_parent_hashes(const RatchetTree& tree, const TreeHashes& hashes) {
  // Each parent node is checked on its own, spread over the worker pool; the lowest failing one is reported.
  return parallel::for_each_index(tree.node_count() / 2, [&](std::size_t parent_number) -> Status {
    const auto index = static_cast<NodeIndex>(2 * parent_number + 1);
    const ParentNode* parent = tree.parent_node(index);
    if (parent == nullptr) return {};
    int chained = 0;
    for (auto [child, sibling] : {std::pair{tree_math::left(index), tree_math::right(index)},
                                  std::pair{tree_math::right(index), tree_math::left(index)}}) {
      MLS_ASSIGN(auto sibling_hash, original_tree_hash(tree, sibling, parent->unmerged_leaves, hashes));
      MLS_ASSIGN(auto expected, parent_hash(*parent, sibling_hash));
      // The unmerged leaves of P below C must be exactly C's resolution without D.
      std::set<NodeIndex> unmerged_below;
      for (auto leaf : parent->unmerged_leaves)
        if (tree_math::in_subtree(tree_math::node_of_leaf(leaf), child))
          unmerged_below.insert(tree_math::node_of_leaf(leaf));
      auto resolution = tree.resolution(child);
      for (auto candidate : resolution) {
        const Bytes* stored = stored_parent_hash(*tree.node(candidate));
        if (stored == nullptr || !equal_constant_time(*stored, expected)) continue;
        std::set<NodeIndex> rest(resolution.begin(), resolution.end());
        rest.erase(candidate);
        if (rest == unmerged_below) ++chained;
      }
    }
    if (chained != 1)
      return Error{"parent node " + std::to_string(index) + " is not parent-hash valid (" +
                   std::to_string(chained) + " nodes below carry its parent hash)"};
    return {};
  });
}

}  // namespace mls
