// TreeKEM: every member decrypts each given UpdatePath to the expected path secret and commit secret, and
// a fresh UpdatePath from the same sender reaches every member with one commit secret.
#include "mls/treekem/treekem.hpp"

#include "mls/codec/codec.hpp"
#include "mls/codec/group_info.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/parallel/worker_pool.hpp"
#include "mls/tree/tree_hash.hpp"
#include "mls/tree/tree_validation.hpp"
#include "mls_vectors/kinds.hpp"

namespace mls::vectors {

namespace {

// One leaf's private state: its tree private keys, plus the signature seed used when that leaf
// re-signs as committer.
struct Member {
  TreePrivateKeys keys;
  SecureBytes signature_seed;
};

// For each listed leaf, starts the key map with the leaf's own node, pairing the given private key
// with the public key found in the tree. It then adds a key pair derived from each path secret,
// and that pair's public key must equal the public key of its parent node.
Result<std::map<LeafIndex, Member>> members_of(const Json& test_case, const RatchetTree& tree) {
  std::map<LeafIndex, Member> members;
  for (const auto& entry : test_case.at("leaves_private")) {
    MLS_ASSIGN(auto leaf, number_field(entry, "index"));
    MLS_ASSIGN(auto private_key, hex_field(entry, "encryption_priv"));
    MLS_ASSIGN(auto seed, hex_field(entry, "signature_priv"));
    const auto* leaf_node = tree.leaf_node(static_cast<LeafIndex>(leaf));
    if (leaf_node == nullptr) return Error{"leaf " + std::to_string(leaf) + " is blank"};
    Member member{{static_cast<LeafIndex>(leaf), {}}, to_secure(seed)};
    // In the array layout, leaf i sits at node 2i, so leaf 3's key goes to node 6.
    member.keys.keys[tree_math::node_of_leaf(member.keys.leaf)] =
        hpke::KeyPair{to_secure(private_key), leaf_node->encryption_key};
    for (const auto& path_secret : entry.at("path_secrets")) {
      MLS_ASSIGN(auto node, number_field(path_secret, "node"));
      MLS_ASSIGN(auto secret, hex_field(path_secret, "path_secret"));
      MLS_ASSIGN(auto pair, node_key_pair(secret));
      const auto* parent = tree.parent_node(static_cast<NodeIndex>(node));
      if (parent == nullptr || parent->encryption_key != pair.public_key)
        return Error{"path secret of node " + std::to_string(node) + " does not match the tree"};
      member.keys.keys[static_cast<NodeIndex>(node)] = std::move(pair);
    }
    // emplace keeps the first entry if a leaf index is listed twice.
    members.emplace(member.keys.leaf, std::move(member));
  }
  return members;
}

// Encodes a GroupContext with a fixed version and cipher suite, the case's group id, epoch and
// transcript hash, the tree hash of `tree`, and no extensions. Callers pass the tree after the
// path, so the context reflects that tree.
Result<Bytes> provisional_context(const Json& test_case, const RatchetTree& tree) {
  MLS_ASSIGN(auto group_id, hex_field(test_case, "group_id"));
  MLS_ASSIGN(auto epoch, number_field(test_case, "epoch"));
  MLS_ASSIGN(auto transcript, hex_field(test_case, "confirmed_transcript_hash"));
  MLS_ASSIGN(auto hash, tree_hash(tree));
  return encode(GroupContext{ProtocolVersion::mls10,
                             CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519,
                             group_id,
                             epoch,
                             hash,
                             transcript,
                             {}});
}

// Applies `path` as each member other than the sender; returns the tree after it.
Result<RatchetTree> receive_everywhere(const Json& test_case, const RatchetTree& before, LeafIndex sender,
                                       const UpdatePath& path, const std::map<LeafIndex, Member>& members,
                                       ByteView commit_secret, const Json* path_secrets) {
  // Works on a copy, leaving `before` unchanged, so every update path starts from the same tree.
  RatchetTree after = before;
  // The path is merged first, then hashes are recomputed for the parent-hash check, then the
  // sender's new leaf node is validated at its position. All of this happens before any member
  // decrypts.
  MLS_TRY(put_received_path(after, sender, path));
  MLS_ASSIGN(const auto* hashes, tree_hashes(after));
  MLS_TRY(verify_parent_hashes(after, *hashes));
  MLS_ASSIGN(auto group_id, hex_field(test_case, "group_id"));
  MLS_TRY(validate_leaf_node(path.leaf_node, LeafNodeGroupPosition{group_id, sender}, {}));
  MLS_ASSIGN(auto context, provisional_context(test_case, after));
  for (const auto& [leaf, member] : members) {
    if (leaf == sender) continue;
    // Each member decrypts with a copy of its keys, so nothing decrypt_path changes carries over
    // to the next update path.
    auto keys = member.keys;
    auto received = decrypt_path(after, sender, path, context, {}, keys);
    if (!received) return Error{"leaf " + std::to_string(leaf) + ": " + received.error().message};
    // With no path_secrets, as for a fresh path, only the commit secret is compared. When they are
    // given, they are indexed by leaf index.
    if (path_secrets) {
      MLS_ASSIGN(auto expected, from_hex((*path_secrets)[leaf].get<std::string>()));
      MLS_TRY(expect_bytes("path secret of leaf " + std::to_string(leaf), expected, received->path_secret));
    }
    MLS_TRY(expect_bytes("commit secret of leaf " + std::to_string(leaf), commit_secret,
                         received->commit_secret));
  }
  return after;
}

// Encrypting the path on one thread and on several, with the same fixed randomness, gives the same bytes.
Status expect_same_on_every_pool_size(const RatchetTree& tree, LeafIndex sender, const NewPath& path,
                                      ByteView context) {
  // The thread count is saved here and restored after the loop, on success and on break alike.
  const unsigned saved = parallel::thread_count();
  std::optional<Bytes> first;
  Status status;
  for (unsigned threads : {1u, 3u, 8u}) {
    parallel::set_thread_count(threads);
    // The counter restarts for each pool size, so every run draws the same bytes 1, 2, 3 and so
    // on; being a uint8_t, it wraps after 255.
    std::uint8_t counter = 0;
    crypto::ScopedRandomSource fixed([&](std::span<std::uint8_t> out) {
      for (auto& byte : out) byte = ++counter;
    });
    auto encoded = encrypt_path(tree, sender, path, context, {});
    if (!encoded) {
      status = encoded.error();
      break;
    }
    auto bytes = encode(encoded.value());
    if (!bytes) {
      status = bytes.error();
      break;
    }
    // The one-thread run, which comes first, is the reference the others must equal.
    if (!first) {
      first = bytes.value();
    } else if (*first != bytes.value()) {
      status = Error{"the UpdatePath encrypted on " + std::to_string(threads) +
                     " threads differs from the one encrypted on one"};
      break;
    }
  }
  parallel::set_thread_count(saved);
  return status;
}

}  // namespace

Status run_treekem(const Json& test_case) {
  MLS_TRY(check_cipher_suite(test_case));
  MLS_ASSIGN(auto nodes, decode_round_trip<RatchetTreeNodes>(test_case, "ratchet_tree"));
  MLS_ASSIGN(auto tree, RatchetTree::from_nodes(std::move(nodes)));
  MLS_ASSIGN(auto members, members_of(test_case, tree));
  MLS_ASSIGN(auto group_id, hex_field(test_case, "group_id"));

  for (const auto& entry : test_case.at("update_paths")) {
    MLS_ASSIGN(auto sender_number, number_field(entry, "sender"));
    auto sender = static_cast<LeafIndex>(sender_number);
    std::string where = "update path of leaf " + std::to_string(sender) + ": ";
    MLS_ASSIGN(auto path, decode_round_trip<UpdatePath>(entry, "update_path"));
    MLS_ASSIGN(auto commit_secret, hex_field(entry, "commit_secret"));
    MLS_ASSIGN(auto tree_hash_after, hex_field(entry, "tree_hash_after"));
    // Every member receives against the original tree and must reach the case's path secrets and
    // commit secret.
    auto after =
        receive_everywhere(test_case, tree, sender, path, members, commit_secret, &entry.at("path_secrets"));
    if (!after) return Error{where + after.error().message};
    MLS_ASSIGN(auto hash, tree_hash(after.value()));
    MLS_TRY(expect_bytes(where + "tree hash after", tree_hash_after, hash));

    // A new path from the same sender, as a committer makes it.
    auto sender_member = members.find(sender);
    if (sender_member == members.end()) return Error{where + "no private keys for the sender"};
    MLS_ASSIGN(auto signer, crypto::Ed25519Signer::from_seed(sender_member->second.signature_seed));
    // The leaf secret is random, so the fresh path differs on each run. Only agreement between
    // committer and receivers is checked, not fixed bytes.
    MLS_ASSIGN(auto leaf_secret, crypto::random_bytes(32));
    RatchetTree fresh = tree;
    // Rebuilds the sender's path on a copy of the original tree, starting from the given path's
    // leaf node and signing with the sender's own key.
    MLS_ASSIGN(auto new_path, put_new_path(fresh, sender, path.leaf_node, leaf_secret, signer, group_id));
    MLS_ASSIGN(auto context, provisional_context(test_case, fresh));
    MLS_ASSIGN(auto update_path, encrypt_path(fresh, sender, new_path, context, {}));
    // Determinism across pool sizes is checked with its own fixed randomness, apart from the
    // update_path encrypted just above.
    MLS_TRY(expect_same_on_every_pool_size(fresh, sender, new_path, context));
    auto received =
        receive_everywhere(test_case, tree, sender, update_path, members, new_path.commit_secret, nullptr);
    if (!received) return Error{where + "fresh path: " + received.error().message};
    if (!(received.value() == fresh)) return Error{where + "fresh path: receivers' tree differs"};
  }
  return {};
}

}  // namespace mls::vectors
