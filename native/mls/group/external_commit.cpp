/*
 * Runs external commits. join_by_external_commit builds a commit as an outsider from a GroupInfo.
 * It rebuilds the epoch from the GroupInfo alone, adds an ExternalInit and possibly a Remove of an
 * earlier leaf holding the same credential, then makes a new path and the next epoch. It returns a
 * Group whose next epoch is already pending. On the members' side, stage_commit calls
 * place_external_joiner after applying the other proposals, and this gives the committer's leaf
 * and the init_secret opened from the ExternalInit. check_external_commit_proposals limits which
 * proposals such a commit may carry.
 */
#include "mls/group/external_commit.hpp"

#include "mls/codec/codec.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls/framing/message_protection.hpp"
#include "mls/group/epoch.hpp"
#include "mls/group/proposal_list.hpp"
#include "mls/group/welcome.hpp"
#include "mls/key_schedule/transcript_hash.hpp"
#include "mls/tree/tree_validation.hpp"

namespace mls {

Result<std::pair<Group, CommitMessages>> join_by_external_commit(const GroupInfo& group_info,
                                                                 const Credential& credential,
                                                                 const crypto::Ed25519Signer& signer,
                                                                 GroupConfig config) {
  const GroupContext& context = group_info.group_context;
  MLS_ASSIGN(RatchetTree tree, verified_group_info_tree(group_info));
  MLS_ASSIGN(auto external_pub,
             extension_payload<ExternalPub>(group_info.extensions, ExtensionType::external_pub));
  // Without the group's external public key, no ExternalInit can be made, so a join needs a
  // GroupInfo that carries one.
  if (!external_pub) return Error{"the GroupInfo carries no external_pub"};
  // The kem_output goes into the ExternalInit proposal, and the matching init_secret replaces the
  // epoch's init_secret in next_epoch below.
  MLS_ASSIGN(ExternalInitSecret external_init, make_external_init(external_pub->external_pub));

  // The epoch as the GroupInfo shows it: all an outsider knows, and all the commit builds on.
  MLS_ASSIGN(Bytes interim,
             interim_transcript_hash(context.confirmed_transcript_hash, group_info.confirmation_tag));
  // This epoch has no private keys, empty secrets and a zero-leaf secret tree. enter_epoch
  // therefore sees an empty sender_data_secret and does not keep it as a past epoch.
  EpochState seen{context,
                  tree,
                  TreePrivateKeys{},
                  EpochSecrets{},
                  std::move(interim),
                  SecretTree({}, 0, config.ratchet_limits),
                  {}};

  Commit commit;
  // The ExternalInit comes first, and it and any Remove are inline, as
  // check_external_commit_proposals requires.
  commit.proposals.emplace_back(Proposal{ExternalInit{external_init.kem_output}});
  // Only the first leaf with an equal credential is removed, because of the break. This keeps the
  // commit within the single Remove the members accept.
  for (LeafIndex leaf = 0; leaf < tree.leaf_count(); ++leaf) {
    const LeafNode* node = tree.leaf_node(leaf);
    if (node != nullptr && node->credential == credential) {
      commit.proposals.emplace_back(Proposal{Remove{leaf}});
      break;
    }
  }
  const Sender self = NewMemberCommitSender{};
  MLS_ASSIGN(ProposalList proposals, resolve_proposals(seen, commit, self));
  // The returned joiners are ignored: an external commit has no Adds.
  apply_proposals(tree, proposals);

  // put_new_path gives the leaf its keys, source and signature.
  const LeafNode leaf_template{
      {}, signer.public_key(), credential, default_capabilities(), CommitSource{}, {}, {}};
  // The leaf is added after the Remove is applied, the same order place_external_joiner follows,
  // so both sides compute the same leaf index.
  const LeafIndex own = tree.add_leaf(leaf_template);
  MLS_ASSIGN(auto leaf_secret, crypto::random_bytes(kSecretLength));
  MLS_ASSIGN(NewPath path, put_new_path(tree, own, leaf_template, leaf_secret, signer, context.group_id));
  // The extensions stay those of the GroupInfo: unlike commit(), no GroupContextExtensions are
  // taken from the proposals.
  MLS_ASSIGN(GroupContext provisional, provisional_context(seen, tree, seen.context.extensions));
  MLS_ASSIGN(Bytes encoded_provisional, encode(provisional));
  // An empty set is passed, so no leaf is excluded from the path encryption.
  MLS_ASSIGN(commit.path, encrypt_path(tree, own, path, encoded_provisional, {}));

  FramedContent content{context.group_id, context.epoch, self, {}, std::move(commit)};
  MLS_ASSIGN(AuthenticatedContent authenticated,
             sign_content(WireFormat::mls_public_message, std::move(content), context, signer));
  MLS_ASSIGN(EpochState next,
             next_epoch(seen, std::move(provisional), std::move(tree), path.private_keys, authenticated,
                        external_init.init_secret, path.commit_secret, {}, Confirmation::kMake, config));
  MLS_ASSIGN(SignedGroupInfo next_group_info, make_group_info(next, own, signer));
  MLS_ASSIGN(PublicMessage message, protect_public(authenticated, context, {}));

  // The group starts in the GroupInfo's epoch with the commit pending and marked external, so
  // discard_pending_commit leaves it in place. The next epoch begins only on merge_pending_commit.
  GroupState state{config, std::move(seen), {}, PendingCommit{std::move(next), true}, true};
  return std::pair<Group, CommitMessages>{
      Group::from_state(std::move(state)),
      CommitMessages{MLSMessage{ProtocolVersion::mls10, std::move(message)}, std::nullopt,
                     MLSMessage{ProtocolVersion::mls10, std::move(next_group_info.group_info)}}};
}

Status check_external_commit_proposals(const Commit& commit, const ProposalList& list) {
  // Every proposal must be inline. A Remove counted by `list.removes` can be at most one, and Adds
  // and Updates are refused outright.
  for (const auto& entry : commit.proposals)
    if (!entry.holds<Proposal>()) return Error{"an external commit with a proposal by reference"};
  if (!list.adds.empty() || !list.updates.empty())
    return Error{"an external commit with Add or Update proposals"};
  if (list.removes.size() > 1) return Error{"an external commit with more than one Remove"};
  return {};
}

Result<ExternalJoiner> place_external_joiner(const EpochState& current, RatchetTree& tree,
                                             const ExternalInit& external_init, const UpdatePath& path) {
  // `tree` already has the commit's Remove applied. A rejoining device's earlier leaf, if removed,
  // no longer counts as holding its keys.
  for (LeafIndex leaf = 0; leaf < tree.leaf_count(); ++leaf) {
    const LeafNode* node = tree.leaf_node(leaf);
    if (node != nullptr && (node->signature_key == path.leaf_node.signature_key ||
                            node->encryption_key == path.leaf_node.encryption_key))
      return Error{"an external joiner whose keys are already in the group"};
  }
  // Only members hold external_secret, so only they can open the kem_output into the joiner's
  // init_secret.
  MLS_ASSIGN(SecureBytes init_secret,
             open_external_init(current.secrets.external_secret, external_init.kem_output));
  // The leaf index returned here becomes the committer's leaf for path checks and decryption in
  // stage_commit.
  const LeafIndex leaf = tree.add_leaf(path.leaf_node);
  return ExternalJoiner{leaf, std::move(init_secret)};
}

}  // namespace mls
