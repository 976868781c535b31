/*
 * Runs both sides of TreeKEM on a ratchet tree. For the committer, put_new_path derives a chain of
 * path secrets from the leaf secret, writes the new parent public keys and parent hashes into the
 * tree, and signs the new leaf. Once the caller has formed the provisional context, encrypt_path
 * encrypts each path secret to the non-excluded resolution of its copath child. A receiver first
 * calls put_received_path to install the public keys and check the leaf's parent hash.
 * decrypt_path then decrypts the one secret it can read, and adopt_path_secret derives upward from
 * it, checks every key against the tree and prunes stale private keys.
 */
#include "mls/treekem/treekem.hpp"

#include <algorithm>
#include <utility>

#include "mls/codec/codec.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls/parallel/worker_pool.hpp"
#include "mls/tree/tree_hash.hpp"
#include "mls/tree/tree_validation.hpp"

namespace mls {

namespace {

using tree_math::in_subtree;
using tree_math::node_of_leaf;

// Returns the child of `parent` whose subtree does not hold `leaf`: the right child when the leaf
// lies under the left one, otherwise the left. The leaf is assumed to lie under `parent`.
NodeIndex copath_child(NodeIndex parent, LeafIndex leaf) {
  auto left = tree_math::left(parent);
  return in_subtree(node_of_leaf(leaf), left) ? tree_math::right(parent) : left;
}

// Only leaves are filtered out of the resolution; its order is kept. encrypt_path and decrypt_path
// both rely on this order, because ciphertext i of a node belongs to target i.
std::vector<NodeIndex> encryption_targets(const RatchetTree& tree, NodeIndex copath_node,
                                          const std::set<LeafIndex>& excluded) {
  auto resolution = tree.resolution(copath_node);
  std::erase_if(resolution, [&](NodeIndex node) {
    return tree_math::is_leaf(node) && excluded.contains(tree_math::leaf_of_node(node));
  });
  return resolution;
}

// Sets the parent_hash of every node of the path from the root down and returns the one the leaf carries.
// The copath children are off the path, so their tree hashes do not depend on what is being set.
Result<Bytes> chain_parent_hashes(RatchetTree& tree, LeafIndex leaf, const std::vector<NodeIndex>& path) {
  std::vector<NodeHash> copath_hashes;
  {
    MLS_ASSIGN(const auto* hashes, tree_hashes(tree));  // changes to the path below empty its entries
    // copath_hashes[i] is the hash of the copath child of path[i], so it shares path's indexing.
    for (auto node : path) copath_hashes.push_back((*hashes)[copath_child(node, leaf)]);
  }
  Bytes above;
  // Walks from the last entry (the root end) down. The topmost node gets an empty parent_hash, and
  // each node below gets the hash of the node just above it, taken with that node's copath hash.
  for (std::size_t i = path.size(); i-- > 0;) {
    ParentNode parent = *tree.parent_node(path[i]);
    parent.parent_hash = above;
    MLS_ASSIGN(above, parent_hash(parent, copath_hashes[i]));
    tree.set_node(path[i], Node{std::move(parent)});
  }
  return above;
}

// The chain of `count` path secrets from `first`, and the one after them (above the root: the commit
// secret).
struct PathSecrets {
  std::vector<SecureBytes> secrets;
  SecureBytes next;
};

// With count 2 this gives secrets [first, P(first)] and next P(P(first)), where P is
// next_path_secret. With count 0, secrets is empty and next is `first` itself.
Result<PathSecrets> chain_path_secrets(ByteView first, std::size_t count) {
  PathSecrets chain;
  chain.next = to_secure(first);
  for (std::size_t i = 0; i < count; ++i) {
    MLS_ASSIGN(auto following, next_path_secret(chain.next));
    // Moves the current secret into the list and makes `following` the current one, so nothing is
    // copied.
    chain.secrets.push_back(std::exchange(chain.next, std::move(following)));
  }
  return chain;
}

// The key pair of each secret. Each costs an X25519 multiplication, where the chain of secrets costs only
// hashes, so they are made on the worker pool.
Result<std::vector<hpke::KeyPair>> node_key_pairs(const std::vector<SecureBytes>& secrets) {
  // The vector is sized up front so that each worker writes only its own slot, and no worker grows
  // it.
  std::vector<hpke::KeyPair> pairs(secrets.size());
  MLS_TRY(parallel::for_each_index(secrets.size(), [&](std::size_t i) -> Status {
    MLS_ASSIGN(pairs[i], node_key_pair(secrets[i]));
    return {};
  }));
  return pairs;
}

// Derives the secrets from `path_secret` at path[first] up to the root, storing each node's key pair.
Result<SecureBytes> derive_up_path(const RatchetTree& tree, const std::vector<NodeIndex>& path,
                                   std::size_t first, ByteView path_secret, TreePrivateKeys& keys) {
  // Takes one secret per node from path[first] to the end; `first` must not exceed path.size().
  MLS_ASSIGN(auto chain, chain_path_secrets(path_secret, path.size() - first));
  MLS_ASSIGN(auto pairs, node_key_pairs(chain.secrets));
  for (std::size_t i = first; i < path.size(); ++i) {
    auto& pair = pairs[i - first];
    const auto* expected = tree.encryption_key(path[i]);
    // A blank node or a different public key means the secret does not belong to this path.
    if (expected == nullptr || *expected != pair.public_key)
      return Error{"path secret does not match the public key of node " + std::to_string(path[i])};
    keys.keys[path[i]] = std::move(pair);
  }
  return std::move(chain.next);  // one step above the root: the commit secret
}

}  // namespace

// Removes an entry when its node now has no encryption key or holds a different public key than
// the stored pair.
void TreePrivateKeys::prune(const RatchetTree& tree) {
  std::erase_if(keys, [&](const auto& entry) {
    const auto* key = tree.encryption_key(entry.first);
    return key == nullptr || *key != entry.second.public_key;
  });
}

const hpke::KeyPair* TreePrivateKeys::find(NodeIndex node) const {
  auto found = keys.find(node);
  return found == keys.end() ? nullptr : &found->second;
}

Result<hpke::KeyPair> node_key_pair(ByteView path_secret) {
  MLS_ASSIGN(auto node_secret, derive_secret(path_secret, "node"));
  return hpke::derive_key_pair(node_secret);
}

Result<SecureBytes> next_path_secret(ByteView path_secret) { return derive_secret(path_secret, "path"); }

Result<NewPath> put_new_path(RatchetTree& tree, LeafIndex committer, LeafNode leaf_template,
                             ByteView leaf_secret, const crypto::Ed25519Signer& signer, ByteView group_id) {
  NewPath result;
  // The filtered path is fixed before the whole direct path is blanked, so direct-path nodes left
  // out of it stay blank.
  result.filtered_path = tree.filtered_direct_path(committer);
  result.private_keys.leaf = committer;
  tree.blank_direct_path(committer);

  // The leaf's secret heads the chain: its key pair is the leaf's, those after it the path's.
  MLS_ASSIGN(auto chain, chain_path_secrets(leaf_secret, result.filtered_path.size() + 1));
  MLS_ASSIGN(auto pairs, node_key_pairs(chain.secrets));
  // filtered_path[i] takes secret i + 1, because secret 0 is the leaf's. For a three-node path,
  // the chain has four secrets and the one after them is the commit secret.
  for (std::size_t i = 0; i < result.filtered_path.size(); ++i) {
    const auto node = result.filtered_path[i];
    // The other two ParentNode fields start empty; chain_parent_hashes fills in parent_hash
    // afterwards.
    tree.set_node(node, Node{ParentNode{pairs[i + 1].public_key, {}, {}}});
    result.private_keys.keys[node] = std::move(pairs[i + 1]);
    result.path_secrets.push_back(std::move(chain.secrets[i + 1]));
  }
  auto leaf_keys = std::move(pairs[0]);
  result.commit_secret = std::move(chain.next);

  // Runs only after every new public key is in place, since each parent hash covers its node's
  // key. It must also run before the leaf is signed, because the leaf's source carries the result.
  MLS_ASSIGN(auto leaf_parent_hash, chain_parent_hashes(tree, committer, result.filtered_path));
  LeafNode leaf = std::move(leaf_template);
  leaf.encryption_key = leaf_keys.public_key;
  leaf.signature_key = signer.public_key();
  leaf.leaf_node_source = CommitSource{leaf_parent_hash};
  // The leaf is signed last, after its keys and source are set, so the signature covers them at
  // the committer's position.
  MLS_TRY(sign_leaf_node(leaf, signer, LeafNodeGroupPosition{to_bytes(group_id), committer}));
  tree.set_node(node_of_leaf(committer), Node{std::move(leaf)});
  result.private_keys.keys[node_of_leaf(committer)] = std::move(leaf_keys);
  return result;
}

Result<UpdatePath> encrypt_path(const RatchetTree& tree, LeafIndex committer, const NewPath& path,
                                ByteView provisional_group_context, const std::set<LeafIndex>& excluded) {
  // Every (path node, resolution member) pair is one HPKE encryption; they are laid out in the order of the
  // UpdatePath and encrypted on the worker pool. The ephemeral keys are drawn first, in that order, so the
  // result is the serial one whatever the sharing.
  struct Target {
    // path_index indexes both filtered_path and path_secrets. public_key points into `tree`, which
    // is not changed during the call.
    std::size_t path_index;
    const Bytes* public_key;
  };
  UpdatePath update;
  update.leaf_node = *tree.leaf_node(committer);
  std::vector<Target> targets;
  for (std::size_t i = 0; i < path.filtered_path.size(); ++i) {
    auto node = path.filtered_path[i];
    update.nodes.push_back(UpdatePathNode{*tree.encryption_key(node), {}});
    for (auto target : encryption_targets(tree, copath_child(node, committer), excluded))
      targets.push_back({i, tree.encryption_key(target)});
  }
  // One random block holds every ephemeral key, drawn serially: target t takes slice t, whichever
  // worker runs it.
  MLS_ASSIGN(auto ephemeral_keys, crypto::random_bytes(targets.size() * crypto::kX25519KeyLength));
  MLS_ASSIGN(auto encryptor, LabelledEncryptor::make("UpdatePathNode", provisional_group_context));
  std::vector<HPKECiphertext> ciphertexts(targets.size());
  MLS_TRY(parallel::for_each_index(targets.size(), [&](std::size_t t) -> Status {
    const ByteView ephemeral =
        ByteView(ephemeral_keys).subspan(t * crypto::kX25519KeyLength, crypto::kX25519KeyLength);
    MLS_ASSIGN(ciphertexts[t], encryptor.encrypt(*targets[t].public_key,
                                                 path.path_secrets[targets[t].path_index], ephemeral));
    return {};
  }));
  // Ciphertexts are appended in target order, so each node lists them in the resolution order that
  // decrypt_path indexes by.
  for (std::size_t t = 0; t < targets.size(); ++t)
    update.nodes[targets[t].path_index].encrypted_path_secret.push_back(std::move(ciphertexts[t]));
  return update;
}

Status put_received_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path) {
  // This check is what makes the get_if dereference further down safe.
  if (path.leaf_node.source() != LeafNodeSource::commit)
    return Error{"the UpdatePath's leaf node is not of source commit"};
  auto filtered_path = tree.filtered_direct_path(sender);
  // A length mismatch is rejected before the tree is touched. The parent-hash check below runs
  // only after the new path has been written.
  if (filtered_path.size() != path.nodes.size())
    return Error{"the UpdatePath has " + std::to_string(path.nodes.size()) +
                 " nodes for a filtered path of " + std::to_string(filtered_path.size())};
  tree.blank_direct_path(sender);
  for (std::size_t i = 0; i < filtered_path.size(); ++i)
    tree.set_node(filtered_path[i], Node{ParentNode{path.nodes[i].encryption_key, {}, {}}});
  MLS_ASSIGN(auto leaf_parent_hash, chain_parent_hashes(tree, sender, filtered_path));
  if (path.leaf_node.leaf_node_source.get_if<CommitSource>()->parent_hash != leaf_parent_hash)
    return Error{"the UpdatePath's leaf node carries a wrong parent hash"};
  tree.set_node(node_of_leaf(sender), Node{path.leaf_node});
  return {};
}

Result<NodeIndex> path_node_above(const RatchetTree& tree, LeafIndex sender, LeafIndex receiver) {
  // The filtered path runs upward from the leaf, so the first node covering the receiver is the
  // lowest one.
  for (auto node : tree.filtered_direct_path(sender))
    if (in_subtree(node_of_leaf(receiver), node)) return node;
  return Error{"leaf " + std::to_string(receiver) + " lies under no node of the sender's path"};
}

Result<ReceivedPathSecrets> decrypt_path(const RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                         ByteView provisional_group_context,
                                         const std::set<LeafIndex>& excluded, TreePrivateKeys& keys) {
  auto filtered_path = tree.filtered_direct_path(sender);
  MLS_ASSIGN(auto first_node, path_node_above(tree, sender, keys.leaf));
  // first_node was taken from this same filtered path, so the search finds it.
  auto first = static_cast<std::size_t>(std::find(filtered_path.begin(), filtered_path.end(), first_node) -
                                        filtered_path.begin());
  // The receiver recomputes the targets on its own tree; they have to match the sender's for the
  // ciphertext indices to line up.
  auto targets = encryption_targets(tree, copath_child(first_node, sender), excluded);
  const auto& ciphertexts = path.nodes[first].encrypted_path_secret;
  if (ciphertexts.size() != targets.size())
    return Error{"UpdatePath node " + std::to_string(first_node) + " has " +
                 std::to_string(ciphertexts.size()) + " ciphertexts for a resolution of " +
                 std::to_string(targets.size())};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto* pair = keys.find(targets[i]);
    // Targets the receiver holds no key for are skipped. The first key it does hold decides the
    // outcome: a failed decryption returns an error rather than trying the next target.
    if (pair == nullptr) continue;
    MLS_ASSIGN(auto path_secret,
               decrypt_with_label(pair->private_key, "UpdatePathNode", provisional_group_context,
                                  ciphertexts[i].kem_output, ciphertexts[i].ciphertext));
    MLS_ASSIGN(auto commit_secret, adopt_path_secret(tree, sender, first_node, path_secret, keys));
    return ReceivedPathSecrets{std::move(commit_secret), first_node, std::move(path_secret)};
  }
  return Error{"no private key for any node the path secret of node " + std::to_string(first_node) +
               " is encrypted to"};
}

Result<SecureBytes> adopt_path_secret(const RatchetTree& tree, LeafIndex sender, NodeIndex node,
                                      ByteView path_secret, TreePrivateKeys& keys) {
  auto filtered_path = tree.filtered_direct_path(sender);
  auto position = std::find(filtered_path.begin(), filtered_path.end(), node);
  if (position == filtered_path.end())
    return Error{"node " + std::to_string(node) + " is not on the committer's filtered direct path"};
  MLS_ASSIGN(auto commit_secret,
             derive_up_path(tree, filtered_path, static_cast<std::size_t>(position - filtered_path.begin()),
                            path_secret, keys));
  // After derivation, keys of nodes that were since replaced, such as old keys on this path, no
  // longer match the tree and are dropped.
  keys.prune(tree);
  return commit_secret;
}

}  // namespace mls
