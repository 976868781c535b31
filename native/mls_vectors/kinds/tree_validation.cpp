// Resolutions and tree hashes of every node, then the whole tree validated as a joiner would.
#include "mls/tree/tree_validation.hpp"

#include "mls/tree/tree_hash.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {

Status run_tree_validation(const Json& test_case) {
  MLS_ASSIGN(auto nodes, decode_round_trip<RatchetTreeNodes>(test_case, "tree"));
  MLS_ASSIGN(auto group_id, hex_field(test_case, "group_id"));
  MLS_ASSIGN(auto tree, RatchetTree::from_nodes(std::move(nodes)));

  const auto& resolutions = test_case.at("resolutions");
  const auto& hashes = test_case.at("tree_hashes");
  // These counts are checked before both arrays are indexed by node below.
  if (resolutions.size() != tree.node_count() || hashes.size() != tree.node_count())
    return Error{"expected one resolution and one tree hash per node"};
  // The per-node hashes are computed once, then read by index for every node.
  MLS_ASSIGN(const auto* computed, tree_hashes(tree));
  for (NodeIndex node = 0; node < tree.node_count(); ++node) {
    auto resolution = tree.resolution(node);
    // A resolution is compared as JSON, so the expected value has to list the same node indices in
    // the same order.
    if (Json(resolution) != resolutions[node])
      return Error{"resolution of node " + std::to_string(node) + ": expected " + resolutions[node].dump() +
                   ", got " + Json(resolution).dump()};
    MLS_ASSIGN(auto expected_hash, from_hex(hashes[node].get<std::string>()));
    MLS_TRY(expect_bytes("tree hash of node " + std::to_string(node), expected_hash, (*computed)[node]));
  }
  // Whole-tree validation runs only after every resolution and hash has matched.
  return validate_tree(tree, {group_id, std::nullopt, {}});
}

}  // namespace mls::vectors
