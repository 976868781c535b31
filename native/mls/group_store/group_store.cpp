/*
 * Turns a Group's state into codec records and back, so it can be written to Storage as separate
 * parts: the current epoch with its config and status flag, an optional pending commit, and one
 * entry per retained past epoch. save_group builds each record with record_of and writes it.
 * load_group reads the epoch part, rebuilds EpochState through epoch_of, adds the pending commit,
 * then steps back through up to max_past_epochs earlier epochs, reading each in either stored
 * form. The two lookups load stored groups and key package bundles on demand and treat any read
 * failure as absence.
 */
#include "mls/group_store/group_store.hpp"

#include <algorithm>

#include "mls/crypto/labelled.hpp"

namespace mls {
namespace {

// Codec records of GroupState: maps become sorted lists, flags single octets.

struct NodeKeyRecord {
  // One entry of TreePrivateKeys::keys: the node index it is keyed on, then that node's HPKE key
  // pair split into its two halves.
  std::uint32_t node = 0;
  SecureBytes private_key;
  Bytes public_key;
  MLS_FIELDS(node, private_key, public_key)
};

// One entry of EpochState::proposals: the proposal reference used as the map key, then the
// StoredProposal fields it maps to.
struct ProposalRecord {
  Bytes ref;
  Proposal proposal;
  Sender sender;
  MLS_FIELDS(ref, proposal, sender)
};

struct EpochRecord {
  GroupContext context;
  RatchetTreeNodes tree;
  std::uint32_t own_leaf = 0;
  std::vector<NodeKeyRecord> private_keys;
  EpochSecrets secrets;
  Bytes interim_transcript_hash;
  SecretTreeState secret_tree;
  std::vector<ProposalRecord> proposals;
  MLS_FIELDS(context, tree, own_leaf, private_keys, secrets, interim_transcript_hash, secret_tree, proposals)
};

// load_group sets active only for kActive and reinitialised only for kReinitialised, so any other
// byte, including an unknown one, loads as removed.
constexpr std::uint8_t kRemoved = 0;
constexpr std::uint8_t kActive = 1;
constexpr std::uint8_t kReinitialised = 2;

struct GroupRecord {
  std::uint32_t max_past_epochs = 0;
  std::uint32_t out_of_order_tolerance = 0;
  std::uint32_t maximum_forward_distance = 0;
  std::uint64_t padding = 0;
  std::uint8_t accept_public_handshake = 0;
  std::uint8_t active = kActive;  // kActive, kRemoved or kReinitialised
  EpochRecord epoch;
  MLS_FIELDS(max_past_epochs, out_of_order_tolerance, maximum_forward_distance, padding,
             accept_public_handshake, active, epoch)
};

// Flags of a pending commit.
constexpr std::uint8_t kExternalCommit = 1;
// These are bits that may be set together; load_group tests each bit on its own, so a byte of 3
// marks an external reinit commit.
constexpr std::uint8_t kReinitCommit = 2;

struct PendingCommitRecord {
  std::uint8_t external = 0;  // kExternalCommit | kReinitCommit
  EpochRecord next;
  MLS_FIELDS(external, next)
};

struct MemberRecord {
  std::uint32_t leaf = 0;
  Credential credential;
  Bytes signature_key;
  MLS_FIELDS(leaf, credential, signature_key)
};

// What every stored past epoch holds; those stored before resumption PSKs were kept hold only this.
struct PastEpochMessageKeys {
  GroupContext context;
  SecureBytes sender_data_secret;
  SecretTreeState secret_tree;
  std::vector<MemberRecord> members;
  MLS_FIELDS(context, sender_data_secret, secret_tree, members)
};

// The PSK follows the four key fields, so an entry holding only PastEpochMessageKeys is this
// encoding without its last field; read_past_epoch falls back to that form.
struct PastEpochRecord {
  PastEpochMessageKeys keys;
  SecureBytes resumption_psk;
  MLS_FIELDS(keys, resumption_psk)
};

// The two empty slots are filled by the loops below, with one record per map entry in the maps'
// iteration order.
EpochRecord record_of(const EpochState& epoch) {
  EpochRecord out{epoch.context, epoch.tree.to_nodes(),         epoch.private_keys.leaf,   {},
                  epoch.secrets, epoch.interim_transcript_hash, epoch.secret_tree.state(), {}};
  for (const auto& [node, pair] : epoch.private_keys.keys) {
    out.private_keys.push_back({node, pair.private_key, pair.public_key});
  }
  for (const auto& [ref, stored] : epoch.proposals)
    out.proposals.push_back({ref, stored.proposal, stored.sender});
  return out;
}

// The record is taken by value so its secrets, keys and proposals are moved into the EpochState
// rather than copied.
Result<EpochState> epoch_of(EpochRecord record) {
  MLS_ASSIGN(RatchetTree tree, RatchetTree::from_nodes(std::move(record.tree)));
  MLS_ASSIGN(SecretTree secret_tree, SecretTree::from_state(record.secret_tree));
  // An external joiner's epoch before its commit is merged has no secret tree.
  if (secret_tree.leaf_count() != 0 && secret_tree.leaf_count() != tree.leaf_count()) {
    return Error{"stored group: secret tree and ratchet tree differ in size"};
  }
  TreePrivateKeys keys;
  keys.leaf = record.own_leaf;
  for (auto& key : record.private_keys) {
    // The private and public halves are moved back into one KeyPair under the same node index they
    // were saved with.
    keys.keys.emplace(key.node, hpke::KeyPair{std::move(key.private_key), std::move(key.public_key)});
  }
  std::map<Bytes, StoredProposal> proposals;
  for (auto& proposal : record.proposals) {
    // std::map::emplace keeps the first entry for a reference, so a record that lists the same ref
    // twice loads only the first proposal.
    proposals.emplace(std::move(proposal.ref),
                      StoredProposal{std::move(proposal.proposal), std::move(proposal.sender)});
  }
  return EpochState{std::move(record.context),
                    std::move(tree),
                    std::move(keys),
                    std::move(record.secrets),
                    std::move(record.interim_transcript_hash),
                    std::move(secret_tree),
                    std::move(proposals)};
}

// PastEpochRecord as written: the same fields, its members read from the epoch's own leaf nodes rather
// than copied (a past epoch of a large group holds a member per leaf, and every save writes each kept
// epoch).
struct MemberView {
  std::uint32_t leaf = 0;
  const Credential& credential;
  ByteView signature_key;
  MLS_FIELDS(leaf, credential, signature_key)
};

// Holds references into the PastEpoch it was built from; save_group encodes it at once, while that
// epoch is still alive and unchanged.
struct PastEpochView {
  const GroupContext& context;
  ByteView sender_data_secret;
  SecretTreeState secret_tree;
  std::vector<MemberView> members;
  ByteView resumption_psk;
  MLS_FIELDS(context, sender_data_secret, secret_tree, members, resumption_psk)
};

// Only slots holding a LeafNode become members, each keeping its own index: leaves [A, empty, C]
// give members at 0 and 2, and no entry for 1.
PastEpochView record_of(const PastEpoch& past) {
  PastEpochView out{past.context, past.sender_data_secret, past.secret_tree.state(), {}, past.resumption_psk};
  out.members.reserve(past.leaves.size());
  for (LeafIndex leaf = 0; leaf < past.leaves.size(); ++leaf) {
    const auto& node = past.leaves[leaf];
    if (const LeafNode* member = node ? node->get_if<LeafNode>() : nullptr)
      out.members.push_back({leaf, member->credential, member->signature_key});
  }
  return out;
}

// A stored past epoch, in either form.
Result<std::optional<PastEpochRecord>> read_past_epoch(const Storage& storage, ByteView group_id,
                                                       std::uint64_t epoch) {
  // The full form is tried first; an absent entry comes back from this first read as an empty
  // optional.
  const Bytes key = past_epoch_entry(group_id, epoch);
  auto record = read_entry<PastEpochRecord>(storage, key, "past epoch");
  if (record) return record;
  auto earlier = read_entry<PastEpochMessageKeys>(storage, key, "past epoch");
  // When neither form decodes, the error reported is the one from the full form.
  if (!earlier) return record.error();
  if (!earlier.value()) return std::optional<PastEpochRecord>{};
  // An entry in the older form loads with an empty resumption PSK.
  return std::optional<PastEpochRecord>{PastEpochRecord{std::move(*earlier.value()), {}}};
}

// Only the credential and signature key of each member are restored; the other LeafNode fields
// stay default.
Result<PastEpoch> past_epoch_of(PastEpochRecord stored) {
  PastEpochMessageKeys& record = stored.keys;
  MLS_ASSIGN(SecretTree secret_tree, SecretTree::from_state(record.secret_tree));
  PastEpoch out{std::move(record.context),
                std::move(record.sender_data_secret),
                std::move(stored.resumption_psk),
                std::move(secret_tree),
                {},
                {}};
  for (auto& member : record.members) {
    // Members sit in the epoch's tree, whose width the secret tree has.
    if (member.leaf >= out.secret_tree.leaf_count())
      return Error{"stored group: a past epoch's member outside its tree"};
    // The leaves grow to the highest member index plus one: members at 0 and 2 give three slots,
    // with slot 1 left default.
    if (out.leaves.size() <= member.leaf) out.leaves.resize(member.leaf + 1);
    LeafNode leaf_node;
    leaf_node.credential = std::move(member.credential);
    leaf_node.signature_key = std::move(member.signature_key);
    out.leaves[member.leaf] = Node{std::move(leaf_node)};
  }
  return out;
}

}  // namespace

// The epoch part is written first, then the pending commit part, then the past epochs; a failing
// step returns at once without attempting the later parts.
Status save_group(Storage& storage, const Group& group) {
  const GroupState& state = group.state();
  const Bytes& id = group.group_id();
  const GroupRecord record{state.config.max_past_epochs,
                           state.config.ratchet_limits.out_of_order_tolerance,
                           state.config.ratchet_limits.maximum_forward_distance,
                           state.config.padding,
                           static_cast<std::uint8_t>(state.config.accept_public_handshake ? 1 : 0),
                           state.reinitialised ? kReinitialised
                           : state.active      ? kActive
                                               : kRemoved,
                           record_of(state.epoch)};
  MLS_TRY(save_group_part(storage, id, kEpochPart, record));
  if (state.pending_commit) {
    MLS_TRY(save_group_part(
        storage, id, kPendingCommitPart,
        PendingCommitRecord{static_cast<std::uint8_t>((state.pending_commit->external ? kExternalCommit : 0) |
                                                      (state.pending_commit->reinit ? kReinitCommit : 0)),
                            record_of(state.pending_commit->next)}));
  } else {
    // Removing the part when there is no pending commit keeps a discarded or merged commit from
    // reloading later.
    MLS_TRY(remove_group_part(storage, id, kPendingCommitPart));
  }
  // Past epochs are few and change as late messages use their keys; rewriting the set keeps it exact.
  MLS_TRY(remove_group_part(storage, id, kPastEpochsPart));
  for (const PastEpoch& past : state.past_epochs) {
    if (!past.stored) {
      // The encoding is cached in the PastEpoch's shared `stored` field, so later saves write
      // those bytes without encoding the epoch again.
      MLS_ASSIGN(Bytes encoded, encode(record_of(past)));
      past.stored = std::make_shared<const Bytes>(std::move(encoded));
    }
    // Each past epoch gets its own entry keyed by its epoch number, which is the key
    // read_past_epoch asks for.
    MLS_TRY(storage.put(past_epoch_entry(id, past.context.epoch), *past.stored));
  }
  return {};
}

// A missing epoch part means no group is stored, which is an empty result rather than an error.
Result<std::optional<Group>> load_group(const Storage& storage, ByteView group_id) {
  MLS_ASSIGN(std::optional<GroupRecord> record, load_group_part<GroupRecord>(storage, group_id, kEpochPart));
  if (!record) return std::optional<Group>{};
  GroupConfig config;
  config.max_past_epochs = record->max_past_epochs;
  config.ratchet_limits = {record->out_of_order_tolerance, record->maximum_forward_distance};
  config.padding = static_cast<std::size_t>(record->padding);
  config.accept_public_handshake = record->accept_public_handshake != 0;
  MLS_ASSIGN(EpochState current, epoch_of(std::move(record->epoch)));
  // The id inside the stored context must match the id asked for, so an entry copied under another
  // id is refused.
  if (current.context.group_id != to_bytes(group_id)) return Error{"stored group: entry holds another group"};
  // The past epochs and the pending commit start empty and are filled below; the status byte is
  // decoded into the active and reinitialised flags.
  GroupState state{config,       std::move(current),        {},
                   std::nullopt, record->active == kActive, record->active == kReinitialised};

  MLS_ASSIGN(std::optional<PendingCommitRecord> pending,
             load_group_part<PendingCommitRecord>(storage, group_id, kPendingCommitPart));
  if (pending) {
    MLS_ASSIGN(EpochState next, epoch_of(std::move(pending->next)));
    state.pending_commit = PendingCommit{std::move(next), (pending->external & kExternalCommit) != 0,
                                         (pending->external & kReinitCommit) != 0};
  }

  const std::uint64_t epoch = state.epoch.context.epoch;
  // Reads newest first and never goes below epoch 0: at epoch 3 with max_past_epochs 5, it reads
  // epochs 2, 1 and 0, in that order.
  for (std::uint64_t back = 1; back <= state.config.max_past_epochs && back <= epoch; ++back) {
    MLS_ASSIGN(std::optional<PastEpochRecord> past, read_past_epoch(storage, group_id, epoch - back));
    if (!past) continue;  // a joiner has no epochs before the one it joined
    MLS_ASSIGN(PastEpoch loaded, past_epoch_of(std::move(*past)));
    state.past_epochs.push_back(std::move(loaded));
  }
  return std::optional<Group>{Group::from_state(std::move(state))};
}

Status delete_group(Storage& storage, ByteView group_id) { return remove_group(storage, group_id); }

PskLookup stored_resumption_psks(const Storage& storage) {
  // The lookup holds a reference to storage, which must outlive it; every query loads the whole
  // named group again.
  return [&storage](const PreSharedKeyID& id) -> std::optional<SecureBytes> {
    const auto* resumption = id.psk.get_if<ResumptionPsk>();
    // Only resumption PSKs are answered; any other kind, or a group that fails to load or is not
    // stored, yields nothing.
    if (resumption == nullptr) return std::nullopt;
    auto group = load_group(storage, resumption->psk_group_id);
    if (!group.ok() || !group.value()) return std::nullopt;
    return group.value()->resumption_psk(resumption->psk_epoch);
  };
}

Status store_key_package_bundle(Storage& storage, const KeyPackageBundle& bundle) {
  MLS_ASSIGN(Bytes encoded, encode(bundle.key_package));
  // The ref is computed from the same encoding that is stored, so stored_key_packages can find the
  // entry by the ref a Welcome names.
  MLS_ASSIGN(const Bytes ref, make_key_package_ref(encoded));
  return store_key_package(storage, ref,
                           {bundle.init_private_key, bundle.encryption_private_key, std::move(encoded)});
}

KeyPackageLookup stored_key_packages(const Storage& storage) {
  return [&storage](ByteView ref) -> std::optional<KeyPackageBundle> {
    auto found = find_key_package(storage, ref);
    if (!found.ok() || !found.value()) return std::nullopt;
    // The stored encoding is decoded again; a failure here counts as no bundle, like a missing
    // entry.
    auto key_package = decode<KeyPackage>(found.value()->key_package);
    if (!key_package.ok()) return std::nullopt;
    // The private keys are moved out of the found entry, which is a local copy owned by this call.
    return KeyPackageBundle{std::move(key_package).value(), std::move(found.value()->init_private_key),
                            std::move(found.value()->encryption_private_key)};
  };
}

}  // namespace mls
