#include "mls/key_schedule/secret_tree.hpp"

#include <limits>
#include <string>

#include "mls/crypto/labelled.hpp"
#include "mls/tree/tree_math.hpp"

namespace mls {
namespace {

using tree_math::left;
using tree_math::right;
using tree_math::root;

std::size_t index_of(RatchetType type) { return type == RatchetType::kHandshake ? 0 : 1; }

Error bad_state(const std::string& what) { return Error{"secret tree state: " + what}; }

}  // namespace

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t leaf_count, SecretTreeLimits limits)
    : leaf_count_(leaf_count), limits_(limits) {
  if (leaf_count_ > 0) node_secrets_.emplace(root(leaf_count_), to_secure(encryption_secret));
}

SecretTreeState SecretTree::state() const {
  SecretTreeState out;
  out.leaf_count = leaf_count_;
  out.out_of_order_tolerance = limits_.out_of_order_tolerance;
  out.maximum_forward_distance = limits_.maximum_forward_distance;
  for (const auto& [node, secret] : node_secrets_) out.node_secrets.push_back({node, secret});
  const auto save = [](const Ratchet& ratchet) {
    SecretTreeState::Ratchet saved{ratchet.secret, ratchet.generation, {}};
    for (const auto& [generation, key] : ratchet.retained) saved.retained.push_back(key);
    return saved;
  };
  for (const auto& [leaf, pair] : ratchets_) out.ratchets.push_back({leaf, save(pair[0]), save(pair[1])});
  return out;
}

Result<SecretTree> SecretTree::from_state(const SecretTreeState& state) {
  // leaf_count 0 is the empty tree of an epoch known only from outside (an external joiner's view).
  if ((state.leaf_count & (state.leaf_count - 1)) != 0 || state.leaf_count > (1u << 31)) {
    return bad_state("leaf count " + std::to_string(state.leaf_count) + " is not a power of two");
  }
  SecretTree tree(state.leaf_count, {state.out_of_order_tolerance, state.maximum_forward_distance});
  const std::uint64_t node_count = state.leaf_count == 0 ? 0 : 2 * std::uint64_t{state.leaf_count} - 1;
  for (const auto& [node, secret] : state.node_secrets) {
    if (node >= node_count) return bad_state("node " + std::to_string(node) + " outside the tree");
    if (secret.size() != kSecretLength) return bad_state("node secret of the wrong length");
    if (!tree.node_secrets_.emplace(node, secret).second) return bad_state("node listed twice");
  }
  const auto load = [](const SecretTreeState::Ratchet& saved) -> Result<Ratchet> {
    if (saved.secret.size() != kSecretLength) return bad_state("ratchet secret of the wrong length");
    Ratchet ratchet{saved.secret, saved.generation, {}};
    for (const RatchetKey& key : saved.retained) {
      if (key.generation >= saved.generation) return bad_state("retained key not behind its ratchet");
      if (key.key.size() != kAeadKeyLength || key.nonce.size() != kAeadNonceLength) {
        return bad_state("retained key of the wrong length");
      }
      if (!ratchet.retained.emplace(key.generation, key).second)
        return bad_state("retained key listed twice");
    }
    return ratchet;
  };
  for (const auto& saved : state.ratchets) {
    if (saved.leaf >= state.leaf_count)
      return bad_state("leaf " + std::to_string(saved.leaf) + " outside the tree");
    std::array<Ratchet, 2> pair;
    MLS_ASSIGN(pair[0], load(saved.handshake));
    MLS_ASSIGN(pair[1], load(saved.application));
    if (!tree.ratchets_.emplace(saved.leaf, std::move(pair)).second) return bad_state("leaf listed twice");
  }
  return tree;
}

Result<SecureBytes> SecretTree::take_leaf_secret(std::uint32_t leaf) {
  const tree_math::NodeIndex target = tree_math::node_of_leaf(leaf);
  std::uint32_t node = root(leaf_count_);
  while (node != target) {
    if (auto found = node_secrets_.find(node); found != node_secrets_.end()) {
      MLS_ASSIGN(SecureBytes left_secret,
                 expand_with_label(found->second, "tree", view("left"), kSecretLength));
      MLS_ASSIGN(SecureBytes right_secret,
                 expand_with_label(found->second, "tree", view("right"), kSecretLength));
      node_secrets_[left(node)] = std::move(left_secret);
      node_secrets_[right(node)] = std::move(right_secret);
      node_secrets_.erase(node);
    }
    node = target < node ? left(node) : right(node);
  }
  auto found = node_secrets_.find(target);
  if (found == node_secrets_.end()) return Error{"secret tree: leaf secret already consumed"};
  SecureBytes secret = std::move(found->second);
  node_secrets_.erase(found);
  return secret;
}

Result<std::array<SecretTree::Ratchet, 2>*> SecretTree::ratchets_of(std::uint32_t leaf) {
  if (leaf >= leaf_count_) return Error{"secret tree: leaf " + std::to_string(leaf) + " outside the tree"};
  if (auto found = ratchets_.find(leaf); found != ratchets_.end()) return &found->second;
  MLS_ASSIGN(const SecureBytes leaf_secret, take_leaf_secret(leaf));
  std::array<Ratchet, 2> fresh;
  MLS_ASSIGN(fresh[0].secret, expand_with_label(leaf_secret, "handshake", {}, kSecretLength));
  MLS_ASSIGN(fresh[1].secret, expand_with_label(leaf_secret, "application", {}, kSecretLength));
  return &ratchets_.emplace(leaf, std::move(fresh)).first->second;
}

Result<RatchetKey> SecretTree::advance(Ratchet& ratchet) {
  if (ratchet.generation == std::numeric_limits<std::uint32_t>::max()) {
    return Error{"secret tree: ratchet generation exhausted"};
  }
  RatchetKey out;
  out.generation = ratchet.generation;
  MLS_ASSIGN(out.key, derive_tree_secret(ratchet.secret, "key", ratchet.generation, kAeadKeyLength));
  MLS_ASSIGN(out.nonce, derive_tree_secret(ratchet.secret, "nonce", ratchet.generation, kAeadNonceLength));
  MLS_ASSIGN(ratchet.secret, derive_tree_secret(ratchet.secret, "secret", ratchet.generation, kSecretLength));
  ++ratchet.generation;
  return out;
}

Result<RatchetKey> SecretTree::next_key(std::uint32_t leaf, RatchetType type) {
  MLS_ASSIGN(auto* ratchets, ratchets_of(leaf));
  return advance((*ratchets)[index_of(type)]);
}

Result<RatchetKey> SecretTree::key_for(std::uint32_t leaf, RatchetType type, std::uint32_t generation) {
  MLS_ASSIGN(auto* ratchets, ratchets_of(leaf));
  Ratchet& ratchet = (*ratchets)[index_of(type)];
  if (generation < ratchet.generation) {
    auto found = ratchet.retained.find(generation);
    if (found == ratchet.retained.end()) {
      return Error{"secret tree: key of generation " + std::to_string(generation) +
                   " already used or expired"};
    }
    RatchetKey key = std::move(found->second);
    ratchet.retained.erase(found);
    return key;
  }
  if (generation - ratchet.generation > limits_.maximum_forward_distance) {
    return Error{"secret tree: generation " + std::to_string(generation) + " too far ahead"};
  }
  while (ratchet.generation < generation) {
    MLS_ASSIGN(RatchetKey skipped, advance(ratchet));
    if (skipped.generation + limits_.out_of_order_tolerance >= generation) {
      ratchet.retained.emplace(skipped.generation, std::move(skipped));
    }
  }
  MLS_ASSIGN(RatchetKey key, advance(ratchet));
  // Keep only the newest skipped keys within the tolerance.
  while (!ratchet.retained.empty() &&
         ratchet.retained.begin()->first + limits_.out_of_order_tolerance < key.generation) {
    ratchet.retained.erase(ratchet.retained.begin());
  }
  return key;
}

void SecretTree::restore(std::uint32_t leaf, RatchetType type, RatchetKey key) {
  auto found = ratchets_.find(leaf);
  if (found == ratchets_.end()) return;
  Ratchet& ratchet = found->second[index_of(type)];
  if (key.generation >= ratchet.generation ||
      key.generation + limits_.out_of_order_tolerance < ratchet.generation - 1) {
    return;
  }
  ratchet.retained.emplace(key.generation, std::move(key));
}

}  // namespace mls
