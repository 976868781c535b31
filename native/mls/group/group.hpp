#pragma once
// An MLS group as one member sees it (RFC 9420 sections 11-12): its current epoch, the epochs kept for late
// application messages, the commit this member has made and not yet merged, and the proposals received
// in this epoch. Groups are plain values: every operation that changes one works on the object and leaves
// the caller to store it (GroupState is what a store serialises).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "mls/codec/content.hpp"
#include "mls/codec/group_info.hpp"
#include "mls/codec/mls_message.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/group/key_package.hpp"
#include "mls/key_schedule/key_schedule.hpp"
#include "mls/key_schedule/secret_tree.hpp"
#include "mls/tree/ratchet_tree.hpp"
#include "mls/treekem/treekem.hpp"

namespace mls {

// The settings every group of this application uses.
struct GroupConfig {
  std::uint32_t max_past_epochs = 12;  // epochs whose application messages can still be read
  SecretTreeLimits ratchet_limits{32, 1000};
  std::size_t padding = 0;
  // This application's members send handshake messages as PrivateMessage only; other peers (and the
  // official vectors) may use PublicMessage with a membership tag.
  bool accept_public_handshake = false;
};

// A pre-shared key named by a PreSharedKey proposal or a Welcome: the caller's store answers, or nothing.
// A group answers the resumption PSKs (usage application) of its own epochs itself; see Group::process.
using PskLookup = std::function<std::optional<SecureBytes>(const PreSharedKeyID&)>;

struct Member {
  LeafIndex leaf_index = 0;
  Credential credential;
  SignaturePublicKey signature_key;
};

// A proposal received in the current epoch, kept until a commit refers to it.
struct StoredProposal {
  Proposal proposal;
  Sender sender;
};

// Everything of one epoch.
struct EpochState {
  GroupContext context;
  RatchetTree tree;
  TreePrivateKeys private_keys;
  EpochSecrets secrets;
  Bytes interim_transcript_hash;
  SecretTree secret_tree;
  std::map<Bytes, StoredProposal> proposals;  // by ProposalRef
};

// What is kept of a past epoch: enough to decrypt and attribute its application messages.
struct PastEpoch {
  GroupContext context;
  SecureBytes sender_data_secret;
  // The epoch's resumption_psk (RFC 9420 section 8.6), for later commits and Welcomes that name it. Empty
  // for an epoch stored before it was kept: such an epoch names no PSK anyone can use.
  SecureBytes resumption_psk;
  SecretTree secret_tree;
  // Each leaf's node, shared with the epoch's tree (blank where no member was), so that keeping an epoch
  // copies no member. One restored from storage holds only what a sender is checked against: the
  // credential and the signature key.
  RatchetTreeNodes leaves;
  // The epoch as the group store last wrote it, kept so that saving the group does not encode every member
  // of every kept epoch again; dropped when the epoch changes (a message of it opened).
  mutable std::shared_ptr<const Bytes> stored;

  // The member at `leaf`; none when there was none.
  std::optional<Member> member(LeafIndex leaf) const;
};

// A commit made by this member (or as an external joiner), staged until the delivery service accepts it.
struct PendingCommit {
  EpochState next;
  bool external = false;
  bool reinit = false;  // a ReInit commit: merging it ends the group
};

struct GroupState {
  GroupConfig config;
  EpochState epoch;
  std::deque<PastEpoch> past_epochs;  // newest first
  std::optional<PendingCommit> pending_commit;
  bool active = true;          // false once a commit has removed this member or ended the group
  bool reinitialised = false;  // ended by a ReInit commit: the members go on in a new group
};

// The messages a commit produces. `welcome` only when members are added.
struct CommitMessages {
  MLSMessage commit;
  std::optional<MLSMessage> welcome;
  MLSMessage group_info;
};

// A received commit, checked and ready to merge. A commit that removes this member cannot be followed
// into the next epoch: it carries no `next`, and merging it makes the group inactive.
struct StagedCommit {
  std::optional<EpochState> next;
  Member sender;
  // A ReInit commit: the new group's parameters. Merging it ends this group.
  std::optional<ReInit> reinit;
};

struct ApplicationMessage {
  Member sender;
  Bytes data;
  Bytes authenticated_data;
};

struct ReceivedProposal {
  Bytes ref;
  StoredProposal proposal;
  std::optional<Member> sender;  // the member who sent it; none for external senders
};

using ProcessedMessage = std::variant<ApplicationMessage, ReceivedProposal, StagedCommit>;

// The private keys of one of this member's KeyPackages, looked up by KeyPackageRef when a Welcome arrives.
using KeyPackageLookup = std::function<std::optional<KeyPackageBundle>(ByteView key_package_ref)>;

// A Welcome opened with the matching KeyPackage's private key: its secrets and the GroupInfo they decrypt.
struct OpenedWelcome {
  KeyPackageBundle key_package;
  GroupSecrets secrets;
  SecureBytes psk_secret;
  GroupInfo group_info;
};
Result<OpenedWelcome> open_welcome(const Welcome& welcome, const KeyPackageLookup& key_packages,
                                   const PskLookup& psks = {});
bool verify_group_info_signature(const GroupInfo& group_info, ByteView signature_public_key);

class Group {
 public:
  // A one-member group in epoch 0. `now` (seconds since 1970) sets the creator's leaf lifetime.
  static Result<Group> create(Bytes group_id, const Credential& credential,
                              const crypto::Ed25519Signer& signer, std::uint64_t now,
                              GroupConfig config = {});
  // Joins from a Welcome; the ratchet tree comes from the GroupInfo's extension unless given apart.
  static Result<Group> join(const Welcome& welcome, const KeyPackageLookup& key_packages,
                            GroupConfig config = {}, const PskLookup& psks = {},
                            std::optional<RatchetTreeNodes> ratchet_tree = std::nullopt);
  static Group from_state(GroupState state) { return Group(std::move(state)); }

  const GroupState& state() const { return state_; }
  const Bytes& group_id() const { return state_.epoch.context.group_id; }
  std::uint64_t epoch() const { return state_.epoch.context.epoch; }
  LeafIndex own_leaf() const { return state_.epoch.private_keys.leaf; }
  bool active() const { return state_.active; }
  std::vector<Member> members() const;
  const SecureBytes& epoch_authenticator() const { return state_.epoch.secrets.epoch_authenticator; }
  // The resumption_psk of `epoch`: the current one's or a kept past one's; none for any other epoch.
  std::optional<SecureBytes> resumption_psk(std::uint64_t epoch) const;
  Result<SecureBytes> export_secret(std::string_view label, ByteView context, std::size_t length) const;
  // The GroupInfo of the current epoch, signed, with the ratchet tree and external_pub extensions.
  Result<GroupInfo> group_info(const crypto::Ed25519Signer& signer) const;

  // One commit that removes `removed` and adds `added` (either may be empty), always with an UpdatePath,
  // also covering the Add and Remove proposals received in this epoch. `others` go in inline after them
  // (GroupContextExtensions; PreSharedKey, looked up as in `process`; a ReInit, which must stand alone). It
  // is left pending.
  Result<CommitMessages> commit(const std::vector<LeafIndex>& removed, const std::vector<KeyPackage>& added,
                                const crypto::Ed25519Signer& signer, const std::vector<Proposal>& others = {},
                                const PskLookup& psks = {});
  bool has_pending_commit() const { return state_.pending_commit.has_value(); }
  // Moves to the pending commit's epoch; nothing happens when none is pending.
  Status merge_pending_commit();
  // Drops a pending commit made as a member; an external one stays (the group exists only through it).
  void discard_pending_commit();

  Result<MLSMessage> encrypt(ByteView plaintext, ByteView authenticated_data,
                             const crypto::Ed25519Signer& signer);
  // Decrypts and checks a PublicMessage or PrivateMessage. Application messages of up to
  // config.max_past_epochs past epochs are accepted; proposals and commits only for the current epoch.
  // Commits come back staged, to be merged with merge_staged_commit. A resumption PSK (usage application)
  // of this group is answered by the group from the epochs it keeps; `psks` answers every other PSK.
  Result<ProcessedMessage> process(const MLSMessage& message, const PskLookup& psks = {});
  void store_proposal(const ReceivedProposal& proposal);
  // A standalone proposal (as PrivateMessage) for another member's commit to cover by reference. It is
  // kept as a received one is, so a commit covering it can be followed (and this member's commits cover it).
  Result<MLSMessage> propose(Proposal proposal, const crypto::Ed25519Signer& signer);
  Status merge_staged_commit(StagedCommit staged);

 private:
  explicit Group(GroupState state) : state_(std::move(state)) {}
  void enter_epoch(EpochState next);
  void end_by_reinit();
  struct Sent {
    AuthenticatedContent content;
    MLSMessage message;
  };
  Result<Sent> send_private(Content content, ByteView authenticated_data,
                            const crypto::Ed25519Signer& signer);
  // Encrypts signed content of the current epoch as a PrivateMessage.
  Result<MLSMessage> protect(const AuthenticatedContent& content);
  Status check_active() const;
  // `psks` with this group's own resumption PSKs answered by the group.
  PskLookup with_own_psks(const PskLookup& psks) const;
  Result<StagedCommit> stage_commit(const AuthenticatedContent& content, const PskLookup& psks,
                                    Member sender);

  GroupState state_;
};

}  // namespace mls
