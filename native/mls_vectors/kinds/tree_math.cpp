// Tree arithmetic over trees of 1 to 512 leaves.
#include "mls/tree/tree_math.hpp"

#include <functional>

#include "mls_vectors/kinds.hpp"

namespace mls::vectors {
namespace {

using namespace tree_math;

// A relative of `node`, or null where it has none.
Json relative(bool exists, NodeIndex (*of)(NodeIndex), NodeIndex node) {
  // Takes the relation as a plain function pointer, so left, right, parent and sibling all fit. A
  // missing relative becomes JSON null, which matches only a null in the expected array.
  return exists ? Json(of(node)) : Json(nullptr);
}

// The expected array must have exactly one entry per node. Entries are compared as JSON, and the
// first mismatch is reported with its index, for example "left[3]: expected 1, got 2".
Status expect_array(const Json& test_case, const std::string& key, std::uint32_t nodes,
                    const std::function<Json(NodeIndex)>& compute) {
  const auto& expected = test_case.at(key);
  if (!expected.is_array() || expected.size() != nodes) return Error{key + ": expected one entry per node"};
  for (NodeIndex node = 0; node < nodes; ++node) {
    auto actual = compute(node);
    if (actual != expected[node])
      return Error{key + "[" + std::to_string(node) + "]: expected " + expected[node].dump() + ", got " +
                   actual.dump()};
  }
  return {};
}

}  // namespace

Status run_tree_math(const Json& test_case) {
  MLS_ASSIGN(auto leaves, number_field(test_case, "n_leaves"));
  MLS_ASSIGN(auto nodes, number_field(test_case, "n_nodes"));
  MLS_ASSIGN(auto root_index, number_field(test_case, "root"));
  auto n = static_cast<std::uint32_t>(leaves);
  // Under the array layout of the tree math used here, 4 leaves give 7 nodes with root 3.
  MLS_TRY(expect_number("n_nodes", nodes, node_width(n)));
  MLS_TRY(expect_number("root", root_index, root(n)));
  auto top = root(n);
  auto width = node_width(n);
  // Nodes at level 0 are leaves and have no children. Only the root lacks a parent and a sibling,
  // which the later lambdas read through the captured `top`.
  MLS_TRY(
      expect_array(test_case, "left", width, [](NodeIndex x) { return relative(level(x) > 0, left, x); }));
  MLS_TRY(
      expect_array(test_case, "right", width, [](NodeIndex x) { return relative(level(x) > 0, right, x); }));
  MLS_TRY(
      expect_array(test_case, "parent", width, [&](NodeIndex x) { return relative(x != top, parent, x); }));
  return expect_array(test_case, "sibling", width,
                      [&](NodeIndex x) { return relative(x != top, sibling, x); });
}

}  // namespace mls::vectors
