#include "mls/tree/ratchet_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "mls/codec/codec.hpp"
#include "mls/tree/tree_hash.hpp"

namespace mls {
namespace {

using Indices = std::vector<NodeIndex>;

LeafNode member(std::uint8_t id) {
  LeafNode leaf;
  leaf.encryption_key = {id};
  leaf.signature_key = {id, id};
  leaf.credential = BasicCredential{{id}};
  return leaf;
}

ParentNode parent(std::uint8_t id, std::vector<LeafIndex> unmerged = {}) {
  return {{0xf0, id}, {}, std::move(unmerged)};
}

// Nodes of an eight-leaf tree; leaves listed by letter are members, `_` blank.
RatchetTree tree_of(const std::string& leaves, std::vector<std::pair<NodeIndex, ParentNode>> parents) {
  RatchetTreeNodes nodes(15);
  for (std::size_t i = 0; i < leaves.size(); ++i)
    if (leaves[i] != '_') nodes[2 * i] = Node{member(static_cast<std::uint8_t>(leaves[i]))};
  for (auto& [index, value] : parents) nodes[index] = Node{value};
  while (!nodes.back()) nodes.pop_back();
  return RatchetTree::from_nodes(nodes).value();
}

TEST(RatchetTree, ResolutionFollowsBlanksAndUnmergedLeaves) {
  // X[B] at node 3, Y at node 9; leaves 2 and 6 blank.
  auto tree = tree_of("AB_DEF_H", {{3, parent('X', {1})}, {9, parent('Y')}});
  EXPECT_EQ(tree.resolution(3), (Indices{3, 2}));
  EXPECT_EQ(tree.resolution(4), Indices{});
  EXPECT_EQ(tree.resolution(12), Indices{});
  EXPECT_EQ(tree.resolution(7), (Indices{3, 2, 9, 14}));
}

TEST(RatchetTree, FilteredDirectPathSkipsNodesWithEmptyCopathResolution) {
  // Five members A B E F G; T, X, Y filled; U, V, Z and W blank.
  auto tree = tree_of("AB__EFG", {{1, parent('T')}, {9, parent('X')}, {11, parent('Y')}});
  EXPECT_EQ(tree.filtered_direct_path(0), (Indices{1, 7}));
  EXPECT_EQ(tree.filtered_direct_path(4), (Indices{9, 11, 7}));
  EXPECT_EQ(tree.filtered_direct_path(6), (Indices{11, 7}));
  EXPECT_EQ(tree.copath(6), (Indices{14, 9, 3}));
}

TEST(RatchetTree, AddFillsTheLeftmostBlankOrExtendsAndMarksUnmerged) {
  RatchetTree tree(member('A'));
  EXPECT_EQ(tree.add_leaf(member('B')), 1u);
  EXPECT_EQ(tree.leaf_count(), 2u);
  tree.set_node(1, Node{parent('P')});
  EXPECT_EQ(tree.add_leaf(member('C')), 2u);
  EXPECT_EQ(tree.leaf_count(), 4u);
  EXPECT_EQ(tree.parent_node(1)->unmerged_leaves, std::vector<LeafIndex>{});  // not above leaf 2
  tree.set_node(3, Node{parent('R')});
  EXPECT_EQ(tree.add_leaf(member('D')), 3u);
  EXPECT_EQ(tree.parent_node(3)->unmerged_leaves, std::vector<LeafIndex>{3});
  tree.remove_leaf(1);
  EXPECT_TRUE(tree.blank(1) && tree.blank(3) && tree.blank(2));
  EXPECT_EQ(tree.add_leaf(member('E')), 1u);  // the hole is reused before extending
  EXPECT_EQ(tree.leaf_count(), 4u);
}

TEST(RatchetTree, RemoveTruncatesWhileTheRightHalfIsEmpty) {
  auto tree = tree_of("AB___F", {});
  EXPECT_EQ(tree.leaf_count(), 8u);
  tree.remove_leaf(5);
  EXPECT_EQ(tree.leaf_count(), 2u);
  EXPECT_EQ(tree.to_nodes().size(), 3u);
  tree.remove_leaf(1);
  EXPECT_EQ(tree.leaf_count(), 1u);
  EXPECT_NE(tree.leaf_node(0), nullptr);
  // Removing a left-half member keeps the tree as long as the right half has one.
  auto wide = tree_of("A___E", {});
  wide.remove_leaf(0);
  EXPECT_EQ(wide.leaf_count(), 8u);
  EXPECT_EQ(wide.to_nodes().size(), 9u);  // trailing blanks are left out
}

TEST(RatchetTree, LoadingRefusesMalformedNodeLists) {
  EXPECT_EQ(RatchetTree::from_nodes({}).error().message, "ratchet tree is empty");
  EXPECT_EQ(RatchetTree::from_nodes({Node{member('A')}, std::nullopt}).error().message,
            "ratchet tree ends with a blank node");
  EXPECT_EQ(
      RatchetTree::from_nodes({Node{member('A')}, Node{member('B')}, Node{member('C')}}).error().message,
      "ratchet tree node 1 is a leaf in a parent position");
  EXPECT_EQ(RatchetTree::from_nodes({Node{parent('P')}}).error().message,
            "ratchet tree node 0 is a parent in a leaf position");
  EXPECT_EQ(
      RatchetTree::from_nodes({Node{member('A')}, Node{parent('P', {2})}, Node{member('B')}}).error().message,
      "parent node 1 lists leaf 2 as unmerged, which is not a member below it");
  // Four leaves from five entries: padded with blanks to seven.
  auto tree = RatchetTree::from_nodes(
      {Node{member('A')}, std::nullopt, std::nullopt, std::nullopt, Node{member('C')}});
  EXPECT_EQ(tree.value().node_count(), 7u);
}

TEST(RatchetTree, OriginalTreeHashBlanksTheUnmergedLeaves) {
  // The same subtree with F as an unmerged leaf of Y, and without F at all, hash alike once F is excluded.
  auto with_f = tree_of("ABCDEFG", {{11, parent('Y', {5})}});
  auto without_f = tree_of("ABCDE_G", {{11, parent('Y')}});
  auto hashes = *tree_hashes(with_f).value();
  EXPECT_NE(hashes[11], (*tree_hashes(without_f).value())[11]);
  EXPECT_EQ(original_tree_hash(with_f, 11, {5}, hashes).value(),
            to_bytes((*tree_hashes(without_f).value())[11]));
  EXPECT_EQ(original_tree_hash(with_f, 11, {1}, hashes).value(), to_bytes(hashes[11]));
}

// A copy shares every node with the tree it came from; a change gives the changed nodes (and only those)
// new values in the one copy changed.
TEST(RatchetTree, CopiesShareTheNodesAChangeLeavesAlone) {
  const auto original = tree_of("ABCDEFGH", {{1, parent('P')}, {3, parent('Q', {0})}, {11, parent('R')}});
  const Bytes before = encode(original.to_nodes()).value();
  struct Case {
    const char* name;
    std::function<void(RatchetTree&)> change;
    Indices changed;
  };
  const std::vector<Case> cases = {
      // leaf 2 and its direct path 5, 3, 7 (3 and 7 blanked; 5 and 7 were blank already)
      {"update", [](RatchetTree& tree) { tree.update_leaf(2, member('X')); }, {4, 3}},
      // the new leaf lands in leaf 8's place: the tree doubles, and Q, R stay as they are
      {"add", [](RatchetTree& tree) { tree.add_leaf(member('X')); }, {}},
      {"set a parent", [](RatchetTree& tree) { tree.set_node(11, Node{parent('S')}); }, {11}},
      {"remove", [](RatchetTree& tree) { tree.remove_leaf(0); }, {0, 1, 3}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RatchetTree copy = original;
    test.change(copy);
    for (NodeIndex index = 0; index < original.node_count(); ++index) {
      const bool changed = std::find(test.changed.begin(), test.changed.end(), index) != test.changed.end();
      if (changed) {
        EXPECT_NE(copy.node(index), original.node(index)) << "node " << index;
      } else {
        EXPECT_EQ(copy.node(index), original.node(index)) << "node " << index;
      }
    }
    EXPECT_EQ(encode(original.to_nodes()).value(), before);
  }
}

// The tree hashes a tree keeps between calls, after any mix of changes, equal those of a tree loaded afresh
// from the same nodes (which hashes every node). The kept hashes are refreshed at random moments, so that
// some changes land on a tree partly hashed and some on one not hashed since several changes. Copies kept
// along the way (as a group keeps earlier epochs) share nodes with the tree; they must keep their nodes and
// hashes whatever happens to the tree after, and the other way round.
TEST(RatchetTree, KeptTreeHashesFollowEveryChange) {
  enum Change { kAdd, kUpdate, kRemove, kSetParent, kBlankPath, kCopy, kReload, kFork, kSwap };
  struct Case {
    const char* name;
    std::uint32_t members;
    std::vector<Change> changes;  // drawn from, with repeats weighting them
  };
  const std::vector<Case> cases = {
      {"adds from one member", 1, {kAdd}},
      {"removes down to one member", 40, {kRemove, kRemove, kRemove, kUpdate}},
      {"paths and updates", 17, {kSetParent, kSetParent, kBlankPath, kUpdate}},
      {"everything, small", 2, {kAdd, kUpdate, kRemove, kSetParent, kBlankPath, kCopy, kReload, kFork}},
      {"everything, large",
       100,
       {kAdd, kUpdate, kRemove, kSetParent, kSetParent, kBlankPath, kCopy, kReload, kFork, kSwap}},
      {"epochs: changes between kept copies", 30, {kUpdate, kSetParent, kAdd, kRemove, kFork, kSwap}},
      // wide enough that a tree hashed from scratch is hashed in parts on the worker pool
      {"paths and updates, wide", 300, {kSetParent, kUpdate, kBlankPath, kFork, kReload}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::mt19937 random(test.members);
    auto pick = [&](std::uint32_t below) {
      return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(random);
    };
    auto members = [](const RatchetTree& tree) {
      std::vector<LeafIndex> leaves;
      for (LeafIndex leaf = 0; leaf < tree.leaf_count(); ++leaf)
        if (tree.leaf_node(leaf)) leaves.push_back(leaf);
      return leaves;
    };
    // A kept copy and its nodes as encoded when it was made: the encoding shares nothing with the trees.
    struct Fork {
      RatchetTree tree;
      Bytes nodes;
    };
    std::vector<Fork> forks;
    auto check_forks = [&](int step) {
      for (std::size_t i = 0; i < forks.size(); ++i) {
        auto& fork = forks[i];
        ASSERT_EQ(encode(fork.tree.to_nodes()).value(), fork.nodes) << "copy " << i << ", step " << step;
        auto fresh = RatchetTree::from_nodes(decode<RatchetTreeNodes>(fork.nodes).value()).value();
        ASSERT_EQ(*tree_hashes(fork.tree).value(), *tree_hashes(fresh).value())
            << "copy " << i << ", step " << step;
      }
    };
    RatchetTree tree(member(0));
    for (std::uint32_t i = 1; i < test.members; ++i) tree.add_leaf(member(static_cast<std::uint8_t>(i)));
    for (int step = 0; step < 300; ++step) {
      const auto leaves = members(tree);
      const LeafIndex some_member = leaves[pick(static_cast<std::uint32_t>(leaves.size()))];
      const auto id = static_cast<std::uint8_t>(step);
      switch (test.changes[pick(static_cast<std::uint32_t>(test.changes.size()))]) {
        case kAdd:
          tree.add_leaf(member(id));
          break;
        case kUpdate:
          tree.update_leaf(some_member, member(id));
          break;
        case kRemove:
          if (leaves.size() > 1) tree.remove_leaf(some_member);
          break;
        case kSetParent: {
          // A new parent node on the member's direct path, listing some members below it as unmerged.
          auto path = tree_math::direct_path(tree_math::node_of_leaf(some_member), tree.leaf_count());
          if (path.empty()) break;
          const NodeIndex node = path[pick(static_cast<std::uint32_t>(path.size()))];
          std::vector<LeafIndex> unmerged;
          for (auto leaf : leaves)
            if (tree_math::in_subtree(tree_math::node_of_leaf(leaf), node) && pick(3) == 0)
              unmerged.push_back(leaf);
          tree.set_node(node, Node{parent(id, unmerged)});
          break;
        }
        case kBlankPath:
          tree.blank_direct_path(some_member);
          break;
        case kCopy:
          tree = RatchetTree(tree);
          break;
        case kReload:
          tree = RatchetTree::from_nodes(tree.to_nodes()).value();
          break;
        case kFork:
          // Kept hashed or not, so that both kinds of copies see the tree change after.
          if (pick(2) == 0) {
            ASSERT_TRUE(tree_hashes(tree));
          }
          forks.push_back({tree, encode(tree.to_nodes()).value()});
          if (forks.size() > 4) forks.erase(forks.begin());
          break;
        case kSwap: {
          // Goes on from a kept copy: the tree left behind is kept in its place, as it is now.
          if (forks.empty()) break;
          auto& fork = forks[pick(static_cast<std::uint32_t>(forks.size()))];
          std::swap(tree, fork.tree);
          fork.nodes = encode(fork.tree.to_nodes()).value();
          break;
        }
      }
      if (pick(3) != 0) continue;
      auto fresh = RatchetTree::from_nodes(tree.to_nodes()).value();
      ASSERT_EQ(fresh.node_count(), tree.node_count());
      ASSERT_EQ(*tree_hashes(tree).value(), *tree_hashes(fresh).value()) << "after step " << step;
      check_forks(step);
    }
    check_forks(300);
    auto fresh = RatchetTree::from_nodes(tree.to_nodes()).value();
    EXPECT_EQ(tree_hash(tree).value(), tree_hash(fresh).value());
  }
}

}  // namespace
}  // namespace mls
