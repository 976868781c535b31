/*
 * Parses and checks minisign signatures with OpenSSL. The configured key and a signature each
 * arrive as base64 of a whole minisign file. They are decoded to text and split into lines, and
 * the blob line is decoded again and cut at fixed offsets into algorithm, key id and key or
 * signature. verify_minisign takes both parsed results: it compares key ids, verifies the file or
 * its BLAKE2b-512 digest, then verifies the global signature over signature plus trusted comment.
 */
#include "app/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.hpp"

namespace zelquin::app {
namespace {

using Error = std::string;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    auto line = text.substr(0, end);
    // A trailing carriage return is dropped, so CRLF files parse like LF ones. A final newline
    // adds no empty line, because the loop stops once the remaining text is empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, std::string_view message,
                    const std::array<uint8_t, 64>& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Any failure to build the key or context counts as a failed verification, not as a separate
  // error.
  if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Ed25519 is one-shot, so no digest is named at init and the whole message goes to
  // EVP_DigestVerify.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1 ||
      length != 64) {
    return std::nullopt;
  }
  return digest;
}

// The bytes of standard base64 as text; none when the text is not base64.
std::optional<std::string> decode_base64_text(std::string_view text) {
  const auto bytes = decode_base64(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes.value().begin(), bytes.value().end());
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& target, std::string_view source) {
  // Copies exactly N bytes with no bounds check; each caller has already size-checked or cut the
  // source to at least N bytes.
  std::copy_n(reinterpret_cast<const uint8_t*>(source.data()), N, target.begin());
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file) {
  const auto file = decode_base64_text(base64_file);
  if (!file) return Error("updater: the public key is not base64");
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return Error("updater: the public key is not a minisign public-key file");
  }
  const auto raw = decode_base64_text(lines[1]);
  // 42 bytes are 2 algorithm bytes, an 8-byte key id and a 32-byte key. Only "Ed" is accepted for
  // keys.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return Error("updater: the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  // Offsets follow that layout: the id is bytes 2..9 and the key is bytes 10..41.
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file) {
  const auto file = decode_base64_text(base64_file);
  if (!file) return Error("updater: the signature is not base64");
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Lines are untrusted comment, signature blob, trusted comment and global signature, in that
  // order. Any further lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return Error("updater: the signature is not a minisign signature file");
  }
  const auto raw = decode_base64_text(lines[1]);
  const auto global = decode_base64_text(lines[3]);
  // 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature. The global signature
  // is a bare 64 bytes.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) {
    return Error("updater: the signature is not a minisign signature file");
  }
  MinisignSignature signature;
  const auto algorithm = raw->substr(0, 2);
  if (algorithm == "ED") {
    signature.hashed = true;
  } else if (algorithm != "Ed") {
    return Error("updater: unsupported signature algorithm");
  }
  copy_into(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(signature.signature, std::string_view(*raw).substr(10, 64));
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

Result<void, std::string> verify_minisign(std::string_view file, const MinisignSignature& signature,
                                          const MinisignPublicKey& key) {
  // Checking the id first gives a distinct error when the release was signed with a different key.
  if (signature.key_id != key.key_id) {
    return Error("updater: the signature was made with another key than the configured one");
  }
  std::optional<std::string> digest;
  if (signature.hashed && !(digest = blake2b512(file))) return Error("updater: cannot hash the update file");
  // A digest exists only for hashed ("ED") signatures, so this picks the message the signature was
  // made over.
  if (!ed25519_verify(key.key, digest ? std::string_view(*digest) : file, signature.signature)) {
    return Error("updater: the update file's signature does not verify");
  }
  // The global signature covers the 64 raw signature bytes followed by the trusted comment. The
  // "trusted comment: " prefix was already cut off during parsing.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, global_message, signature.global_signature)) {
    return Error("updater: the signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace zelquin::app
