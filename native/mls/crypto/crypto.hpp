#pragma once
// Cryptographic primitives of ciphersuite 0x0001 (and AES-256-GCM for the local state file), on OpenSSL 3.
// Failures are returned as values; hashing and MAC computation fail only when memory runs out, in which
// case the process stops rather than continue with a wrong value.

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "mls/codec/bytes.hpp"
#include "mls/codec/error.hpp"

namespace mls::crypto {

constexpr std::size_t kHashLength = 32;
constexpr std::size_t kAeadNonceLength = 12;
constexpr std::size_t kAeadTagLength = 16;
constexpr std::size_t kX25519KeyLength = 32;
constexpr std::size_t kEd25519SeedLength = 32;
constexpr std::size_t kEd25519PublicKeyLength = 32;
constexpr std::size_t kEd25519SignatureLength = 64;

enum class Aead { kAes128Gcm, kAes256Gcm };
std::size_t aead_key_length(Aead aead);

Bytes sha256(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);

// RFC 5869 with SHA-256. An empty salt means HashLen zero bytes.
SecureBytes hkdf_extract(ByteView salt, ByteView input_key_material);
// The same over input key material given in parts, as if concatenated: a large part is not copied.
SecureBytes hkdf_extract(ByteView salt, std::span<const ByteView> input_key_material);
Result<SecureBytes> hkdf_expand(ByteView pseudorandom_key, ByteView info, std::size_t length);

// The ciphertext carries the 16-byte tag at its end.
Result<Bytes> aead_seal(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// The same over `buffer` in place: its body is the plaintext and its last 16 bytes receive the tag.
Status aead_seal_in_place(Aead aead, ByteView key, ByteView nonce, ByteView aad, std::span<uint8_t> buffer);
Result<SecureBytes> aead_open(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

Result<SecureBytes> random_bytes(std::size_t length);

// Fills a buffer with bytes of the caller's choice.
using RandomSource = std::function<void(std::span<uint8_t>)>;
// While alive, random_bytes on this thread answers from `source` instead of the system generator, so that
// tests can compare two runs byte for byte. Every key and secret the library makes comes from random_bytes.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource source_;
  const RandomSource* previous_;
};

struct X25519KeyPair {
  SecureBytes private_key;
  Bytes public_key;
};
Result<X25519KeyPair> x25519_generate();
Result<Bytes> x25519_public_key(ByteView private_key);
// Refuses an all-zero result (a small-order peer key), as RFC 9180 requires.
Result<SecureBytes> x25519_shared_secret(ByteView private_key, ByteView peer_public_key);
// The shared secret together with the public key of `private_key`, importing the private key once.
struct X25519Agreement {
  Bytes public_key;
  SecureBytes shared_secret;
};
Result<X25519Agreement> x25519_agree(ByteView private_key, ByteView peer_public_key);

// An Ed25519 private key loaded once, so that repeated signing does not recompute the public key.
class Ed25519Signer {
 public:
  static Result<Ed25519Signer> from_seed(ByteView seed);
  static Result<Ed25519Signer> generate();

  Result<Bytes> sign(ByteView message) const;
  const Bytes& public_key() const { return public_key_; }
  SecureBytes seed() const;

 private:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
  };
  Ed25519Signer(std::unique_ptr<EVP_PKEY, KeyDeleter> key, Bytes public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}

  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
  Bytes public_key_;
};

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace mls::crypto
