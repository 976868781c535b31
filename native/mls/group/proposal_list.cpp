/*
 * Turns a commit's proposal entries into a ProposalList and checks it. resolve_proposals takes
 * each entry inline or looks it up by reference among the epoch's stored proposals and sorts it
 * through add_proposal. It then applies the whole-commit rules (ReInit alone, PSK usage,
 * ExternalInit exactly for external commits) and finally check_members for the rules that depend
 * on the tree. path_required and apply_proposals then act on the resolved list, and psk_secret_of
 * turns its PSK ids into the psk_secret through a lookup.
 */
#include "mls/group/proposal_list.hpp"

#include <set>
#include <string_view>
#include <unordered_set>

#include "mls/codec/codec.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls/group/external_commit.hpp"
#include "mls/key_schedule/psk.hpp"
#include "mls/tree/tree_validation.hpp"

namespace mls {

namespace {

// Bytes as a hashable view, for sets that look keys up without copying them.
std::string_view as_text(const Bytes& bytes) {
  // The view borrows the Bytes' storage, so the sets built from it stay valid only while the
  // KeyPackages and tree nodes they point into are alive and unchanged.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Status check_psk_id(const PreSharedKeyID& id) {
  // A nonce of any other length, such as 16 bytes, is refused before the key is ever looked up.
  if (id.psk_nonce.size() != kSecretLength)
    return Error{"a PreSharedKey proposal whose nonce is not 32 bytes"};
  return {};
}

// `sender` is the proposal's stored sender for a reference and the committer for an inline
// proposal, so an inline Update is attributed to the committer's leaf and then refused by
// check_members. Duplicate Removes and Updates are left for check_members; ExternalInit,
// GroupContextExtensions and ReInit may appear once.
Status add_proposal(ProposalList& list, const Proposal& proposal, const Sender& sender) {
  switch (proposal.tag()) {
    case ProposalType::add:
      list.adds.push_back(proposal.get_if<Add>()->key_package);
      return {};
    case ProposalType::remove:
      list.removes.push_back(proposal.get_if<Remove>()->removed);
      return {};
    case ProposalType::update: {
      const auto* member = sender.get_if<MemberSender>();
      if (member == nullptr) return Error{"an Update proposal from a non-member"};
      list.updates.emplace_back(member->leaf_index, proposal.get_if<Update>()->leaf_node);
      return {};
    }
    case ProposalType::psk:
      list.psks.push_back(proposal.get_if<PreSharedKey>()->psk);
      // The id is kept before its nonce is checked; an error ends resolve_proposals, so the
      // partial list is discarded.
      return check_psk_id(list.psks.back());
    case ProposalType::external_init:
      if (list.external_init) return Error{"a commit with more than one ExternalInit proposal"};
      list.external_init = *proposal.get_if<ExternalInit>();
      return {};
    case ProposalType::group_context_extensions:
      if (list.group_context_extensions)
        return Error{"a commit with more than one GroupContextExtensions proposal"};
      list.group_context_extensions = proposal.get_if<GroupContextExtensions>()->extensions;
      return {};
    case ProposalType::reinit:
      if (list.reinit) return Error{"a commit with more than one ReInit proposal"};
      list.reinit = *proposal.get_if<ReInit>();
      return {};
  }
  // A tag that none of the cases handle falls out of the switch to this error.
  return Error{"unknown proposal type " + std::to_string(static_cast<int>(proposal.tag()))};
}

// Checks the rules that need the tree. Removed leaves must hold members and be distinct, and
// updates must be distinct, not removed, valid, and must rotate the encryption key. The committer
// may neither remove nor update itself, new extensions must suit the members who stay, and added
// keys may collide neither with each other nor with remaining members.
Status check_members(const EpochState& epoch, const ProposalList& list, const Sender& committer) {
  const auto& tree = epoch.tree;
  std::set<LeafIndex> removed;
  for (auto leaf : list.removes) {
    if (tree.leaf_node(leaf) == nullptr)
      return Error{"Remove of leaf " + std::to_string(leaf) + ", which holds no member"};
    if (!removed.insert(leaf).second) return Error{"leaf " + std::to_string(leaf) + " removed twice"};
  }
  std::set<LeafIndex> updated;
  for (const auto& [leaf, leaf_node] : list.updates) {
    // Removes are checked first, so `removed` is complete here.
    if (removed.contains(leaf)) return Error{"leaf " + std::to_string(leaf) + " both updated and removed"};
    if (!updated.insert(leaf).second) return Error{"leaf " + std::to_string(leaf) + " updated twice"};
    if (leaf_node.source() != LeafNodeSource::update)
      return Error{"an Update whose leaf node is not of source update"};
    // Checked against next_extensions: an Update must suit the context the commit produces,
    // whether or not the commit changes it.
    auto valid = validate_leaf_node(leaf_node, LeafNodeGroupPosition{epoch.context.group_id, leaf},
                                    list.next_extensions(epoch));
    if (!valid) return Error{"Update: " + valid.error().message};
    if (leaf_node.encryption_key == tree.leaf_node(leaf)->encryption_key)
      return Error{"an Update that keeps the old encryption key"};
  }
  if (const auto* member = committer.get_if<MemberSender>()) {
    if (removed.contains(member->leaf_index)) return Error{"a commit that removes its own sender"};
    if (updated.contains(member->leaf_index)) return Error{"a commit covering its own sender's Update"};
  }
  // New group context extensions must suit every member who stays (an updated one as updated, checked
  // above with the leaf).
  if (list.group_context_extensions) {
    // Removed leaves leave the group and need no support; updated leaves were already checked with
    // their new leaf node.
    for (LeafIndex leaf = 0; leaf < tree.leaf_count(); ++leaf) {
      const auto* node = tree.leaf_node(leaf);
      if (node == nullptr || removed.contains(leaf) || updated.contains(leaf)) continue;
      auto supported = check_group_extensions_supported(*node, *list.group_context_extensions);
      if (!supported)
        return Error{"GroupContextExtensions: leaf " + std::to_string(leaf) + " " +
                     supported.error().message};
    }
  }
  // Signature and encryption keys are unique among the members after the commit. The added members' keys
  // are gathered first and the members then looked up among them, so that a commit adding few members
  // costs one pass over the tree and no copy of its keys.
  std::unordered_set<std::string_view> added_signature_keys;
  std::unordered_set<std::string_view> added_encryption_keys;
  // Each added package is checked against the next epoch's extensions; an insert returning false
  // means two Adds in this commit share a key.
  for (const auto& key_package : list.adds) {
    auto valid = validate_key_package(key_package, list.next_extensions(epoch));
    if (!valid) return Error{"Add: " + valid.error().message};
    if (!added_signature_keys.insert(as_text(key_package.leaf_node.signature_key)).second)
      return Error{"Add of a member whose signature key is already in the group"};
    if (!added_encryption_keys.insert(as_text(key_package.leaf_node.encryption_key)).second)
      return Error{"Add of a member whose encryption key is already in the group"};
  }
  // With no Adds both sets are empty, and the pass over the tree could find nothing.
  if (list.adds.empty()) return {};
  for (LeafIndex leaf = 0; leaf < tree.leaf_count(); ++leaf) {
    const auto* node = tree.leaf_node(leaf);
    // Removed leaves are skipped, so one commit may remove a member and add a package carrying
    // that member's keys.
    if (node == nullptr || removed.contains(leaf)) continue;
    if (added_signature_keys.contains(as_text(node->signature_key)))
      return Error{"Add of a member whose signature key is already in the group"};
    if (added_encryption_keys.contains(as_text(node->encryption_key)))
      return Error{"Add of a member whose encryption key is already in the group"};
  }
  return {};
}

}  // namespace

Result<ProposalList> resolve_proposals(const EpochState& epoch, const Commit& commit,
                                       const Sender& committer) {
  ProposalList list;
  // Entries are handled in commit order, and the first rule failure returns its error.
  for (const auto& entry : commit.proposals) {
    if (const auto* proposal = entry.get_if<Proposal>()) {
      MLS_TRY(add_proposal(list, *proposal, committer));
      continue;
    }
    // An entry that is not a Proposal is taken to be a ProposalRef.
    auto stored = epoch.proposals.find(*entry.get_if<ProposalRef>());
    if (stored == epoch.proposals.end()) return Error{"a commit refers to an unknown proposal"};
    if (stored->second.proposal.tag() == ProposalType::external_init)
      return Error{"an ExternalInit proposal by reference"};
    MLS_TRY(add_proposal(list, stored->second.proposal, stored->second.sender));
  }
  // This counts the commit's entries, not the list's, so a ReInit with any other entry, inline or
  // by reference, fails: a ReInit plus an Add makes 2 entries.
  if (list.reinit && commit.proposals.size() != 1) return Error{"a ReInit proposal beside other proposals"};
  // Resumption PSKs of a reinitialised or branched group belong only to the commit that starts it.
  for (const auto& id : list.psks)
    if (const auto* resumption = id.psk.get_if<ResumptionPsk>();
        resumption && resumption->usage != ResumptionPSKUsage::application && epoch.context.epoch != 0)
      return Error{"a PreSharedKey proposal of a reinit or branch resumption PSK outside a new group"};
  // A ReInit may keep or raise the protocol version, never lower it.
  if (list.reinit && list.reinit->version < epoch.context.version)
    return Error{"a ReInit to an older protocol version"};
  // An external committer is exactly a new_member_commit sender. External commits require
  // ExternalInit and member commits forbid it, so one comparison covers both cases.
  bool external = committer.tag() == SenderType::new_member_commit;
  if (list.external_init.has_value() != external)
    return Error{external ? "an external commit without ExternalInit" : "ExternalInit in a member's commit"};
  if (external) MLS_TRY(check_external_commit_proposals(commit, list));
  // The tree rules run last, after the checks that need only the list have passed.
  MLS_TRY(check_members(epoch, list, committer));
  return list;
}

// E.g. a commit of only Adds, only PSKs, or a lone ReInit needs no path, while an empty commit or
// one with a single Remove does.
bool path_required(const ProposalList& proposals) {
  return !proposals.updates.empty() || !proposals.removes.empty() || proposals.external_init.has_value() ||
         proposals.group_context_extensions.has_value() ||
         (proposals.adds.empty() && proposals.psks.empty() && !proposals.reinit);
}

// Updates go first while every updated leaf still holds its member. Removes come before adds, so
// an added member can take a leaf that a removal just blanked; a member removed from leaf 1 and
// replaced in the same commit leaves the newcomer at leaf 1.
std::vector<LeafIndex> apply_proposals(RatchetTree& tree, const ProposalList& proposals) {
  for (const auto& [leaf, leaf_node] : proposals.updates) tree.update_leaf(leaf, leaf_node);
  for (auto leaf : proposals.removes) tree.remove_leaf(leaf);
  std::vector<LeafIndex> joiners;
  for (const auto& key_package : proposals.adds) joiners.push_back(tree.add_leaf(key_package.leaf_node));
  return joiners;
}

Result<SecureBytes> psk_secret_of(const std::vector<PreSharedKeyID>& ids, const PskLookup& psks) {
  std::vector<PskWithSecret> with_secrets;
  for (const auto& id : ids) {
    // An empty lookup counts as knowing no key, so any id then fails with "unknown pre-shared
    // key"; with no ids, derive_psk_secret gets an empty list.
    auto secret = psks ? psks(id) : std::nullopt;
    if (!secret) return Error{"unknown pre-shared key"};
    with_secrets.push_back(PskWithSecret{id, std::move(*secret)});
  }
  return derive_psk_secret(with_secrets);
}

}  // namespace mls
