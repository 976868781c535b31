/*
 * Checks the array tree arithmetic against hand-worked cases in an eight-leaf tree, whose nodes
 * are 0 to 14 with root 7. It covers the direct paths and copaths of leaves, of a middle node and
 * of the root, then subtree membership and common ancestors, each pair taken in both orders.
 */
#include "mls/tree/tree_math.hpp"

#include <gtest/gtest.h>

namespace mls::tree_math {
namespace {

using Path = std::vector<NodeIndex>;

TEST(TreeMath, PathsOfAnEightLeafTree) {
  struct Case {
    NodeIndex node;
    Path direct;
    Path copath;
  };
  for (const auto& [node, direct, co] :
       {Case{0, {1, 3, 7}, {2, 5, 11}}, Case{6, {5, 3, 7}, {4, 1, 11}}, Case{12, {13, 11, 7}, {14, 9, 3}},
        Case{11, {7}, {3}}, Case{7, {}, {}}}) {
    EXPECT_EQ(direct_path(node, 8), direct) << node;
    EXPECT_EQ(copath(node, 8), co) << node;
  }
  // With one leaf the root is leaf 0 itself, so the path from it is empty.
  EXPECT_EQ(direct_path(0, 1), Path{});
}

TEST(TreeMath, SubtreesAndCommonAncestors) {
  EXPECT_TRUE(in_subtree(4, 3));
  EXPECT_TRUE(in_subtree(3, 3));
  EXPECT_TRUE(in_subtree(0, 7));
  EXPECT_FALSE(in_subtree(8, 3));
  EXPECT_FALSE(in_subtree(7, 3));
  EXPECT_FALSE(in_subtree(3, 1));
  struct Case {
    NodeIndex a, b, ancestor;
  };
  for (auto [a, b, ancestor] : {Case{0, 2, 1}, Case{0, 4, 3}, Case{2, 12, 7}, Case{8, 10, 9}, Case{5, 6, 5},
                                Case{3, 14, 7}, Case{4, 4, 4}}) {
    EXPECT_EQ(common_ancestor(a, b), ancestor) << a << "," << b;
    EXPECT_EQ(common_ancestor(b, a), ancestor) << b << "," << a;
  }
}

}  // namespace
}  // namespace mls::tree_math
