#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zelquin::app {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool hashed = false;  // "ED": over the BLAKE2b-512 digest; "Ed": over the file itself
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The configured key: standard base64 of a minisign public-key file (comment line, then the key line).
Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file);

// A signature as the release document carries it: standard base64 of a minisign signature file.
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file);

// Checks the key id, the file's signature and the trusted comment's global signature. Any failure rejects.
Result<void, std::string> verify_minisign(std::string_view file, const MinisignSignature& signature,
                                          const MinisignPublicKey& key);

}  // namespace zelquin::app
