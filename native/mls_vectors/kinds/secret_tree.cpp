// Sender-data key and nonce from a ciphertext sample, and the handshake and application keys and nonces
// of every leaf at the listed generations.
#include "mls/key_schedule/secret_tree.hpp"

#include "mls/framing/message_protection.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {
namespace {

// Derives the sender-data key and nonce from the sender data secret and the ciphertext sample. It
// does not depend on the leaf secret tree.
Status check_sender_data(const Json& sender_data) {
  MLS_ASSIGN(auto secret, hex_field(sender_data, "sender_data_secret"));
  MLS_ASSIGN(auto ciphertext, hex_field(sender_data, "ciphertext"));
  MLS_ASSIGN(auto expected_key, hex_field(sender_data, "key"));
  MLS_ASSIGN(auto expected_nonce, hex_field(sender_data, "nonce"));
  MLS_ASSIGN(auto actual, sender_data_key(secret, ciphertext));
  MLS_TRY(expect_bytes("sender_data key", expected_key, actual.key));
  return expect_bytes("sender_data nonce", expected_nonce, actual.nonce);
}

// For one leaf at one generation, checks both the handshake and the application key and nonce.
// Error labels read like "leaf 2 generation 5 application_nonce".
Status check_generation(SecretTree& tree, std::uint32_t leaf, const Json& entry) {
  MLS_ASSIGN(auto generation, number_field(entry, "generation"));
  // Pairs each ratchet type with its JSON field prefix, so "handshake" reads handshake_key and
  // handshake_nonce.
  const std::pair<RatchetType, const char*> ratchets[] = {{RatchetType::kHandshake, "handshake"},
                                                          {RatchetType::kApplication, "application"}};
  for (const auto& [type, name] : ratchets) {
    MLS_ASSIGN(auto key, tree.key_for(leaf, type, static_cast<std::uint32_t>(generation)));
    const std::string prefix =
        "leaf " + std::to_string(leaf) + " generation " + std::to_string(generation) + " ";
    MLS_ASSIGN(auto expected_key, hex_field(entry, std::string(name) + "_key"));
    MLS_ASSIGN(auto expected_nonce, hex_field(entry, std::string(name) + "_nonce"));
    MLS_TRY(expect_bytes(prefix + name + "_key", expected_key, key.key));
    MLS_TRY(expect_bytes(prefix + name + "_nonce", expected_nonce, key.nonce));
  }
  return {};
}

}  // namespace

// The tree has one leaf per entry in "leaves": 8 entries give 8 leaves. A single tree serves every
// leaf in order 0 upward, and each leaf's generations in listed order.
Status run_secret_tree(const Json& test_case) {
  MLS_TRY(check_cipher_suite(test_case));
  MLS_TRY(check_sender_data(test_case.at("sender_data")));
  MLS_ASSIGN(auto encryption_secret, hex_field(test_case, "encryption_secret"));
  const Json& leaves = test_case.at("leaves");
  SecretTree tree(encryption_secret, static_cast<std::uint32_t>(leaves.size()));
  for (std::uint32_t leaf = 0; leaf < leaves.size(); ++leaf) {
    for (const Json& entry : leaves[leaf]) MLS_TRY(check_generation(tree, leaf, entry));
  }
  return {};
}

}  // namespace mls::vectors
