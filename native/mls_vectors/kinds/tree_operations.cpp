// An Add, Update or Remove proposal applied to a tree gives the expected tree and tree hash.
#include "mls/codec/proposals.hpp"
#include "mls/tree/tree_hash.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {

// The tree hash is checked before the proposal is applied, so a wrong starting tree is reported
// apart from a wrong operation.
Status run_tree_operations(const Json& test_case) {
  MLS_ASSIGN(auto before, decode_round_trip<RatchetTreeNodes>(test_case, "tree_before"));
  MLS_ASSIGN(auto proposal, decode_round_trip<Proposal>(test_case, "proposal"));
  MLS_ASSIGN(auto sender, number_field(test_case, "proposal_sender"));
  MLS_ASSIGN(auto hash_before, hex_field(test_case, "tree_hash_before"));
  MLS_ASSIGN(auto after, hex_field(test_case, "tree_after"));
  MLS_ASSIGN(auto hash_after, hex_field(test_case, "tree_hash_after"));

  MLS_ASSIGN(auto tree, RatchetTree::from_nodes(std::move(before)));
  MLS_ASSIGN(auto hash, tree_hash(tree));
  MLS_TRY(expect_bytes("tree_hash_before", hash_before, hash));

  if (const auto* add = proposal.get_if<Add>()) {
    tree.add_leaf(add->key_package.leaf_node);
  } else if (const auto* update = proposal.get_if<Update>()) {
    // The sender is taken from the case, not from the proposal. It must be inside the leaf count
    // and name a filled leaf, and the range test runs first so leaf_node is never asked for an
    // index past the end.
    if (sender >= tree.leaf_count() || tree.leaf_node(static_cast<LeafIndex>(sender)) == nullptr)
      return Error{"update from a blank leaf"};
    tree.update_leaf(static_cast<LeafIndex>(sender), update->leaf_node);
  } else if (const auto* remove = proposal.get_if<Remove>()) {
    // A Remove of a leaf that is already blank is rejected before the tree changes.
    if (tree.leaf_node(remove->removed) == nullptr) return Error{"remove of a blank leaf"};
    tree.remove_leaf(remove->removed);
  } else {
    return Error{"proposal is not an add, update or remove"};
  }
  // The whole tree is re-encoded and compared byte for byte with tree_after, and only then is the
  // hash recomputed on the same tree.
  MLS_ASSIGN(auto encoded, encode(tree.to_nodes()));
  MLS_TRY(expect_bytes("tree_after", after, encoded));
  MLS_ASSIGN(hash, tree_hash(tree));
  return expect_bytes("tree_hash_after", hash_after, hash);
}

}  // namespace mls::vectors
