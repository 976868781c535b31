/*
 * Keeps the registry of test-vector kinds. Each entry pairs a kind's name with the top-level field
 * names its cases carry and the runner that checks one case. The list is built once, on the first
 * call, and is then shared by reference.
 */
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {

// To add a kind: write kinds/<name>.cpp with its runner, declare it in kinds.hpp, list it here, and register
// its file in CMakeLists.txt (MLS_VECTOR_FILES).
const std::vector<VectorKind>& vector_kinds() {
  // This is a function-local static, so it is built once and thread-safely on the first call. The
  // returned reference stays valid for the whole program, and entries keep the order they are
  // listed in.
  static const std::vector<VectorKind> kinds{
      {"deserialization", {"vlbytes_header", "length"}, run_deserialization},
      {"messages", {"mls_welcome", "mls_key_package", "public_message_commit"}, run_messages},
      {"tree-math", {"n_leaves", "n_nodes", "root", "left", "right", "parent", "sibling"}, run_tree_math},
      {"tree-validation", {"tree", "group_id", "resolutions", "tree_hashes"}, run_tree_validation},
      {"tree-operations", {"tree_before", "proposal", "proposal_sender", "tree_after"}, run_tree_operations},
      {"crypto-basics", {"ref_hash", "expand_with_label", "encrypt_with_label"}, run_crypto_basics},
      {"key-schedule", {"initial_init_secret", "epochs"}, run_key_schedule},
      {"secret-tree", {"sender_data", "encryption_secret", "leaves"}, run_secret_tree},
      {"message-protection", {"proposal_priv", "commit_pub", "application_priv"}, run_message_protection},
      {"transcript-hashes",
       {"authenticated_content", "interim_transcript_hash_before"},
       run_transcript_hashes},
      {"psk_secret", {"psks", "psk_secret"}, run_psk_secret},
      {"treekem", {"leaves_private", "update_paths"}, run_treekem},
      {"welcome", {"init_priv", "key_package", "signer_pub", "welcome"}, run_welcome},
      {"passive-client-welcome",
       {"key_package", "encryption_priv", "init_priv", "welcome", "initial_epoch_authenticator", "epochs"},
       run_passive_client},
  };
  return kinds;
}

}  // namespace mls::vectors
