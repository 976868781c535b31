/*
 * Holds one member's state in a group and moves it through epochs. create builds a one-member
 * epoch 0. propose and encrypt sign and protect outgoing content under the current epoch. process
 * opens an incoming message, checks its sender and signature, and returns application data, a
 * proposal for store_proposal, or a staged commit. A pending commit of this member's own or a
 * staged commit from elsewhere becomes the current epoch through merge_pending_commit or
 * merge_staged_commit. Both go through enter_epoch, which keeps up to max_past_epochs earlier
 * epochs so late application messages can still be opened.
 */
#include "mls/group/group.hpp"

#include "mls/codec/codec.hpp"
#include "mls/crypto/labelled.hpp"
#include "mls/framing/message_protection.hpp"
#include "mls/group/epoch.hpp"
#include "mls/group/proposal_list.hpp"
#include "mls/key_schedule/transcript_hash.hpp"
#include "mls/tree/tree_hash.hpp"
#include "mls/tree/tree_validation.hpp"

namespace mls {

namespace {

std::optional<Member> member_of(const LeafNode* node, LeafIndex leaf) {
  // A blank leaf gives no member.
  if (node == nullptr) return std::nullopt;
  return Member{leaf, node->credential, node->signature_key};
}

std::optional<Member> member_at(const RatchetTree& tree, LeafIndex leaf) {
  return member_of(tree.leaf_node(leaf), leaf);
}

// A proposal that no commit could cover is refused when it arrives, so that it never blocks this member's
// own commits, which cover the stored ones.
Status check_proposal_alone(const Proposal& proposal, const RatchetTree& tree) {
  // Add needs a valid KeyPackage and Remove needs an occupied leaf. ExternalInit is always
  // refused, and GroupContextExtensions must be supported by every occupied leaf, with blank
  // leaves skipped. Any other kind passes.
  switch (proposal.tag()) {
    case ProposalType::add:
      return validate_key_package(proposal.get_if<Add>()->key_package);
    case ProposalType::remove: {
      auto leaf = proposal.get_if<Remove>()->removed;
      if (!member_at(tree, leaf))
        return Error{"Remove of leaf " + std::to_string(leaf) + ", which holds no member"};
      return {};
    }
    case ProposalType::external_init:
      return Error{"an ExternalInit proposal outside a commit"};
    case ProposalType::group_context_extensions:
      for (LeafIndex leaf = 0; leaf < tree.leaf_count(); ++leaf) {
        const auto* node = tree.leaf_node(leaf);
        if (node == nullptr) continue;
        auto supported =
            check_group_extensions_supported(*node, proposal.get_if<GroupContextExtensions>()->extensions);
        if (!supported)
          return Error{"GroupContextExtensions: leaf " + std::to_string(leaf) + " " +
                       supported.error().message};
      }
      return {};
    default:
      return {};
  }
}

Result<Bytes> proposal_ref(const AuthenticatedContent& content) {
  // The reference is taken over the encoded signed content, so sender and receivers compute the
  // same value from the same message.
  MLS_ASSIGN(auto encoded, encode(content));
  return make_proposal_ref(encoded);
}

}  // namespace

std::optional<Member> PastEpoch::member(LeafIndex leaf) const {
  // An index past the kept leaves or on a blank one gives no member.
  if (leaf >= leaves.size() || !leaves[leaf]) return std::nullopt;
  return member_of(leaves[leaf]->get_if<LeafNode>(), leaf);
}

Result<Group> Group::create(Bytes group_id, const Credential& credential, const crypto::Ed25519Signer& signer,
                            std::uint64_t now, GroupConfig config) {
  // The new leaf's HPKE pair: the public key goes in the leaf, and the private key is kept below
  // as leaf 0's.
  MLS_ASSIGN(auto leaf_keys, hpke::generate_key_pair());
  LeafNode leaf{leaf_keys.public_key,
                signer.public_key(),
                credential,
                default_capabilities(),
                default_lifetime(now),
                {},
                {}};
  MLS_TRY(sign_leaf_node(leaf, signer, std::nullopt));
  RatchetTree tree(std::move(leaf));
  // The creator sits at leaf 0 and holds that leaf's private key only.
  TreePrivateKeys keys{0, {}};
  keys.keys[0] = std::move(leaf_keys);

  GroupContext context{ProtocolVersion::mls10, kCipherSuite, std::move(group_id), 0, {}, {}, {}};
  MLS_ASSIGN(context.tree_hash, tree_hash(tree));
  MLS_ASSIGN(auto encoded_context, encode(context));
  MLS_ASSIGN(auto init_secret, crypto::random_bytes(kSecretLength));
  // Epoch 0 has no commit or PSKs, so both of those inputs are zero secrets. Only the random
  // init_secret makes this epoch's secrets fresh.
  MLS_ASSIGN(auto secrets, derive_epoch_secrets(init_secret, zero_secret(), zero_secret(), encoded_context));
  // Epoch 0 has no commit: its interim transcript hash follows from a confirmation tag over the empty
  // confirmed transcript hash.
  auto tag = make_confirmation_tag(secrets.confirmation_key, {});
  MLS_ASSIGN(auto epoch, make_epoch(std::move(context), std::move(tree), std::move(keys), std::move(secrets),
                                    tag, config));
  // No past epochs and no pending commit, and the group starts active.
  return Group(GroupState{config, std::move(epoch), {}, std::nullopt, true});
}

std::vector<Member> Group::members() const {
  std::vector<Member> members;
  // Blank leaves are skipped, so the result can be shorter than leaf_count.
  for (LeafIndex leaf = 0; leaf < state_.epoch.tree.leaf_count(); ++leaf)
    if (auto member = member_at(state_.epoch.tree, leaf)) members.push_back(std::move(*member));
  return members;
}

std::optional<SecureBytes> Group::resumption_psk(std::uint64_t epoch) const {
  if (epoch == this->epoch()) return state_.epoch.secrets.resumption_psk;
  for (const auto& past : state_.past_epochs)
    if (past.context.epoch == epoch && !past.resumption_psk.empty()) return past.resumption_psk;
  return std::nullopt;
}

PskLookup Group::with_own_psks(const PskLookup& psks) const {
  // The lookup holds this Group and `psks` by reference. It stays valid only while both live, as
  // in commit() and process(), which use it at once.
  return [this, &psks](const PreSharedKeyID& id) -> std::optional<SecureBytes> {
    // Reinit and branch PSKs name the group a new one continues, which the caller holds apart.
    if (const auto* resumption = id.psk.get_if<ResumptionPsk>();
        resumption && resumption->usage == ResumptionPSKUsage::application &&
        resumption->psk_group_id == group_id())
      return resumption_psk(resumption->psk_epoch);
    // Other PSK ids go to the caller's lookup. Without one they are unknown.
    return psks ? psks(id) : std::nullopt;
  };
}

Result<SecureBytes> Group::export_secret(std::string_view label, ByteView context, std::size_t length) const {
  return mls_export(state_.epoch.secrets.exporter_secret, label, context, length);
}

Status Group::merge_pending_commit() {
  // No pending commit means nothing to do, and this is not an error.
  if (!state_.pending_commit) return {};
  // The flag is read first because enter_epoch resets pending_commit.
  const bool reinit = state_.pending_commit->reinit;
  enter_epoch(std::move(state_.pending_commit->next));
  if (reinit) end_by_reinit();
  return {};
}

void Group::discard_pending_commit() {
  // An external joiner's pending commit is kept: its current epoch is the GroupInfo's view, with
  // empty secrets.
  if (state_.pending_commit && !state_.pending_commit->external) state_.pending_commit.reset();
}

void Group::enter_epoch(EpochState next) {
  auto& current = state_.epoch;
  PastEpoch past{std::move(current.context),
                 std::move(current.secrets.sender_data_secret),
                 std::move(current.secrets.resumption_psk),
                 std::move(current.secret_tree),
                 current.tree.leaf_nodes(),
                 {}};
  // An external joiner knew its first epoch only from the GroupInfo: nothing of it can be read later.
  const bool readable = !past.sender_data_secret.empty();
  // If max_past_epochs is 0, nothing is kept. For example, with a limit of 2, entering a third new
  // epoch pushes the newest to the front and the loop drops the oldest from the back.
  if (state_.config.max_past_epochs > 0 && readable) state_.past_epochs.push_front(std::move(past));
  while (state_.past_epochs.size() > state_.config.max_past_epochs) state_.past_epochs.pop_back();
  // The joiner and welcome secrets served the Welcome of the commit that led here.
  next.secrets.joiner_secret.clear();
  next.secrets.welcome_secret.clear();
  state_.epoch = std::move(next);
  // Any pending commit is dropped, since it was built on the epoch just left.
  state_.pending_commit.reset();
}

Status Group::merge_staged_commit(StagedCommit staged) {
  // A StagedCommit with no next epoch means this member was removed, so the group goes inactive.
  if (!staged.next) {
    state_.active = false;
    state_.pending_commit.reset();
    return {};
  }
  // The staged epoch must be exactly the current one plus one. A commit staged before another
  // merge is refused.
  if (staged.next->context.epoch != epoch() + 1) return Error{"the staged commit is for another epoch"};
  enter_epoch(std::move(*staged.next));
  if (staged.reinit) end_by_reinit();
  return {};
}

void Group::end_by_reinit() {
  state_.active = false;
  state_.reinitialised = true;
}

Status Group::check_active() const {
  // This is checked before `active`, because end_by_reinit clears `active` as well and the ReInit
  // reason would otherwise be lost.
  if (state_.reinitialised) return Error{"the group has ended: a ReInit commit replaced it"};
  if (!state_.active) return Error{"this member has been removed from the group"};
  return {};
}

void Group::store_proposal(const ReceivedProposal& proposal) {
  // A second proposal with the same reference replaces the first.
  state_.epoch.proposals.insert_or_assign(proposal.ref, proposal.proposal);
}

Result<MLSMessage> Group::encrypt(ByteView plaintext, ByteView authenticated_data,
                                  const crypto::Ed25519Signer& signer) {
  MLS_ASSIGN(auto sent,
             send_private(ApplicationData(plaintext.begin(), plaintext.end()), authenticated_data, signer));
  return std::move(sent.message);
}

Result<MLSMessage> Group::propose(Proposal proposal, const crypto::Ed25519Signer& signer) {
  MLS_ASSIGN(auto sent, send_private(proposal, {}, signer));
  // The sender keeps its proposal as the receivers do, or it could not follow a commit that covers it by
  // reference. One that no commit could cover is not kept (the receivers refuse it as well).
  if (check_proposal_alone(proposal, state_.epoch.tree)) {
    MLS_ASSIGN(auto ref, proposal_ref(sent.content));
    store_proposal(ReceivedProposal{
        std::move(ref), StoredProposal{std::move(proposal), MemberSender{own_leaf()}}, std::nullopt});
  }
  return std::move(sent.message);
}

// Refuses to send once the group has ended. It returns the signed content along with the message
// so that propose can compute the proposal reference from it.
Result<Group::Sent> Group::send_private(Content body, ByteView authenticated_data,
                                        const crypto::Ed25519Signer& signer) {
  MLS_TRY(check_active());
  FramedContent content{group_id(), epoch(), MemberSender{own_leaf()}, to_bytes(authenticated_data),
                        std::move(body)};
  MLS_ASSIGN(auto authenticated,
             sign_content(WireFormat::mls_private_message, std::move(content), state_.epoch.context, signer));
  MLS_ASSIGN(auto message, protect(authenticated));
  return Sent{std::move(authenticated), std::move(message)};
}

Result<MLSMessage> Group::protect(const AuthenticatedContent& content) {
  MLS_ASSIGN(auto message,
             protect_private(content, {state_.epoch.secret_tree, state_.epoch.secrets.sender_data_secret},
                             state_.config.padding));
  return MLSMessage{ProtocolVersion::mls10, std::move(message)};
}

Result<ProcessedMessage> Group::process(const MLSMessage& message, const PskLookup& psks) {
  MLS_TRY(check_active());
  AuthenticatedContent content;
  const GroupContext* context = &state_.epoch.context;
  PastEpoch* past = nullptr;
  if (const auto* private_message = message.message.get_if<PrivateMessage>()) {
    if (private_message->group_id != group_id()) return Error{"a message for another group"};
    // The epoch whose keys open the message: the current one, or a kept past one for application data.
    SecretTree* secret_tree = &state_.epoch.secret_tree;
    const SecureBytes* sender_data_secret = &state_.epoch.secrets.sender_data_secret;
    if (private_message->epoch != epoch()) {
      for (auto& kept : state_.past_epochs)
        if (kept.context.epoch == private_message->epoch) past = &kept;
      // Past epochs open only application messages. Handshake content and unknown epochs get the
      // same error.
      if (past == nullptr || private_message->content_type != ContentType::application)
        return Error{"a message of epoch " + std::to_string(private_message->epoch) + " in epoch " +
                     std::to_string(epoch())};
      // Opening the message takes keys from the epoch's secret tree: its stored form no longer holds.
      past->stored.reset();
      secret_tree = &past->secret_tree;
      sender_data_secret = &past->sender_data_secret;
      context = &past->context;
    }
    MLS_ASSIGN(content, unprotect_private(*private_message, {*secret_tree, *sender_data_secret}));
  } else if (const auto* public_message = message.message.get_if<PublicMessage>()) {
    const auto& framed = public_message->content;
    if (framed.group_id != group_id()) return Error{"a message for another group"};
    // A joiner's external commit is the one PublicMessage this application accepts from anyone.
    const bool external_commit = framed.sender.tag() == SenderType::new_member_commit;
    // The only PublicMessage senders accepted are members and new_member_commit.
    if (!external_commit && framed.sender.tag() != SenderType::member)
      return Error{"a PublicMessage from a non-member"};
    if (external_commit && framed.content_type() != ContentType::commit)
      return Error{"a new_member_commit sender that sends no commit"};
    // Any member PublicMessage, whatever its content type, needs accept_public_handshake.
    if (!external_commit && !state_.config.accept_public_handshake)
      return Error{"handshake messages of members must come as PrivateMessage"};
    // PublicMessages are accepted only for the current epoch, with no fallback to past epochs.
    if (framed.epoch != epoch())
      return Error{"a message of epoch " + std::to_string(framed.epoch) + " in epoch " +
                   std::to_string(epoch())};
    MLS_ASSIGN(content,
               unprotect_public(*public_message, state_.epoch.context, state_.epoch.secrets.membership_key));
  } else {
    return Error{"not a PublicMessage or PrivateMessage"};
  }

  if (content.content.sender.holds<NewMemberCommitSender>()) {
    const auto& commit = *content.content.content.get_if<Commit>();
    if (!commit.path) return Error{"an external commit without an UpdatePath"};
    const auto& leaf_node = commit.path->leaf_node;
    // The joiner is not yet in the tree, so the signature is checked against the key in its path's
    // leaf node. The Member's leaf 0 is a placeholder that stage_commit replaces with the joiner's
    // leaf.
    if (!verify_content_signature(content, *context, leaf_node.signature_key))
      return Error{"the message's signature does not verify"};
    MLS_ASSIGN(auto staged, stage_commit(content, with_own_psks(psks),
                                         Member{0, leaf_node.credential, leaf_node.signature_key}));
    return ProcessedMessage{std::move(staged)};
  }
  const auto leaf = content.content.sender.get_if<MemberSender>()->leaf_index;
  std::optional<Member> sender;
  // A past-epoch message's sender is looked up in that epoch's saved leaves, not in the current
  // tree.
  sender = past ? past->member(leaf) : member_at(state_.epoch.tree, leaf);
  if (!sender) return Error{"a message from leaf " + std::to_string(leaf) + ", which holds no member"};
  // Only in the current epoch is a message from this member's own leaf refused.
  if (!past && leaf == own_leaf()) return Error{"a message from this member itself"};
  if (!verify_content_signature(content, *context, sender->signature_key))
    return Error{"the message's signature does not verify"};

  switch (content.content.content_type()) {
    case ContentType::application:
      return ProcessedMessage{ApplicationMessage{std::move(*sender),
                                                 *content.content.content.get_if<ApplicationData>(),
                                                 content.content.authenticated_data}};
    case ContentType::proposal: {
      const auto& proposal = *content.content.content.get_if<Proposal>();
      // The proposal is checked against the current tree but not stored. It reaches
      // current.proposals, which commit() draws on, only through store_proposal.
      MLS_TRY(check_proposal_alone(proposal, state_.epoch.tree));
      MLS_ASSIGN(auto ref, proposal_ref(content));
      return ProcessedMessage{ReceivedProposal{
          std::move(ref), StoredProposal{proposal, content.content.sender}, std::move(sender)}};
    }
    case ContentType::commit: {
      // with_own_psks lets the commit's resumption PSKs of this group come from this member's own
      // epochs.
      MLS_ASSIGN(auto staged, stage_commit(content, with_own_psks(psks), std::move(*sender)));
      return ProcessedMessage{std::move(staged)};
    }
  }
  // This is reached only for a content type that the switch does not cover.
  return Error{"unknown content type"};
}

}  // namespace mls
