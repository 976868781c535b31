// Decoded memory against input size for hostile ratchet trees: nodes that take one or a few bytes on the
// wire must not take hundreds in memory. Counted by replacing the global allocation functions, so this file
// is its own test program.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "mls/codec/mls_message.hpp"
#include "mls/tree/ratchet_tree.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted_allocation(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  const auto now = live_bytes += malloc_usable_size(pointer);
  auto peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return pointer;
}

void counted_release(void* pointer) {
  if (pointer == nullptr) return;
  live_bytes -= malloc_usable_size(pointer);
  std::free(pointer);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* pointer) noexcept { counted_release(pointer); }
void operator delete[](void* pointer) noexcept { counted_release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_release(pointer); }

namespace mls {
namespace {

constexpr std::size_t kInputSize = 4 << 20;
constexpr double kMostBytesPerInputByte = 32;

Bytes varint(std::size_t value) {
  Writer writer;
  writer.write_varint(value);
  return writer.take();
}

// A GroupInfo message whose ratchet tree is `node` repeated to about 4 MB, then one leaf.
Bytes group_info_with_tree(const Bytes& node) {
  LeafNode leaf;
  leaf.encryption_key = {1};
  leaf.signature_key = {2};
  leaf.credential = BasicCredential{{3}};
  const Bytes last = encode(Boxed<Node>(Node{leaf})).value();

  Bytes tree;
  // Nodes alternate leaf and parent positions: a parent node fills odd positions, blanks every one.
  const bool parents = !node.empty() && node[0] == 1;
  const std::size_t count = (kInputSize / (parents ? node.size() + 1 : node.size())) & ~std::size_t{1};
  for (std::size_t i = 0; i < count; ++i) {
    if (parents && i % 2 == 0) {
      tree.push_back(0);
    } else {
      tree.insert(tree.end(), node.begin(), node.end());
    }
  }
  tree.insert(tree.end(), last.begin(), last.end());
  Bytes payload = varint(tree.size());
  payload.insert(payload.end(), tree.begin(), tree.end());

  GroupInfo info;
  info.extensions.push_back(Extension{ExtensionType::ratchet_tree, std::move(payload)});
  return encode(MLSMessage{ProtocolVersion::mls10, info}).value();
}

TEST(TreeMemory, HostileTreesDecodeWithinASmallMultipleOfTheirSize) {
  struct Case {
    const char* name;
    Bytes node;
    bool refused;  // decoded, the tree would outgrow its bytes
  };
  const std::vector<Case> cases = {
      {"blank nodes", {0}, false},
      // presence, node type parent, then empty key, parent hash and unmerged leaves
      {"smallest parent nodes", {1, 2, 0, 0, 0}, true},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const Bytes input = group_info_with_tree(test_case.node);
    const std::size_t before = live_bytes;
    peak_bytes = before;
    {
      auto message = decode<MLSMessage>(input);
      ASSERT_TRUE(message) << message.error().message;
      const auto* info = message.value().message.get_if<GroupInfo>();
      ASSERT_NE(info, nullptr);
      auto nodes = extension_payload<RatchetTreeNodes>(info->extensions, ExtensionType::ratchet_tree);
      if (test_case.refused) {
        ASSERT_FALSE(nodes);
        EXPECT_EQ(nodes.error().message, "extension 2: decoded size out of proportion to the input");
      } else {
        ASSERT_TRUE(nodes && nodes.value()) << nodes.error().message;
        auto tree = RatchetTree::from_nodes(std::move(*nodes.value()));
        ASSERT_TRUE(tree) << tree.error().message;
        EXPECT_GT(tree.value().node_count(), input.size() / 2);
      }
    }
    const std::size_t after = live_bytes;
    const double ratio = static_cast<double>(peak_bytes - before) / static_cast<double>(input.size());
    EXPECT_EQ(after, before);
    EXPECT_LE(ratio, kMostBytesPerInputByte);
    RecordProperty(std::string(test_case.name) + " ratio", std::to_string(ratio));
  }
}

}  // namespace
}  // namespace mls
