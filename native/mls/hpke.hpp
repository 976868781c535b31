#pragma once
// HPKE (RFC 9180) base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM: the only HPKE
// suite of MLS ciphersuite 0x0001.

#include <cstddef>
#include <cstdint>

#include "mls/result.hpp"
#include "mls/secure_bytes.hpp"

namespace mls::hpke {

struct KeyPair {
  SecureBytes private_key;
  Bytes public_key;
};

Result<KeyPair> generate_key_pair();
// DeriveKeyPair(ikm) of DHKEM(X25519, HKDF-SHA256).
Result<KeyPair> derive_key_pair(BytesView input_key_material);

// An encryption context after SetupBaseS / SetupBaseR: sealing and opening advance the sequence number.
class Context {
 public:
  Result<Bytes> seal(BytesView aad, BytesView plaintext);
  Result<SecureBytes> open(BytesView aad, BytesView ciphertext);
  Result<SecureBytes> export_secret(BytesView exporter_context, std::size_t length) const;

 private:
  friend Result<Context> key_schedule(BytesView shared_secret, BytesView info);
  Result<Bytes> next_nonce();

  SecureBytes key_;
  SecureBytes base_nonce_;
  SecureBytes exporter_secret_;
  uint64_t sequence_ = 0;
};

struct SenderContext {
  Bytes enc;
  Context context;
};

Result<SenderContext> setup_base_sender(BytesView recipient_public_key, BytesView info);
// The same with a chosen ephemeral key pair, for known-answer tests.
Result<SenderContext> setup_base_sender(BytesView recipient_public_key, BytesView info,
                                        const KeyPair& ephemeral);
Result<Context> setup_base_receiver(BytesView enc, BytesView recipient_private_key, BytesView info);

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};

Result<Sealed> seal_base(BytesView recipient_public_key, BytesView info, BytesView aad, BytesView plaintext);
Result<SecureBytes> open_base(BytesView enc, BytesView recipient_private_key, BytesView info, BytesView aad,
                              BytesView ciphertext);

}  // namespace mls::hpke
