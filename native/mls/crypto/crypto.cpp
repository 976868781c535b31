#include "mls/crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace mls::crypto {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "mls crypto: %s failed\n", what);
  std::abort();
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
struct PkeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPointer = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Algorithm objects are fetched once; fetching on every call costs more than the operation itself.
const EVP_MD* sha256_digest() {
  static EVP_MD* digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (digest == nullptr) fatal("fetching SHA-256");
  return digest;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fatal("fetching HMAC");
  return mac;
}

const EVP_CIPHER* cipher(Aead aead) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER* chosen = aead == Aead::kAes128Gcm ? aes128 : aes256;
  if (chosen == nullptr) fatal("fetching AES-GCM");
  return chosen;
}

// OpenSSL takes int lengths; every input above that size is refused before it reaches OpenSSL.
bool fits_int(std::size_t length) {
  return length <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

// An HMAC-SHA256 context with its digest already chosen: copying it is much cheaper than fetching the
// digest by name on every MAC.
const EVP_MAC_CTX* hmac_template() {
  static EVP_MAC_CTX* context = [] {
    EVP_MAC_CTX* created = EVP_MAC_CTX_new(hmac_algorithm());
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (created == nullptr || EVP_MAC_CTX_set_params(created, params) != 1) fatal("setting up HMAC");
    return created;
  }();
  return context;
}

// Each thread keeps one context of each kind and re-initialises it per call: allocating and setting one up
// costs about as much as hashing a short input.
EVP_MAC_CTX* thread_hmac_context() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(EVP_MAC_CTX_dup(hmac_template()));
  if (!context) fatal("setting up HMAC");
  return context.get();
}

// Signing and verifying keep a context of their own: one that has signed cannot go back to plain hashing.
enum class DigestUse { kHashing, kSignatures };

template <DigestUse use>
EVP_MD_CTX* thread_digest_context() {
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context) fatal("setting up a digest");
  return context.get();
}

EVP_CIPHER_CTX* thread_cipher_context() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
  if (!context) fatal("setting up AES-GCM");
  return context.get();
}

// The HMAC of the concatenation of `parts`, fed to it one by one.
template <class Output>
void hmac_into(ByteView key, std::span<const ByteView> parts, Output& out) {
  EVP_MAC_CTX* context = thread_hmac_context();
  // HMAC pads short keys with zeros, so an empty key is the same as HashLen zero bytes; OpenSSL
  // wants a non-null pointer for it.
  static const uint8_t kEmptyKey[1] = {0};
  const uint8_t* key_data = key.empty() ? kEmptyKey : key.data();
  out.resize(kHashLength);
  std::size_t written = 0;
  bool ok = EVP_MAC_init(context, key_data, key.size(), nullptr) == 1;
  for (ByteView part : parts) ok = ok && EVP_MAC_update(context, part.data(), part.size()) == 1;
  if (!ok || EVP_MAC_final(context, out.data(), &written, out.size()) != 1 || written != kHashLength) {
    fatal("HMAC-SHA256");
  }
}

template <class Output>
void hmac_into(ByteView key, ByteView data, Output& out) {
  hmac_into(key, std::span<const ByteView>(&data, 1), out);
}

// A raw key of `type` (X25519 or Ed25519) imported through a context made once per thread and type. The raw
// key calls of OpenSSL look the algorithm up on every call, under locks that every thread takes: with the
// HPKE encryptions of a commit and the signature checks of a join spread over the worker pool, those
// lookups are where the threads queue. An imported private key has its public key computed.
PkeyPointer import_raw_key(int type, bool private_key, ByteView bytes) {
  thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> importers[2];
  auto& importer = importers[type == EVP_PKEY_X25519 ? 0 : 1];
  if (!importer) {
    importer.reset(
        EVP_PKEY_CTX_new_from_name(nullptr, type == EVP_PKEY_X25519 ? "X25519" : "ED25519", nullptr));
    if (!importer || EVP_PKEY_fromdata_init(importer.get()) != 1) {
      importer.reset();
      return nullptr;
    }
  }
  OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_octet_string(private_key ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(importer.get(), &key, private_key ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        parameters) != 1)
    return nullptr;
  return PkeyPointer(key);
}

Result<PkeyPointer> raw_private_key(int type, ByteView private_key, std::size_t expected, const char* what) {
  if (private_key.size() != expected) return Error{std::string(what) + " private key must be 32 bytes"};
  PkeyPointer key = import_raw_key(type, true, private_key);
  if (!key) return Error{std::string("invalid ") + what + " private key"};
  return key;
}

Result<PkeyPointer> raw_public_key(int type, ByteView public_key, std::size_t expected, const char* what) {
  if (public_key.size() != expected) return Error{std::string(what) + " public key must be 32 bytes"};
  PkeyPointer key = import_raw_key(type, false, public_key);
  if (!key) return Error{std::string("invalid ") + what + " public key"};
  return key;
}

Result<Bytes> public_key_of(EVP_PKEY* key) {
  Bytes public_key(32);
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1 || length != public_key.size()) {
    return Error{"cannot read public key"};
  }
  return public_key;
}

Result<PkeyPointer> generate_ed25519_key() {
  thread_local std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
    return Error{"cannot generate ED25519 key"};
  }
  return PkeyPointer(key);
}

thread_local const RandomSource* fixed_random = nullptr;

}  // namespace

std::size_t aead_key_length(Aead aead) { return aead == Aead::kAes128Gcm ? 16 : 32; }

Bytes sha256(ByteView data) {
  Bytes out(kHashLength);
  unsigned int written = 0;
  EVP_MD_CTX* context = thread_digest_context<DigestUse::kHashing>();
  if (EVP_DigestInit_ex2(context, sha256_digest(), nullptr) != 1 ||
      EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context, out.data(), &written) != 1 || written != kHashLength) {
    fatal("SHA-256");
  }
  return out;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out;
  hmac_into(key, data, out);
  return out;
}

SecureBytes hkdf_extract(ByteView salt, ByteView input_key_material) {
  SecureBytes out;
  hmac_into(salt, input_key_material, out);
  return out;
}

SecureBytes hkdf_extract(ByteView salt, std::span<const ByteView> input_key_material) {
  SecureBytes out;
  hmac_into(salt, input_key_material, out);
  return out;
}

Result<SecureBytes> hkdf_expand(ByteView pseudorandom_key, ByteView info, std::size_t length) {
  if (length > 255 * kHashLength) return Error{"HKDF-Expand output too long"};
  if (pseudorandom_key.size() < kHashLength) return Error{"HKDF-Expand key too short"};
  SecureBytes out;
  out.reserve(length + kHashLength);
  SecureBytes block;
  SecureBytes input;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    input.assign(block.begin(), block.end());
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    hmac_into(pseudorandom_key, input, block);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

namespace {

// GCM's own bound on one message: 2^32 - 2 blocks of 16 bytes.
constexpr std::size_t kAeadMaxBody = (std::size_t{1} << 36) - 32;
// OpenSSL takes int lengths: a body goes through the cipher in pieces of this size.
constexpr std::size_t kAeadPiece = std::size_t{1} << 30;

// Runs the cipher over `in` into `out` (same length, GCM is a stream mode).
bool aead_update(EVP_CIPHER_CTX* context, ByteView in, std::uint8_t* out, bool encrypt) {
  for (std::size_t done = 0; done < in.size();) {
    const int piece = static_cast<int>(std::min(kAeadPiece, in.size() - done));
    int produced = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(context, out + done, &produced, in.data() + done, piece)
                           : EVP_DecryptUpdate(context, out + done, &produced, in.data() + done, piece);
    if (ok != 1 || produced != piece) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

Status check_aead_inputs(Aead aead, ByteView key, ByteView nonce, ByteView aad, std::size_t body_length) {
  if (key.size() != aead_key_length(aead)) return Error{"AEAD key has the wrong length"};
  if (nonce.size() != kAeadNonceLength) return Error{"AEAD nonce must be 12 bytes"};
  if (!fits_int(aad.size()) || body_length > kAeadMaxBody) return Error{"AEAD input too long"};
  return {};
}

// Encrypts `plaintext` into `out`, which has room for it and the tag after it; the two may be the same bytes.
Status seal_into(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                 std::uint8_t* out) {
  MLS_TRY(check_aead_inputs(aead, key, nonce, aad, plaintext.size()));
  EVP_CIPHER_CTX* context = thread_cipher_context();
  int written = 0;
  int final_written = 0;
  std::uint8_t* tag = out + plaintext.size();
  if (EVP_EncryptInit_ex2(context, cipher(aead), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) ||
      !aead_update(context, plaintext, out, true) || EVP_EncryptFinal_ex(context, tag, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kAeadTagLength, tag) != 1) {
    return Error{"AEAD encryption failed"};
  }
  return {};
}

}  // namespace

Result<Bytes> aead_seal(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  // Encrypted straight into the output: a Welcome's GroupInfo holds the whole tree.
  Bytes out(plaintext.size() + kAeadTagLength);
  MLS_TRY(seal_into(aead, key, nonce, aad, plaintext, out.data()));
  return out;
}

Status aead_seal_in_place(Aead aead, ByteView key, ByteView nonce, ByteView aad, std::span<uint8_t> buffer) {
  if (buffer.size() < kAeadTagLength) return Error{"AEAD buffer has no room for the tag"};
  return seal_into(aead, key, nonce, aad, buffer.first(buffer.size() - kAeadTagLength), buffer.data());
}

Result<SecureBytes> aead_open(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() < kAeadTagLength) return Error{"AEAD ciphertext too short"};
  const std::size_t body_length = ciphertext.size() - kAeadTagLength;
  MLS_TRY(check_aead_inputs(aead, key, nonce, aad, body_length));
  EVP_CIPHER_CTX* context = thread_cipher_context();
  SecureBytes out(body_length);
  Bytes tag(ciphertext.end() - kAeadTagLength, ciphertext.end());
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptInit_ex2(context, cipher(aead), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) ||
      !aead_update(context, ciphertext.first(body_length), out.data(), false) ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kAeadTagLength, tag.data()) != 1) {
    return Error{"AEAD decryption failed"};
  }
  // OpenSSL checks the tag in constant time here.
  if (EVP_DecryptFinal_ex(context, out.data() + body_length, &final_written) != 1) {
    return Error{"AEAD authentication failed"};
  }
  return out;
}

Result<SecureBytes> random_bytes(std::size_t length) {
  SecureBytes out(length);
  if (fixed_random != nullptr) {
    (*fixed_random)(out);
    return out;
  }
  if (!fits_int(length) || (length > 0 && RAND_bytes(out.data(), static_cast<int>(length)) != 1)) {
    return Error{"secure random generator failed"};
  }
  return out;
}

ScopedRandomSource::ScopedRandomSource(RandomSource source)
    : source_(std::move(source)), previous_(fixed_random) {
  fixed_random = &source_;
}

ScopedRandomSource::~ScopedRandomSource() { fixed_random = previous_; }

Result<X25519KeyPair> x25519_generate() {
  // Any 32 bytes are an X25519 private key (clamped when used); importing them computes the public key
  // once, as generating in OpenSSL would, and takes the randomness from random_bytes.
  MLS_ASSIGN(SecureBytes private_key, random_bytes(kX25519KeyLength));
  MLS_ASSIGN(Bytes public_key, x25519_public_key(private_key));
  return X25519KeyPair{std::move(private_key), std::move(public_key)};
}

Result<Bytes> x25519_public_key(ByteView private_key) {
  MLS_ASSIGN(PkeyPointer key, raw_private_key(EVP_PKEY_X25519, private_key, kX25519KeyLength, "X25519"));
  return public_key_of(key.get());
}

Result<X25519Agreement> x25519_agree(ByteView private_key, ByteView peer_public_key) {
  MLS_ASSIGN(PkeyPointer own, raw_private_key(EVP_PKEY_X25519, private_key, kX25519KeyLength, "X25519"));
  MLS_ASSIGN(PkeyPointer peer, raw_public_key(EVP_PKEY_X25519, peer_public_key, kX25519KeyLength, "X25519"));
  X25519Agreement agreement;
  MLS_ASSIGN(agreement.public_key, public_key_of(own.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> context(
      EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  agreement.shared_secret.resize(kX25519KeyLength);
  std::size_t length = agreement.shared_secret.size();
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      // No check of the peer key here (OpenSSL would make a second context for it): a small-order key
      // shows as the zero result refused below.
      EVP_PKEY_derive_set_peer_ex(context.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(context.get(), agreement.shared_secret.data(), &length) != 1 ||
      length != kX25519KeyLength) {
    return Error{"X25519 key agreement failed"};
  }
  const SecureBytes zeros(kX25519KeyLength, 0);
  if (equal_constant_time(agreement.shared_secret, zeros))
    return Error{"X25519 key agreement produced the zero value"};
  return agreement;
}

Result<SecureBytes> x25519_shared_secret(ByteView private_key, ByteView peer_public_key) {
  MLS_ASSIGN(X25519Agreement agreement, x25519_agree(private_key, peer_public_key));
  return std::move(agreement.shared_secret);
}

void Ed25519Signer::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<Ed25519Signer> Ed25519Signer::from_seed(ByteView seed) {
  MLS_ASSIGN(PkeyPointer key, raw_private_key(EVP_PKEY_ED25519, seed, kEd25519SeedLength, "Ed25519"));
  MLS_ASSIGN(Bytes public_key, public_key_of(key.get()));
  return Ed25519Signer(std::unique_ptr<EVP_PKEY, KeyDeleter>(key.release()), std::move(public_key));
}

Result<Ed25519Signer> Ed25519Signer::generate() {
  MLS_ASSIGN(PkeyPointer key, generate_ed25519_key());
  MLS_ASSIGN(Bytes public_key, public_key_of(key.get()));
  return Ed25519Signer(std::unique_ptr<EVP_PKEY, KeyDeleter>(key.release()), std::move(public_key));
}

SecureBytes Ed25519Signer::seed() const {
  SecureBytes seed(kEd25519SeedLength);
  std::size_t length = seed.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), seed.data(), &length) != 1) fatal("reading Ed25519 seed");
  return seed;
}

Result<Bytes> Ed25519Signer::sign(ByteView message) const {
  EVP_MD_CTX* context = thread_digest_context<DigestUse::kSignatures>();
  Bytes signature(kEd25519SignatureLength);
  std::size_t length = signature.size();
  if (EVP_MD_CTX_reset(context) != 1 ||
      EVP_DigestSignInit_ex(context, nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) != 1 ||
      length != kEd25519SignatureLength) {
    return Error{"Ed25519 signing failed"};
  }
  return signature;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (signature.size() != kEd25519SignatureLength) return false;
  auto key = raw_public_key(EVP_PKEY_ED25519, public_key, kEd25519PublicKeyLength, "Ed25519");
  if (!key) return false;
  EVP_MD_CTX* context = thread_digest_context<DigestUse::kSignatures>();
  return EVP_MD_CTX_reset(context) == 1 &&
         EVP_DigestVerifyInit_ex(context, nullptr, nullptr, nullptr, nullptr, key.value().get(), nullptr) ==
             1 &&
         EVP_DigestVerify(context, signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace mls::crypto
