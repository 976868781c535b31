#pragma once
// TreeKEM (RFC 9420 sections 7.4-7.6): the path secrets a committer derives for its filtered direct path,
// the UpdatePath that carries them to the rest of the group, and the receivers' side of it. Both sides work
// in two steps, because the path is encrypted under the provisional GroupContext, whose tree hash is that
// of the tree with the new path in place: first the tree is changed, then the caller forms the context and
// the path secrets are encrypted or decrypted.
#include <map>
#include <set>
#include <vector>

#include "mls/codec/error.hpp"
#include "mls/codec/proposals.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/crypto/hpke.hpp"
#include "mls/tree/ratchet_tree.hpp"

namespace mls {

// The HPKE private keys a member holds: its own leaf's and those of parent nodes on its direct path, each
// with its public key so that keys of nodes that were since replaced or blanked can be recognised.
struct TreePrivateKeys {
  LeafIndex leaf = 0;
  std::map<NodeIndex, hpke::KeyPair> keys;

  // Drops the keys whose node is gone, blank or holds another public key now.
  void prune(const RatchetTree& tree);
  const hpke::KeyPair* find(NodeIndex node) const;
};

// DeriveSecret(path_secret, "node") turned into the node's key pair.
Result<hpke::KeyPair> node_key_pair(ByteView path_secret);
Result<SecureBytes> next_path_secret(ByteView path_secret);

// The committer's new path, in the tree already but not yet encrypted.
struct NewPath {
  std::vector<NodeIndex> filtered_path;
  std::vector<SecureBytes> path_secrets;  // one per node of filtered_path
  SecureBytes commit_secret;
  TreePrivateKeys private_keys;  // the committer's keys for the new path
};

// Replaces the committer's leaf and path in `tree` (which already reflects the commit's proposals): a fresh
// leaf key from `leaf_secret`, key pairs derived from the path secrets, parent hashes up the path, and the
// leaf signed with its parent hash at its position. `leaf_template` supplies the credential, capabilities,
// extensions and signature key.
Result<NewPath> put_new_path(RatchetTree& tree, LeafIndex committer, LeafNode leaf_template,
                             ByteView leaf_secret, const crypto::Ed25519Signer& signer, ByteView group_id);

// Encrypts each path secret to the resolution of its copath child, leaving out the leaves in `excluded`
// (members added by the same commit, who learn the path from the Welcome).
Result<UpdatePath> encrypt_path(const RatchetTree& tree, LeafIndex committer, const NewPath& path,
                                ByteView provisional_group_context, const std::set<LeafIndex>& excluded);

// Puts a received UpdatePath's leaf and public keys into `tree` after checking that it covers the sender's
// filtered direct path and that the leaf's parent hash matches the path.
Status put_received_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path);

struct ReceivedPathSecrets {
  SecureBytes commit_secret;
  NodeIndex first_node = 0;  // where the receiver's path secret enters the path
  SecureBytes path_secret;   // the path secret at first_node
};

// Decrypts the path secret meant for `keys.leaf` from a path already put into `tree`, derives the rest of
// the path from it, checks every derived public key against the tree, and stores the new private keys in
// `keys`.
Result<ReceivedPathSecrets> decrypt_path(const RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                         ByteView provisional_group_context,
                                         const std::set<LeafIndex>& excluded, TreePrivateKeys& keys);

// From the path secret of one node of `sender`'s filtered direct path (a joiner's GroupSecrets), the keys
// of that node and those above it, checked against the tree.
Result<SecureBytes> adopt_path_secret(const RatchetTree& tree, LeafIndex sender, NodeIndex node,
                                      ByteView path_secret, TreePrivateKeys& keys);

// The lowest node of `sender`'s filtered direct path above `receiver`.
Result<NodeIndex> path_node_above(const RatchetTree& tree, LeafIndex sender, LeafIndex receiver);

}  // namespace mls
