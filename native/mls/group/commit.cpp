// Commits (RFC 9420 section 12.4): making one as a member, and checking a received one up to the point
// where it can be merged.
#include <algorithm>

#include "mls/codec/codec.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls/framing/message_protection.hpp"
#include "mls/group/epoch.hpp"
#include "mls/group/external_commit.hpp"
#include "mls/group/group.hpp"
#include "mls/group/proposal_list.hpp"
#include "mls/group/welcome.hpp"
#include "mls/tree/tree_validation.hpp"

namespace mls {

// Covers the stored Add and Remove proposals by reference, then the caller's Removes not already
// covered, then new Adds and other proposals. It applies them to a copy of the tree, makes a fresh
// UpdatePath and derives the next epoch. The current epoch is unchanged: the result is kept as the
// pending commit until merge_pending_commit.
Result<CommitMessages> Group::commit(const std::vector<LeafIndex>& removed,
                                     const std::vector<KeyPackage>& added,
                                     const crypto::Ed25519Signer& signer, const std::vector<Proposal>& others,
                                     const PskLookup& psks) {
  MLS_TRY(check_active());
  // Only one commit of this member's own can be pending. discard_pending_commit or a merge clears
  // it.
  if (state_.pending_commit) return Error{"a commit is already pending"};
  const EpochState& current = state_.epoch;
  const Sender self = MemberSender{own_leaf()};
  const LeafNode& own_leaf_node = *current.tree.leaf_node(own_leaf());
  // Receivers verify the commit against the signature key in this member's leaf, so a different
  // signer would make it fail there.
  if (own_leaf_node.signature_key != signer.public_key())
    return Error{"the signer is not this member's signature key"};

  // Received Add and Remove proposals go in by reference; a Remove asked for again is not repeated.
  Commit commit;
  std::set<LeafIndex> covered;
  // Only stored Add and Remove proposals are covered here; other kinds stay stored but uncovered.
  // A Remove of this member's own leaf is skipped. If Remove(3) is stored twice, the second insert
  // into `covered` fails and only one goes in.
  for (const auto& [ref, stored] : current.proposals) {
    const auto* remove = stored.proposal.get_if<Remove>();
    if (!remove && !stored.proposal.holds<Add>()) continue;
    if (remove && (remove->removed == own_leaf() || !covered.insert(remove->removed).second)) continue;
    commit.proposals.emplace_back(ProposalRef(ref));
  }
  // A caller's Remove is dropped when a stored Remove of the same leaf already covers it, and is
  // checked only against those stored ones.
  for (auto leaf : removed)
    if (!covered.contains(leaf)) commit.proposals.emplace_back(Proposal{Remove{leaf}});
  for (const auto& key_package : added) commit.proposals.emplace_back(Proposal{Add{key_package}});
  for (const auto& proposal : others) commit.proposals.emplace_back(proposal);

  MLS_ASSIGN(auto proposals, resolve_proposals(current, commit, self));
  RatchetTree tree = current.tree;
  // apply_proposals returns the leaves where Adds landed. These joiners are left out of the path
  // encryption and get the Welcome below.
  auto joiners = apply_proposals(tree, proposals);
  // A fresh leaf secret per commit; put_new_path derives the new path keys from it into the copied
  // tree.
  MLS_ASSIGN(auto leaf_secret, crypto::random_bytes(kSecretLength));
  MLS_ASSIGN(auto path, put_new_path(tree, own_leaf(), own_leaf_node, leaf_secret, signer, group_id()));
  MLS_ASSIGN(auto provisional, provisional_context(current, tree, proposals.next_extensions(current)));
  MLS_ASSIGN(auto encoded_provisional, encode(provisional));
  // The path is encrypted under the encoded provisional context and excludes the joiners.
  // stage_commit passes the same context and joiner set to decrypt_path.
  MLS_ASSIGN(commit.path, encrypt_path(tree, own_leaf(), path, encoded_provisional,
                                       std::set<LeafIndex>(joiners.begin(), joiners.end())));

  FramedContent content{group_id(), epoch(), self, {}, std::move(commit)};
  MLS_ASSIGN(auto authenticated,
             sign_content(WireFormat::mls_private_message, std::move(content), current.context, signer));
  MLS_ASSIGN(auto psk_secret, psk_secret_of(proposals.psks, with_own_psks(psks)));
  // kMake writes the confirmation tag into `authenticated`. This must happen before protect below,
  // or the message would go out without the tag.
  MLS_ASSIGN(auto next, next_epoch(current, std::move(provisional), std::move(tree), path.private_keys,
                                   authenticated, current.secrets.init_secret, path.commit_secret, psk_secret,
                                   Confirmation::kMake, state_.config));
  MLS_ASSIGN(auto group_info, make_group_info(next, own_leaf(), signer));
  std::optional<MLSMessage> welcome;
  // A Welcome is made only when the commit added someone.
  if (!joiners.empty()) {
    MLS_ASSIGN(auto made, make_welcome(next, group_info.encoded, own_leaf(), path, proposals.adds, joiners,
                                       proposals.psks));
    welcome = MLSMessage{ProtocolVersion::mls10, std::move(made)};
  }
  MLS_ASSIGN(auto message, protect(authenticated));
  // The pending commit is not external and records whether a ReInit was resolved, so
  // merge_pending_commit can end the group.
  state_.pending_commit = PendingCommit{std::move(next), false, proposals.reinit.has_value()};
  return CommitMessages{std::move(message), std::move(welcome),
                        MLSMessage{ProtocolVersion::mls10, std::move(group_info.group_info)}};
}

Result<StagedCommit> Group::stage_commit(const AuthenticatedContent& content, const PskLookup& psks,
                                         Member sender) {
  const EpochState& current = state_.epoch;
  // The content is expected to hold a Commit, as process passes only commit content here.
  const auto& commit = *content.content.content.get_if<Commit>();
  const auto* member = content.content.sender.get_if<MemberSender>();
  // For an external commit, 0 is a placeholder until place_external_joiner gives the joiner's leaf
  // below.
  LeafIndex committer = member != nullptr ? member->leaf_index : 0;

  MLS_ASSIGN(auto proposals, resolve_proposals(current, commit, content.content.sender));
  if (path_required(proposals) && !commit.path) return Error{"the commit lacks a required UpdatePath"};
  RatchetTree tree = current.tree;
  TreePrivateKeys keys = current.private_keys;
  auto joiners = apply_proposals(tree, proposals);
  // If this member's leaf is removed, it cannot decrypt the path. The staged result has no next
  // epoch, and merge_staged_commit then marks the group inactive.
  if (std::find(proposals.removes.begin(), proposals.removes.end(), own_leaf()) != proposals.removes.end())
    return StagedCommit{std::nullopt, std::move(sender), std::nullopt};
  SecureBytes init_secret = current.secrets.init_secret;
  // The joiner is placed after the other proposals are applied, so a Remove of its earlier leaf
  // takes effect first. The ExternalInit's init_secret then replaces the epoch's.
  if (member == nullptr) {  // an external commit: the joiner's leaf and init_secret
    MLS_ASSIGN(auto joiner, place_external_joiner(current, tree, *proposals.external_init, *commit.path));
    committer = sender.leaf_index = joiner.leaf;
    init_secret = std::move(joiner.init_secret);
  }

  if (commit.path) {
    const auto& path = *commit.path;
    auto leaf = validate_leaf_node(path.leaf_node, LeafNodeGroupPosition{group_id(), committer},
                                   current.context.extensions);
    if (!leaf) return Error{"the commit's new leaf node: " + leaf.error().message};
    // This is compared before put_received_path changes the tree, so it sees the old key. It is
    // skipped for external joiners, whose leaf is already the path's own leaf node.
    if (member != nullptr && path.leaf_node.encryption_key == tree.leaf_node(committer)->encryption_key)
      return Error{"the commit's new leaf node keeps the old encryption key"};
    MLS_TRY(put_received_path(tree, committer, path));
  }
  MLS_ASSIGN(auto provisional, provisional_context(current, tree, proposals.next_extensions(current)));
  // A commit without a path contributes a zero commit secret.
  SecureBytes commit_secret = zero_secret();
  if (commit.path) {
    MLS_ASSIGN(auto encoded_provisional, encode(provisional));
    MLS_ASSIGN(auto received, decrypt_path(tree, committer, *commit.path, encoded_provisional,
                                           std::set<LeafIndex>(joiners.begin(), joiners.end()), keys));
    commit_secret = std::move(received.commit_secret);
  }
  MLS_ASSIGN(auto psk_secret, psk_secret_of(proposals.psks, psks));
  // next_epoch takes a mutable reference. With kVerify it only reads the tag, so a copy keeps the
  // caller's content untouched.
  AuthenticatedContent checked = content;
  MLS_ASSIGN(auto next,
             next_epoch(current, std::move(provisional), std::move(tree), std::move(keys), checked,
                        init_secret, commit_secret, psk_secret, Confirmation::kVerify, state_.config));
  // No merge happens here: the staged commit carries the next epoch, the sender and any ReInit, to
  // be given to merge_staged_commit.
  return StagedCommit{std::move(next), std::move(sender), std::move(proposals.reinit)};
}

}  // namespace mls
