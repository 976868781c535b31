#pragma once
// The secret tree of RFC 9420 section 9: per-member handshake and application hash ratchets derived from
// the epoch's encryption_secret. Node secrets are erased as soon as their children are derived, and a key
// is erased once handed out, so a compromise later in the epoch cannot decrypt what came before.

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "mls/codec/bytes.hpp"
#include "mls/codec/error.hpp"

namespace mls {

struct SecretTreeLimits {
  // How many generations behind the newest one a receiver keeps keys for (late or reordered messages).
  std::uint32_t out_of_order_tolerance = 32;
  // How many generations a receiver ratchets ahead in one step at most.
  std::uint32_t maximum_forward_distance = 1000;
};

enum class RatchetType { kHandshake, kApplication };

struct RatchetKey {
  std::uint32_t generation = 0;
  SecureBytes key;
  SecureBytes nonce;
};

class SecretTree {
 public:
  // leaf_count is that of the ratchet tree (a power of two).
  SecretTree(ByteView encryption_secret, std::uint32_t leaf_count, SecretTreeLimits limits = {});

  std::uint32_t leaf_count() const { return leaf_count_; }

  // The sender's side: the key of the current generation of `leaf`'s ratchet, after which the ratchet
  // moves on.
  Result<RatchetKey> next_key(std::uint32_t leaf, RatchetType type);
  // The receiver's side: the key of a given generation, at most once.
  Result<RatchetKey> key_for(std::uint32_t leaf, RatchetType type, std::uint32_t generation);
  // Takes back a key from key_for whose message then failed to decrypt, so that a forged message cannot
  // destroy the key of the genuine one. Keys outside the out-of-order window are dropped.
  void restore(std::uint32_t leaf, RatchetType type, RatchetKey key);

 private:
  struct Ratchet {
    SecureBytes secret;  // of generation `generation`
    std::uint32_t generation = 0;
    std::map<std::uint32_t, RatchetKey> retained;  // keys of skipped generations
  };

  Result<std::array<Ratchet, 2>*> ratchets_of(std::uint32_t leaf);
  Result<SecureBytes> take_leaf_secret(std::uint32_t leaf);
  Result<RatchetKey> advance(Ratchet& ratchet);

  std::uint32_t leaf_count_;
  SecretTreeLimits limits_;
  std::map<std::uint32_t, SecureBytes> node_secrets_;         // by node index; only nodes not yet split
  std::map<std::uint32_t, std::array<Ratchet, 2>> ratchets_;  // by leaf index
};

}  // namespace mls
