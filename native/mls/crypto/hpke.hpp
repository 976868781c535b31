#pragma once
// HPKE (RFC 9180) base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM: the only HPKE
// suite of MLS ciphersuite 0x0001.

#include <cstddef>
#include <cstdint>

#include "mls/codec/bytes.hpp"
#include "mls/codec/error.hpp"
#include "mls/crypto/crypto.hpp"

namespace mls::hpke {

using KeyPair = crypto::X25519KeyPair;
// An info given in parts, hashed in turn: one that holds a large value (a Welcome's encrypted GroupInfo) is
// not copied to be hashed.
using InfoParts = std::span<const ByteView>;

Result<KeyPair> generate_key_pair();
// DeriveKeyPair(ikm) of DHKEM(X25519, HKDF-SHA256).
Result<KeyPair> derive_key_pair(ByteView input_key_material);

// An encryption context after SetupBaseS / SetupBaseR: sealing and opening advance the sequence number.
class Context {
 public:
  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  Result<SecureBytes> open(ByteView aad, ByteView ciphertext);
  Result<SecureBytes> export_secret(ByteView exporter_context, std::size_t length) const;

 private:
  friend Result<Context> key_schedule(ByteView shared_secret, InfoParts info);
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

Result<SenderContext> setup_base_sender(ByteView recipient_public_key, ByteView info);
// The same with a chosen ephemeral key pair, for known-answer tests.
Result<SenderContext> setup_base_sender(ByteView recipient_public_key, ByteView info,
                                        const KeyPair& ephemeral);
// The ephemeral key given by its private key (32 random bytes): callers that fan sealing out over threads
// draw the randomness first, in order.
Result<SenderContext> setup_base_sender(ByteView recipient_public_key, ByteView info,
                                        ByteView ephemeral_private_key);
Result<Context> setup_base_receiver(ByteView enc, ByteView recipient_private_key, ByteView info);

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};

// Single-shot sealing under one info to any number of recipients (a commit seals its path secrets to
// every member of the copath): the part of the key schedule that depends only on the info is computed
// once, and the exporter secret, which a single-shot seal never uses, not at all.
class BaseSealer {
 public:
  explicit BaseSealer(ByteView info);
  explicit BaseSealer(InfoParts info);
  Result<Sealed> seal(ByteView recipient_public_key, ByteView aad, ByteView plaintext,
                      ByteView ephemeral_private_key) const;

 private:
  Bytes key_schedule_context_;
};

Result<Sealed> seal_base(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext);
Result<Sealed> seal_base(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext,
                         ByteView ephemeral_private_key);
Result<SecureBytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView info, ByteView aad,
                              ByteView ciphertext);
Result<SecureBytes> open_base(ByteView enc, ByteView recipient_private_key, InfoParts info, ByteView aad,
                              ByteView ciphertext);

}  // namespace mls::hpke
