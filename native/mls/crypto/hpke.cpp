/*
 * Implements HPKE base mode for one suite: X25519 agreement, an HKDF-SHA256 key schedule and
 * AES-128-GCM. On the sender side, encapsulate turns an ephemeral private key and the recipient
 * key into enc and a KEM shared secret; the receiver side, setup_receiver, does the same from enc
 * and its private key. Both sides put the KEM shared secret through the same key schedule:
 * key_schedule_context hashes the info, aead_secrets derives the key and base nonce, and
 * key_schedule adds the exporter secret to make a Context. BaseSealer keeps the info-only part
 * across recipients and seals one message each. Overloads without an ephemeral key draw 32 random
 * bytes and delegate.
 */
#include "mls/crypto/hpke.hpp"

#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "mls/crypto/crypto.hpp"

namespace mls::hpke {
namespace {

constexpr std::size_t kSecretLength = 32;  // Nsecret of the KEM and Nh of the KDF
constexpr crypto::Aead kAead = crypto::Aead::kAes128Gcm;
// Nk of AES-128-GCM, matching kAead.
constexpr std::size_t kKeyLength = 16;
// The first byte of every key schedule context; no PSK is ever mixed in.
constexpr uint8_t kModeBase = 0x00;

// suite_id of the KEM ("KEM" || kem_id) and of the whole HPKE suite ("HPKE" || kem_id || kdf_id || aead_id).
constexpr std::array<uint8_t, 5> kKemSuite = {'K', 'E', 'M', 0x00, 0x20};
// Each id is two bytes big-endian, so the KEM id appears in both suite ids.
constexpr std::array<uint8_t, 10> kHpkeSuite = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};

void append(SecureBytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The labelled input key material is hashed in its parts: an info of a large Welcome is not copied.
SecureBytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, InfoParts ikm) {
  // Hashed as "HPKE-v1" || suite || label || ikm, with the ikm parts in order; an empty salt
  // becomes 32 zero bytes inside hkdf_extract.
  std::vector<ByteView> labeled_ikm{view("HPKE-v1"), suite, view(label)};
  labeled_ikm.insert(labeled_ikm.end(), ikm.begin(), ikm.end());
  return crypto::hkdf_extract(salt, labeled_ikm);
}

SecureBytes labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  // The span points at the parameter itself, which lives for the whole call.
  return labeled_extract(suite, salt, label, InfoParts(&ikm, 1));
}

Result<SecureBytes> labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                                   std::size_t length) {
  // The length goes into a two-byte big-endian prefix, so a larger value would be truncated; 32
  // becomes 0x00 0x20.
  if (length > std::numeric_limits<uint16_t>::max()) return Error{"HPKE expand length too large"};
  SecureBytes labeled_info{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  append(labeled_info, view("HPKE-v1"));
  append(labeled_info, suite);
  append(labeled_info, view(label));
  append(labeled_info, info);
  return crypto::hkdf_expand(prk, labeled_info, length);
}

// ExtractAndExpand of DHKEM: the raw X25519 output, with an empty salt, then 32 bytes bound to
// kem_context (enc || recipient public key).
Result<SecureBytes> extract_and_expand(ByteView dh, ByteView kem_context) {
  const SecureBytes eae_prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  return labeled_expand(kKemSuite, eae_prk, "shared_secret", kem_context, kSecretLength);
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// mode || psk_id_hash || info_hash of the base mode (no PSK): public, and the same for every sender and
// receiver of one info.
Bytes key_schedule_context(InfoParts info) {
  // The base mode has an empty psk_id, so this hash is the same constant every time; the context
  // is 1 + 32 + 32 = 65 bytes.
  const SecureBytes psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", ByteView{});
  const SecureBytes info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes context{kModeBase};
  context.insert(context.end(), psk_id_hash.begin(), psk_id_hash.end());
  context.insert(context.end(), info_hash.begin(), info_hash.end());
  return context;
}

// The AEAD key and base nonce of KeySchedule; the exporter secret is left to the callers that keep a
// context.
struct AeadSecrets {
  SecureBytes secret;
  SecureBytes key;
  SecureBytes base_nonce;
};

Result<AeadSecrets> aead_secrets(ByteView shared_secret, ByteView schedule_context) {
  AeadSecrets out;
  // The shared secret is the salt and the empty PSK is the input key material.
  out.secret = labeled_extract(kHpkeSuite, shared_secret, "secret", ByteView{});
  MLS_ASSIGN(out.key, labeled_expand(kHpkeSuite, out.secret, "key", schedule_context, kKeyLength));
  MLS_ASSIGN(out.base_nonce, labeled_expand(kHpkeSuite, out.secret, "base_nonce", schedule_context,
                                            crypto::kAeadNonceLength));
  return out;
}

}  // namespace

// Friend of Context, so it can fill the private fields; the returned context starts at sequence 0.
Result<Context> key_schedule(ByteView shared_secret, InfoParts info) {
  const Bytes schedule_context = key_schedule_context(info);
  MLS_ASSIGN(AeadSecrets secrets, aead_secrets(shared_secret, schedule_context));
  Context context;
  context.key_ = std::move(secrets.key);
  context.base_nonce_ = std::move(secrets.base_nonce);
  MLS_ASSIGN(context.exporter_secret_,
             labeled_expand(kHpkeSuite, secrets.secret, "exp", schedule_context, kSecretLength));
  return context;
}

Result<KeyPair> generate_key_pair() { return crypto::x25519_generate(); }

// The private key is 32 bytes expanded from dkp_prk with an empty info; the public key is computed
// from it, so the same ikm always yields the same pair.
Result<KeyPair> derive_key_pair(ByteView input_key_material) {
  const SecureBytes dkp_prk = labeled_extract(kKemSuite, {}, "dkp_prk", input_key_material);
  MLS_ASSIGN(SecureBytes private_key, labeled_expand(kKemSuite, dkp_prk, "sk", {}, crypto::kX25519KeyLength));
  MLS_ASSIGN(Bytes public_key, crypto::x25519_public_key(private_key));
  return KeyPair{std::move(private_key), std::move(public_key)};
}

Result<Bytes> Context::next_nonce() {
  // The sequence number may not wrap: a repeated nonce would break AES-GCM.
  if (sequence_ == std::numeric_limits<uint64_t>::max()) return Error{"HPKE message limit reached"};
  Bytes nonce(base_nonce_.begin(), base_nonce_.end());
  // XORs the sequence number, big-endian, into the last 8 of the 12 nonce bytes. With sequence
  // 0x0102, the last two bytes are XORed with 0x01 and 0x02. With sequence 0, the nonce is the
  // base nonce itself.
  for (std::size_t i = 0; i < sizeof(sequence_); ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
  }
  return nonce;
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  // The sequence advances only after a successful seal. A failure leaves it unchanged, so the next
  // message reuses this nonce.
  MLS_ASSIGN(Bytes nonce, next_nonce());
  MLS_ASSIGN(Bytes ciphertext, crypto::aead_seal(kAead, key_, nonce, aad, plaintext));
  ++sequence_;
  return ciphertext;
}

Result<SecureBytes> Context::open(ByteView aad, ByteView ciphertext) {
  MLS_ASSIGN(Bytes nonce, next_nonce());
  // A failed open (wrong key, aad or tag) leaves the sequence unchanged, so the receiver stays in
  // step with the sender.
  MLS_ASSIGN(SecureBytes plaintext, crypto::aead_open(kAead, key_, nonce, aad, ciphertext));
  ++sequence_;
  return plaintext;
}

// Const and independent of the sequence number; the length is capped at 65535 by labeled_expand.
Result<SecureBytes> Context::export_secret(ByteView exporter_context, std::size_t length) const {
  return labeled_expand(kHpkeSuite, exporter_secret_, "sec", exporter_context, length);
}

Result<SenderContext> setup_base_sender(ByteView recipient_public_key, ByteView info) {
  // X25519 accepts any 32 bytes as a private key, so random bytes serve directly.
  MLS_ASSIGN(SecureBytes ephemeral_private_key, crypto::random_bytes(crypto::kX25519KeyLength));
  return setup_base_sender(recipient_public_key, info, ephemeral_private_key);
}

Result<SenderContext> setup_base_sender(ByteView recipient_public_key, ByteView info,
                                        const KeyPair& ephemeral) {
  // Only the private key is used; the agreement recomputes the public key that becomes enc.
  return setup_base_sender(recipient_public_key, info, ephemeral.private_key);
}

namespace {

// Encap(pkR) with the ephemeral key given: enc and the KEM's shared secret.
struct Encapsulated {
  Bytes enc;
  SecureBytes shared_secret;
};

Result<Encapsulated> encapsulate(ByteView recipient_public_key, ByteView ephemeral_private_key) {
  // The agreement's public key is the ephemeral public key, which is sent as enc; an all-zero DH
  // result fails here.
  MLS_ASSIGN(auto agreement, crypto::x25519_agree(ephemeral_private_key, recipient_public_key));
  const Bytes kem_context = concat(agreement.public_key, recipient_public_key);
  MLS_ASSIGN(SecureBytes shared_secret, extract_and_expand(agreement.shared_secret, kem_context));
  return Encapsulated{std::move(agreement.public_key), std::move(shared_secret)};
}

}  // namespace

Result<SenderContext> setup_base_sender(ByteView recipient_public_key, ByteView info,
                                        ByteView ephemeral_private_key) {
  MLS_ASSIGN(Encapsulated encapsulated, encapsulate(recipient_public_key, ephemeral_private_key));
  // The info is wrapped as a one-part span over the parameter.
  MLS_ASSIGN(Context context, key_schedule(encapsulated.shared_secret, InfoParts(&info, 1)));
  return SenderContext{std::move(encapsulated.enc), std::move(context)};
}

namespace {

Result<Context> setup_receiver(ByteView enc, ByteView recipient_private_key, InfoParts info) {
  MLS_ASSIGN(auto agreement, crypto::x25519_agree(recipient_private_key, enc));
  // The receiver's own public key comes from its private key, and kem_context keeps the sender's
  // order (enc || pkR), so both sides derive the same shared secret.
  const Bytes kem_context = concat(enc, agreement.public_key);
  MLS_ASSIGN(SecureBytes shared_secret, extract_and_expand(agreement.shared_secret, kem_context));
  return key_schedule(shared_secret, info);
}

}  // namespace

Result<Context> setup_base_receiver(ByteView enc, ByteView recipient_private_key, ByteView info) {
  return setup_receiver(enc, recipient_private_key, InfoParts(&info, 1));
}

Result<Sealed> seal_base(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext) {
  MLS_ASSIGN(SecureBytes ephemeral_private_key, crypto::random_bytes(crypto::kX25519KeyLength));
  return seal_base(recipient_public_key, info, aad, plaintext, ephemeral_private_key);
}

Result<Sealed> seal_base(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext,
                         ByteView ephemeral_private_key) {
  // The temporary sealer hashes the info for just this one seal.
  return BaseSealer(info).seal(recipient_public_key, aad, plaintext, ephemeral_private_key);
}

BaseSealer::BaseSealer(ByteView info) : BaseSealer(InfoParts(&info, 1)) {}

// The info is hashed here, once; only the resulting 65-byte context is kept, so the info parts
// need not outlive the constructor.
BaseSealer::BaseSealer(InfoParts info) : key_schedule_context_(key_schedule_context(info)) {}

Result<Sealed> BaseSealer::seal(ByteView recipient_public_key, ByteView aad, ByteView plaintext,
                                ByteView ephemeral_private_key) const {
  MLS_ASSIGN(Encapsulated encapsulated, encapsulate(recipient_public_key, ephemeral_private_key));
  // The exporter secret is never expanded here. The ciphertext equals what a Context's first seal
  // would produce, so any receiver context at sequence 0 can open it.
  MLS_ASSIGN(AeadSecrets secrets, aead_secrets(encapsulated.shared_secret, key_schedule_context_));
  // The first message of a context: its nonce is the base nonce itself.
  MLS_ASSIGN(Bytes ciphertext, crypto::aead_seal(kAead, secrets.key, secrets.base_nonce, aad, plaintext));
  return Sealed{std::move(encapsulated.enc), std::move(ciphertext)};
}

Result<SecureBytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView info, ByteView aad,
                              ByteView ciphertext) {
  return open_base(enc, recipient_private_key, InfoParts(&info, 1), aad, ciphertext);
}

Result<SecureBytes> open_base(ByteView enc, ByteView recipient_private_key, InfoParts info, ByteView aad,
                              ByteView ciphertext) {
  // A fresh context at sequence 0 opens the single message from seal_base or BaseSealer.
  MLS_ASSIGN(Context context, setup_receiver(enc, recipient_private_key, info));
  return context.open(aad, ciphertext);
}

}  // namespace mls::hpke
