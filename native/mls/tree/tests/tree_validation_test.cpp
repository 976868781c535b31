#include "mls/tree/tree_validation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "mls/parallel/worker_pool.hpp"
#include "mls/tree/tree_hash.hpp"

namespace mls {
namespace {

// A tree from the official vectors with blanks, unmerged leaves and parent-hash links that skip blanks.
struct Fixture {
  RatchetTree tree;
  Bytes group_id;
};

Fixture load_case(std::size_t index) {
  std::ifstream input(std::string(MLS_TEST_VECTORS) + "/tree-validation.json");
  auto cases = nlohmann::json::parse(input);
  const auto& test_case = cases.at(index);
  auto nodes = decode<RatchetTreeNodes>(from_hex(test_case.at("tree").get<std::string>()).value()).value();
  return {RatchetTree::from_nodes(nodes).value(),
          from_hex(test_case.at("group_id").get<std::string>()).value()};
}

// The last case has the most structure: unmerged leaves and skipped blanks.
constexpr std::size_t kRichCase = 13;

RatchetTree with_node(const RatchetTree& tree, NodeIndex index, const std::function<void(Node&)>& change) {
  auto nodes = tree.to_nodes();
  change(*nodes[index]);
  return RatchetTree::from_nodes(nodes).value();
}

NodeIndex first_filled_parent(const RatchetTree& tree) {
  for (NodeIndex index = 1; index < tree.node_count(); index += 2)
    if (tree.parent_node(index) != nullptr) return index;
  return 0;
}

TEST(TreeValidation, AcceptsAnHonestTreeAndChecksTheExpectedHash) {
  auto [tree, group_id] = load_case(kRichCase);
  EXPECT_TRUE(validate_tree(tree, {group_id, std::nullopt, {}}));
  EXPECT_TRUE(validate_tree(tree, {group_id, tree_hash(tree).value(), {}}));
  EXPECT_EQ(validate_tree(tree, {group_id, Bytes(32, 0), {}}).error().message,
            "tree hash does not match the group context");
}

TEST(TreeValidation, RefusesTamperedLeavesAndParents) {
  auto [tree, group_id] = load_case(kRichCase);
  // Another group's id breaks the signatures of leaves bound to a position.
  EXPECT_NE(validate_tree(tree, {Bytes{1, 2, 3}, std::nullopt, {}})
                .error()
                .message.find("signature does not verify"),
            std::string::npos);

  // A forged leaf signature: on its own, and inside the tree (where the parent hashes break first).
  LeafNode forged = *tree.leaf_node(0);
  std::optional<LeafNodeGroupPosition> position;
  if (forged.source() != LeafNodeSource::key_package) position = LeafNodeGroupPosition{group_id, 0};
  EXPECT_TRUE(validate_leaf_node(forged, position, {}));
  forged.signature[0] ^= 1;
  EXPECT_EQ(validate_leaf_node(forged, position, {}).error().message, "signature does not verify");
  auto forged_tree = with_node(tree, 0, [](Node& node) { node.get_if<LeafNode>()->signature[0] ^= 1; });
  EXPECT_FALSE(validate_tree(forged_tree, {group_id, std::nullopt, {}}));

  auto parent = first_filled_parent(tree);
  ASSERT_NE(parent, 0u);
  auto swapped_key =
      with_node(tree, parent, [](Node& node) { node.get_if<ParentNode>()->encryption_key[0] ^= 1; });
  EXPECT_EQ(validate_tree(swapped_key, {group_id, std::nullopt, {}}).error().message.rfind("parent node", 0),
            0u);
  EXPECT_NE(
      validate_tree(swapped_key, {group_id, std::nullopt, {}}).error().message.find("not parent-hash valid"),
      std::string::npos);
}

TEST(TreeValidation, RequiredCapabilitiesApplyToEveryLeaf) {
  auto [tree, group_id] = load_case(0);
  RequiredCapabilities required{{ExtensionType{0x0a0a}}, {}, {}};
  std::vector<Extension> extensions{{ExtensionType::required_capabilities, encode(required).value()}};
  auto status = validate_tree(tree, {group_id, std::nullopt, extensions});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "leaf 0: does not support required extension 2570");
  // Default extension types need no listing.
  required.extension_types = {ExtensionType::ratchet_tree};
  extensions[0].extension_data = encode(required).value();
  EXPECT_TRUE(validate_tree(tree, {group_id, std::nullopt, extensions}));
}

// Leaves and parent nodes are checked on the worker pool: whatever the number of threads, a tree with
// several faults is refused with the error of the first one, as a serial check gives it.
TEST(TreeValidation, EveryPoolSizeReportsTheFirstFault) {
  auto [tree, group_id] = load_case(kRichCase);
  auto parent = first_filled_parent(tree);
  auto broken_parents =
      with_node(tree, parent, [](Node& node) { node.get_if<ParentNode>()->encryption_key[0] ^= 1; });
  const std::vector<std::pair<RatchetTree, Bytes>> cases = {
      {tree, Bytes{1, 2, 3}},  // every leaf bound to a position fails its signature
      {broken_parents, group_id},
  };
  const unsigned saved = parallel::thread_count();
  for (const auto& [faulty, id] : cases) {
    parallel::set_thread_count(1);
    const auto serial = validate_tree(faulty, {id, std::nullopt, {}});
    ASSERT_FALSE(serial);
    for (unsigned threads : {2u, 8u}) {
      parallel::set_thread_count(threads);
      for (int round = 0; round < 10; ++round) {
        const auto spread = validate_tree(faulty, {id, std::nullopt, {}});
        ASSERT_FALSE(spread);
        EXPECT_EQ(spread.error().message, serial.error().message) << threads << " threads";
      }
    }
  }
  parallel::set_thread_count(saved);
}

}  // namespace
}  // namespace mls
