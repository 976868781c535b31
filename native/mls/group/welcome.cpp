// GroupInfo and Welcome (RFC 9420 section 12.4.3): what a committer sends to new members, and joining
// from it.
#include "mls/group/welcome.hpp"

#include "mls/codec/codec.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls/group/epoch.hpp"
#include "mls/group/group.hpp"
#include "mls/group/proposal_list.hpp"
#include "mls/key_schedule/transcript_hash.hpp"
#include "mls/parallel/worker_pool.hpp"
#include "mls/tree/tree_validation.hpp"

namespace mls {

// Signs the epoch's GroupInfo, carrying the ratchet tree and external public key as extensions,
// and returns it together with its full encoding so a caller can encrypt it without encoding it
// again.
Result<SignedGroupInfo> make_group_info(const EpochState& epoch, LeafIndex signer_leaf,
                                        const crypto::Ed25519Signer& signer) {
  GroupInfo group_info;
  group_info.group_context = epoch.context;
  // Room for every node at its largest common size (a leaf with a few extensions), so that the encoding
  // of a large tree is not copied from buffer to growing buffer.
  constexpr std::size_t kNodeSizeBound = 384;
  MLS_ASSIGN(auto tree,
             encode(epoch.tree.extension_nodes(), std::size_t{epoch.tree.node_count()} * kNodeSizeBound));
  // Taken before the tree is moved into its extension; it sizes the buffer for the signed content
  // below.
  const std::size_t tree_size = tree.size();
  // Derived from the epoch's external secret, so every member of the epoch derives the same key
  // pair; only the public half is sent.
  MLS_ASSIGN(auto external, external_key_pair(epoch.secrets.external_secret));
  MLS_ASSIGN(auto external_pub, encode(ExternalPub{external.public_key}));
  // Moved in one by one: a list of braces would copy the tree.
  group_info.extensions.reserve(2);
  group_info.extensions.push_back(Extension{ExtensionType::ratchet_tree, std::move(tree)});
  group_info.extensions.push_back(Extension{ExtensionType::external_pub, std::move(external_pub)});
  group_info.confirmation_tag =
      make_confirmation_tag(epoch.secrets.confirmation_key, epoch.context.confirmed_transcript_hash);
  group_info.signer = signer_leaf;
  // A GroupInfo's encoding is its to-be-signed content followed by the signature: the content, tree and
  // all, is encoded once for both.
  constexpr std::size_t kOtherFieldsBound = 4096;  // room for the context, external_pub, tag and signature
  MLS_ASSIGN(Bytes encoded, encode(group_info.signed_content(), tree_size + kOtherFieldsBound));
  MLS_ASSIGN(group_info.signature, sign_with_label(signer, "GroupInfoTBS", encoded));
  MLS_ASSIGN(const Bytes signature, encode(group_info.signature));
  // After the append, encoded is the whole GroupInfo, without the tree being encoded a second
  // time.
  encoded.insert(encoded.end(), signature.begin(), signature.end());
  return SignedGroupInfo{std::move(group_info), std::move(encoded)};
}

// An encoding failure counts as a signature that does not verify.
bool verify_group_info_signature(const GroupInfo& group_info, ByteView signature_public_key) {
  auto to_be_signed = encode(group_info.signed_content());
  return to_be_signed &&
         verify_with_label(signature_public_key, "GroupInfoTBS", *to_be_signed, group_info.signature);
}

// key_packages and joiners are read in step: joiners[i] must be the leaf where key_packages[i]
// sits in the next tree, and welcome.secrets comes out in the same order.
Result<Welcome> make_welcome(const EpochState& next, ByteView encoded_group_info, LeafIndex committer,
                             const NewPath& path, const std::vector<KeyPackage>& key_packages,
                             const std::vector<LeafIndex>& joiners, const std::vector<PreSharedKeyID>& psks) {
  Welcome welcome;
  welcome.cipher_suite = kCipherSuite;
  MLS_ASSIGN(auto key, welcome_key(next.secrets.welcome_secret));
  MLS_ASSIGN(welcome.encrypted_group_info,
             crypto::aead_seal(kSuiteAead, key.key, key.nonce, {}, encoded_group_info));
  // Every joiner's secrets are sealed under the same context, the encrypted GroupInfo, which is hashed
  // once; the encryptions go to the worker pool, their ephemeral keys drawn first, in order.
  MLS_ASSIGN(auto encryptor, LabelledEncryptor::make("Welcome", welcome.encrypted_group_info));
  // One draw for all ephemeral keys before the parallel loop: under a deterministic random source
  // each joiner's key depends on its index alone, not on which thread reaches it first. With four
  // joiners, joiner 2's key starts two key lengths in.
  MLS_ASSIGN(auto ephemeral_keys, crypto::random_bytes(key_packages.size() * crypto::kX25519KeyLength));
  // Sized before the loop, so each task writes only its own slot and none grows the vector.
  welcome.secrets.resize(key_packages.size());
  MLS_TRY(parallel::for_each_index(key_packages.size(), [&](std::size_t i) -> Status {
    GroupSecrets secrets{next.secrets.joiner_secret, std::nullopt, psks};
    // The node above both leaves on the committer's path; if the filtered path holds it, the
    // joiner gets that node's path secret, otherwise no path secret at all.
    MLS_ASSIGN(auto node, path_node_above(next.tree, committer, joiners[i]));
    for (std::size_t j = 0; j < path.filtered_path.size(); ++j)
      if (path.filtered_path[j] == node) secrets.path_secret = PathSecret{path.path_secrets[j]};
    MLS_ASSIGN(auto plaintext, encode(secrets));
    const ByteView ephemeral =
        ByteView(ephemeral_keys).subspan(i * crypto::kX25519KeyLength, crypto::kX25519KeyLength);
    MLS_ASSIGN(welcome.secrets[i].encrypted_group_secrets,
               encryptor.encrypt(key_packages[i].init_key, plaintext, ephemeral));
    // The reference is what open_welcome matches against the joiner's stored bundles.
    MLS_ASSIGN(welcome.secrets[i].new_member, key_package_ref(key_packages[i]));
    return {};
  }));
  return welcome;
}

// The first entry whose reference the lookup knows is opened; any failure after that match is
// returned at once rather than trying later entries.
Result<OpenedWelcome> open_welcome(const Welcome& welcome, const KeyPackageLookup& key_packages,
                                   const PskLookup& psks) {
  if (welcome.cipher_suite != kCipherSuite) return Error{"Welcome of an unsupported cipher suite"};
  for (const auto& entry : welcome.secrets) {
    auto bundle = key_packages(entry.new_member);
    if (!bundle) continue;
    OpenedWelcome opened{std::move(*bundle), {}, {}, {}};
    MLS_ASSIGN(auto plaintext,
               decrypt_with_label(opened.key_package.init_private_key, "Welcome",
                                  welcome.encrypted_group_info, entry.encrypted_group_secrets.kem_output,
                                  entry.encrypted_group_secrets.ciphertext));
    MLS_ASSIGN(opened.secrets, decode<GroupSecrets>(plaintext));
    // The PSK secret is needed before the GroupInfo can be opened, since the welcome secret is
    // derived from it and the joiner secret.
    MLS_ASSIGN(opened.psk_secret, psk_secret_of(opened.secrets.psks, psks));
    // welcome_secret does not depend on the GroupContext, which only the GroupInfo reveals.
    MLS_ASSIGN(auto early,
               derive_epoch_secrets_from_joiner(opened.secrets.joiner_secret, opened.psk_secret, {}));
    MLS_ASSIGN(auto key, welcome_key(early.welcome_secret));
    MLS_ASSIGN(auto group_info_bytes,
               crypto::aead_open(kSuiteAead, key.key, key.nonce, {}, welcome.encrypted_group_info));
    MLS_ASSIGN(opened.group_info, decode<GroupInfo>(group_info_bytes));
    // Checked apart from the Welcome's own suite, which an outer field alone declares.
    if (opened.group_info.group_context.cipher_suite != kCipherSuite)
      return Error{"GroupInfo of an unsupported cipher suite"};
    return opened;
  }
  // Also the result for a Welcome with no entries.
  return Error{"the Welcome is for none of this member's key packages"};
}

// The tree in the GroupInfo's ratchet_tree extension wins; the caller's tree is used only when
// that extension is absent.
Result<RatchetTree> verified_group_info_tree(const GroupInfo& group_info,
                                             std::optional<RatchetTreeNodes> ratchet_tree) {
  const auto& context = group_info.group_context;
  MLS_ASSIGN(auto nodes,
             extension_payload<RatchetTreeNodes>(group_info.extensions, ExtensionType::ratchet_tree));
  if (!nodes) nodes = std::move(ratchet_tree);
  if (!nodes) return Error{"the GroupInfo carries no ratchet tree"};
  MLS_ASSIGN(auto tree, RatchetTree::from_nodes(std::move(*nodes)));
  // The signature first: it is cheap, and a forged GroupInfo is refused before its whole tree is hashed.
  const auto* signer_leaf = tree.leaf_node(group_info.signer);
  // A signer index outside the tree or on a blank leaf is refused the same as a bad signature.
  if (signer_leaf == nullptr || !verify_group_info_signature(group_info, signer_leaf->signature_key))
    return Error{"the GroupInfo's signature does not verify"};
  // The tree must match the group id, tree hash and extensions the signed context carries.
  MLS_TRY(validate_tree(tree, {context.group_id, context.tree_hash, context.extensions}));
  return tree;
}

Result<Group> Group::join(const Welcome& welcome, const KeyPackageLookup& key_packages, GroupConfig config,
                          const PskLookup& psks, std::optional<RatchetTreeNodes> ratchet_tree) {
  MLS_ASSIGN(auto opened, open_welcome(welcome, key_packages, psks));
  const auto& group_info = opened.group_info;
  const auto& context = group_info.group_context;
  // A reinitialised or branched group is joined at its first epoch only.
  for (const auto& id : opened.secrets.psks)
    if (const auto* resumption = id.psk.get_if<ResumptionPsk>();
        resumption && resumption->usage != ResumptionPSKUsage::application && context.epoch != 1)
      return Error{"a reinit or branch resumption PSK in the Welcome of a group past its first epoch"};
  MLS_ASSIGN(auto tree, verified_group_info_tree(group_info, std::move(ratchet_tree)));

  const auto& own_leaf_node = opened.key_package.key_package.leaf_node;
  std::optional<LeafIndex> own;
  // Own leaf found by comparing whole leaf nodes with the key package's; the loop stops at the
  // first match.
  for (LeafIndex leaf = 0; leaf < tree.leaf_count() && !own; ++leaf)
    if (const auto* node = tree.leaf_node(leaf); node != nullptr && *node == own_leaf_node) own = leaf;
  if (!own) return Error{"the ratchet tree does not hold this member's key package"};

  TreePrivateKeys keys{*own, {}};
  // The joiner starts knowing only its own leaf's private key, taken from its key package.
  keys.keys[tree_math::node_of_leaf(*own)] =
      hpke::KeyPair{opened.key_package.encryption_private_key, own_leaf_node.encryption_key};
  // Present only when the committer's path covered the node above this leaf; adopting it fills
  // keys for the nodes that secret leads to.
  if (opened.secrets.path_secret) {
    MLS_ASSIGN(auto node, path_node_above(tree, group_info.signer, *own));
    MLS_TRY(adopt_path_secret(tree, group_info.signer, node, opened.secrets.path_secret->path_secret, keys));
  }
  MLS_ASSIGN(auto encoded_context, encode(context));
  // Derived again, now with the encoded context that open_welcome lacked, so these epoch secrets
  // are bound to the group's context.
  MLS_ASSIGN(auto secrets, derive_epoch_secrets_from_joiner(opened.secrets.joiner_secret, opened.psk_secret,
                                                            encoded_context));
  MLS_ASSIGN(auto epoch,
             joined_epoch(group_info, std::move(tree), std::move(keys), std::move(secrets), config));
  return Group(GroupState{config, std::move(epoch), {}, std::nullopt, true});
}

Result<GroupInfo> Group::group_info(const crypto::Ed25519Signer& signer) const {
  // The encoding made alongside is dropped; only the GroupInfo is returned.
  MLS_ASSIGN(auto made, make_group_info(state_.epoch, own_leaf(), signer));
  return std::move(made.group_info);
}

}  // namespace mls
