/*
 * Derives each leaf's handshake and application keys lazily from one encryption secret.
 * take_leaf_secret walks from the root to a leaf, splitting each stored node secret into its two
 * children and erasing the parent. ratchets_of turns a leaf secret into its two ratchets on first
 * use. advance yields one generation's key and nonce and replaces the ratchet secret. next_key
 * serves senders; key_for serves receivers, who may skip ahead and keep skipped keys within the
 * tolerance. restore puts back a key whose message failed.
 */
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

// Handshake ratchets sit in slot 0 and application ones in slot 1, the order in which ratchets_of
// derives them.
std::size_t index_of(RatchetType type) { return type == RatchetType::kHandshake ? 0 : 1; }

}  // namespace

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t leaf_count, SecretTreeLimits limits)
    : leaf_count_(leaf_count), limits_(limits) {
  // With zero leaves nothing is stored, and ratchets_of rejects every leaf because none is below
  // the count.
  if (leaf_count_ > 0) node_secrets_.emplace(root(leaf_count_), to_secure(encryption_secret));
}

Result<SecureBytes> SecretTree::take_leaf_secret(std::uint32_t leaf) {
  const tree_math::NodeIndex target = tree_math::node_of_leaf(leaf);
  std::uint32_t node = root(leaf_count_);
  // On the way down, a node whose secret is still stored is split. Nodes split earlier are passed
  // through, since their children already hold the secrets.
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
    // Going left when target < node relies on left descendants having lower node indices than
    // their ancestor.
    node = target < node ? left(node) : right(node);
  }
  auto found = node_secrets_.find(target);
  // The leaf entry is erased when handed out, so a second request for the same leaf ends here.
  if (found == node_secrets_.end()) return Error{"secret tree: leaf secret already consumed"};
  SecureBytes secret = std::move(found->second);
  node_secrets_.erase(found);
  return secret;
}

Result<std::array<SecretTree::Ratchet, 2>*> SecretTree::ratchets_of(std::uint32_t leaf) {
  if (leaf >= leaf_count_) return Error{"secret tree: leaf " + std::to_string(leaf) + " outside the tree"};
  if (auto found = ratchets_.find(leaf); found != ratchets_.end()) return &found->second;
  // This local copy is the only remaining leaf secret; it is wiped on release once both ratchet
  // secrets are derived.
  MLS_ASSIGN(const SecureBytes leaf_secret, take_leaf_secret(leaf));
  std::array<Ratchet, 2> fresh;
  MLS_ASSIGN(fresh[0].secret, expand_with_label(leaf_secret, "handshake", {}, kSecretLength));
  MLS_ASSIGN(fresh[1].secret, expand_with_label(leaf_secret, "application", {}, kSecretLength));
  return &ratchets_.emplace(leaf, std::move(fresh)).first->second;
}

Result<RatchetKey> SecretTree::advance(Ratchet& ratchet) {
  // Refusing the last generation keeps the increment below from wrapping to 0.
  if (ratchet.generation == std::numeric_limits<std::uint32_t>::max()) {
    return Error{"secret tree: ratchet generation exhausted"};
  }
  RatchetKey out;
  out.generation = ratchet.generation;
  MLS_ASSIGN(out.key, derive_tree_secret(ratchet.secret, "key", ratchet.generation, kAeadKeyLength));
  MLS_ASSIGN(out.nonce, derive_tree_secret(ratchet.secret, "nonce", ratchet.generation, kAeadNonceLength));
  // The ratchet secret is replaced in place, so an earlier generation's secret cannot be rebuilt
  // from the ratchet.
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
  // Passed generations can only be served from retained. The entry is removed when returned, so
  // each is served at most once.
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
  // The distance counts from the current generation. With a limit of 5 and the ratchet at 6,
  // generation 11 is allowed and 12 is refused.
  if (generation - ratchet.generation > limits_.maximum_forward_distance) {
    return Error{"secret tree: generation " + std::to_string(generation) + " too far ahead"};
  }
  while (ratchet.generation < generation) {
    MLS_ASSIGN(RatchetKey skipped, advance(ratchet));
    // Skipped keys are kept only if they fall within the tolerance of the requested generation.
    // With tolerance 3 and target 11, generations 8, 9 and 10 are kept.
    if (skipped.generation + limits_.out_of_order_tolerance >= generation) {
      ratchet.retained.emplace(skipped.generation, std::move(skipped));
    }
  }
  MLS_ASSIGN(RatchetKey key, advance(ratchet));
  // Keep only the newest skipped keys within the tolerance.
  while (!ratchet.retained.empty() &&
         ratchet.retained.begin()->first + limits_.out_of_order_tolerance < key.generation) {
    // This also prunes keys retained by earlier calls that the new generation has left behind,
    // such as 3 and 4 once 11 is served with tolerance 3.
    ratchet.retained.erase(ratchet.retained.begin());
  }
  return key;
}

void SecretTree::restore(std::uint32_t leaf, RatchetType type, RatchetKey key) {
  auto found = ratchets_.find(leaf);
  // A leaf with no ratchets never handed out a key, so there is nothing to put back.
  if (found == ratchets_.end()) return;
  Ratchet& ratchet = found->second[index_of(type)];
  // A key at or beyond the current generation was never served by key_for. One more than the
  // tolerance behind the newest served generation (generation - 1) would already have been pruned.
  // Both are dropped. key.generation < ratchet.generation implies generation is at least 1, so the
  // subtraction cannot wrap.
  if (key.generation >= ratchet.generation ||
      key.generation + limits_.out_of_order_tolerance < ratchet.generation - 1) {
    return;
  }
  ratchet.retained.emplace(key.generation, std::move(key));
}

}  // namespace mls
