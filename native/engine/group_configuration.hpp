#pragma once

#include <cstdint>

#include "mls/codec/types.hpp"

namespace zelquin::engine {

// The settings of every group this engine creates or joins; the same values everywhere.
struct SenderRatchetConfiguration {
  std::uint32_t out_of_order_tolerance = 0;
  std::uint32_t maximum_forward_distance = 0;
};

// Leaf lifetime around the moment a leaf (a key package's or a group creator's) is made.
struct LifetimeWindow {
  std::uint64_t seconds_before = 0;
  std::uint64_t seconds_after = 0;
};

struct GroupConfiguration {
  mls::CipherSuite cipher_suite{};
  std::uint16_t signature_scheme = 0;
  std::uint32_t padding_size = 0;
  std::uint32_t max_past_epochs = 0;
  std::uint32_t resumption_psks_kept = 0;
  SenderRatchetConfiguration sender_ratchet;
  // Handshake messages go out and are expected as PrivateMessage; the external commit of a join is the
  // one PublicMessage, as RFC 9420 requires.
  bool always_ciphertext_outgoing = false;
  bool always_ciphertext_incoming = false;
  // Every GroupInfo and Welcome carries the ratchet tree, so joiners need no separate tree.
  bool ratchet_tree_extension = false;
  // Only when creating a group: the creator's leaf lifetime (capabilities and extensions stay defaults).
  LifetimeWindow creator_lifetime;
};

inline constexpr std::uint16_t kEd25519Scheme = 0x0807;

// One hour back for clocks that run behind, 84 days ahead.
inline constexpr LifetimeWindow kLeafLifetime{3'600, 7'257'600};

inline constexpr GroupConfiguration kGroupConfiguration{
    .cipher_suite = mls::CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519,
    .signature_scheme = kEd25519Scheme,
    .padding_size = 0,
    .max_past_epochs = 12,
    // One per epoch kept: a commit or Welcome naming a kept epoch's resumption PSK can be followed.
    .resumption_psks_kept = 12,
    .sender_ratchet = {.out_of_order_tolerance = 32, .maximum_forward_distance = 1000},
    .always_ciphertext_outgoing = true,
    .always_ciphertext_incoming = true,
    .ratchet_tree_extension = true,
    .creator_lifetime = kLeafLifetime,
};

// The library keeps a resumption PSK with each past epoch it keeps, so the two counts are one setting.
static_assert(kGroupConfiguration.resumption_psks_kept == kGroupConfiguration.max_past_epochs);

}  // namespace zelquin::engine
