/*
 * Builds the RFC 9420 labelled operations on the codec and on the crypto and HPKE layers. Key
 * derivation encodes a KdfLabel as the HKDF info. References and signatures encode the label and
 * value as a LabelledValue and then hash or sign it. HPKE encryption instead passes the
 * LabelledValue's prefix and the context as separate info parts, so a large context is hashed in
 * place. The labels for derivation, signing and encryption get the "MLS 1.0 " prefix; ref_hash
 * uses its label exactly as given.
 */
#include "mls/crypto/labelled.hpp"

#include <limits>
#include <string>

#include "mls/codec/codec.hpp"

namespace mls {
namespace {

// "tree" becomes "MLS 1.0 tree", with no terminating zero.
Bytes full_label(std::string_view label) {
  std::string text = "MLS 1.0 ";
  text.append(label);
  return Bytes(text.begin(), text.end());
}

struct KdfLabel {
  std::uint16_t length = 0;
  Bytes label;
  Bytes context;
  // Encoded as a two-byte length, then label and context each with their own length prefix.
  MLS_FIELDS(length, label, context)
};

// RefHashInput, SignContent and EncryptContext share this shape: two variable-length opaque fields. The
// value is viewed, not copied: it may be a GroupInfo with the whole ratchet tree.
struct LabelledValue {
  Bytes label;
  ByteView value;
  MLS_FIELDS(label, value)
};

// The labelled value's label and both lengths, which come before a value of `value_size` bytes: a large
// value (a Welcome's encrypted GroupInfo) is then hashed after them without being copied beside them.
Result<Bytes> labelled_prefix(std::string_view label, std::size_t value_size) {
  // These bytes are exactly what encoding a LabelledValue would emit before the value, so prefix
  // followed by the value hashes the same as the whole encoding; the two must stay in step.
  Writer writer;
  const Bytes full = full_label(label);
  writer.write_varint(full.size());
  writer.write_raw(full);
  writer.write_varint(value_size);
  if (writer.failed()) return writer.error();
  return writer.take();
}

Result<Bytes> encode_labelled(Bytes label, ByteView value) {
  // Only a size hint for the encoder: label, value and room for the two length prefixes.
  const std::size_t expected_size = label.size() + value.size() + 8;  // and two length prefixes
  return encode(LabelledValue{std::move(label), value}, expected_size);
}

}  // namespace

Result<SecureBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                      std::size_t length) {
  // KdfLabel holds the length in 16 bits, so larger values are refused before the cast would
  // truncate them.
  if (length > std::numeric_limits<std::uint16_t>::max()) return Error{"ExpandWithLabel length above 65535"};
  MLS_ASSIGN(Bytes info,
             encode(KdfLabel{static_cast<std::uint16_t>(length), full_label(label), to_bytes(context)}));
  return crypto::hkdf_expand(secret, info, length);
}

Result<SecureBytes> derive_secret(ByteView secret, std::string_view label) {
  // An empty context and a 32-byte output.
  return expand_with_label(secret, label, {}, kSecretLength);
}

Result<SecureBytes> derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                       std::size_t length) {
  // The generation is written as 4 bytes big-endian; 258 gives 00 00 01 02.
  const Bytes context = {static_cast<std::uint8_t>(generation >> 24),
                         static_cast<std::uint8_t>(generation >> 16),
                         static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
  return expand_with_label(secret, label, context, length);
}

Result<Bytes> ref_hash(std::string_view label, ByteView value) {
  // The label is used as given, without full_label, so callers pass the whole "MLS 1.0 ..." text.
  MLS_ASSIGN(Bytes input, encode_labelled(to_bytes(view(label)), value));
  return crypto::sha256(input);
}

Result<Bytes> make_key_package_ref(ByteView encoded_key_package) {
  return ref_hash("MLS 1.0 KeyPackage Reference", encoded_key_package);
}

Result<Bytes> make_proposal_ref(ByteView encoded_authenticated_content) {
  return ref_hash("MLS 1.0 Proposal Reference", encoded_authenticated_content);
}

Result<Bytes> sign_with_label(const crypto::Ed25519Signer& signer, std::string_view label, ByteView content) {
  MLS_ASSIGN(Bytes sign_content, encode_labelled(full_label(label), content));
  return signer.sign(sign_content);
}

Result<Bytes> sign_with_label(ByteView signature_private_key, std::string_view label, ByteView content) {
  // The signer is loaded from the seed on every call; the signer overload avoids this when signing
  // repeatedly.
  MLS_ASSIGN(auto signer, crypto::Ed25519Signer::from_seed(signature_private_key));
  return sign_with_label(signer, label, content);
}

bool verify_with_label(ByteView signature_public_key, std::string_view label, ByteView content,
                       ByteView signature) {
  auto sign_content = encode_labelled(full_label(label), content);
  // An encoding failure also yields false, so callers cannot tell it from a bad signature.
  return sign_content.ok() && crypto::ed25519_verify(signature_public_key, sign_content.value(), signature);
}

Result<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext) {
  MLS_ASSIGN(SecureBytes ephemeral_private_key, crypto::random_bytes(crypto::kX25519KeyLength));
  return encrypt_with_label(public_key, label, context, plaintext, ephemeral_private_key);
}

Result<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                          ByteView plaintext, ByteView ephemeral_private_key) {
  MLS_ASSIGN(auto encryptor, LabelledEncryptor::make(label, context));
  return encryptor.encrypt(public_key, plaintext, ephemeral_private_key);
}

Result<LabelledEncryptor> LabelledEncryptor::make(std::string_view label, ByteView context) {
  // The prefix and context are passed as two info parts. BaseSealer hashes them during
  // construction, so the local array and prefix may end with this call.
  MLS_ASSIGN(const Bytes prefix, labelled_prefix(label, context.size()));
  const ByteView encrypt_context[] = {prefix, context};
  return LabelledEncryptor(hpke::BaseSealer(encrypt_context));
}

Result<HPKECiphertext> LabelledEncryptor::encrypt(ByteView public_key, ByteView plaintext,
                                                  ByteView ephemeral_private_key) const {
  // EncryptWithLabel uses an empty aad.
  MLS_ASSIGN(hpke::Sealed sealed, sealer_.seal(public_key, {}, plaintext, ephemeral_private_key));
  return HPKECiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

Result<SecureBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext) {
  // Builds the same two info parts as make with an empty aad, so it opens what encrypt produced
  // under the same label and context.
  MLS_ASSIGN(const Bytes prefix, labelled_prefix(label, context.size()));
  const ByteView encrypt_context[] = {prefix, context};
  return hpke::open_base(kem_output, private_key, hpke::InfoParts(encrypt_context), {}, ciphertext);
}

}  // namespace mls
