#pragma once
// The psk_secret of RFC 9420 section 8.4, chained over the PSKs a commit names, in order.

#include <span>

#include "mls/codec/bytes.hpp"
#include "mls/codec/proposals.hpp"

namespace mls {

struct PskWithSecret {
  PreSharedKeyID id;
  SecureBytes psk;
};

// With no PSKs the result is the zero secret.
Result<SecureBytes> derive_psk_secret(std::span<const PskWithSecret> psks);

}  // namespace mls
