/*
 * Implements MlsEngine, which keeps identity, key-package secrets, groups and set-aside group
 * copies as entries in one store, store_. When a state path was given, save() writes that store to
 * the state file. Groups are read through load, which answers from a small least-recently-used
 * cache, and written through write_group, which refreshes that cache. Error paths call
 * forget_group or forgetting_on_error so that the next call rereads the store. Changes come in two
 * styles: commits merged before returning (group_create, group_add, group_remove) and staged
 * commits left pending until merge_staged or discard_staged. An external join sets aside the local
 * copy under kAsideEntryPrefix so that a refused join can restore it.
 */
#include "engine/mls_engine.hpp"

#include <chrono>
#include <string>

#include "engine/byte_list.hpp"
#include "engine/key_package.hpp"
#include "engine/mls_entries.hpp"
#include "mls/codec/mls_message.hpp"
#include "mls/group/external_commit.hpp"
#include "mls/group_store/group_store.hpp"
#include "platform/paths.hpp"

namespace zelquin::engine {

namespace {

// Whole seconds since the Unix epoch, truncated. The value feeds key-package lifetimes and group
// creation.
std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// Every group is created and joined with the same settings.
mls::GroupConfig library_config() {
  mls::GroupConfig config;
  config.max_past_epochs = kGroupConfiguration.max_past_epochs;
  config.ratchet_limits = {kGroupConfiguration.sender_ratchet.out_of_order_tolerance,
                           kGroupConfiguration.sender_ratchet.maximum_forward_distance};
  config.padding = kGroupConfiguration.padding_size;
  // The flag is inverted: when the configuration demands ciphertext for incoming messages, public
  // handshake messages are refused.
  config.accept_public_handshake = !kGroupConfiguration.always_ciphertext_incoming;
  return config;
}

EngineError group_error(const mls::Error& error) { return mls_error(error, ErrorKind::Mls); }

EngineResult<Bytes> encode_message(const mls::MLSMessage& message) {
  auto encoded = mls::encode(message);
  if (!encoded) return mls_error(encoded.error(), ErrorKind::Codec);
  return std::move(encoded).value();
}

// A pending commit is merged; an operational group stays as it is; an inactive one cannot move on.
EngineResult<void> merge(mls::Group& group) {
  // The active check runs only when no commit is pending. A group that just merged its pending
  // commit returns success whatever its state.
  if (group.has_pending_commit()) {
    if (auto merged = group.merge_pending_commit(); !merged) return group_error(merged.error());
    return {};
  }
  if (!group.active()) return EngineError{"group is inactive", ErrorKind::Mls};
  return {};
}

// Refused before decoding: an input past the bound could make decoding hold the engine for long.
EngineResult<void> check_input_size(const Bytes& bytes) {
  // An input of exactly kMaxMlsInputBytes still passes; one byte more gives InvalidInput.
  if (bytes.size() > kMaxMlsInputBytes)
    return EngineError{"MLS input larger than " + std::to_string(kMaxMlsInputBytes) + " bytes",
                       ErrorKind::InvalidInput};
  return {};
}

// All packages are judged against one `now`. Each one is size-checked before parse_key_package
// decodes it.
EngineResult<std::vector<mls::KeyPackage>> parse_key_packages(const std::vector<Bytes>& key_packages) {
  const auto now = unix_now();
  return collect(key_packages, [now](const Bytes& encoded) -> EngineResult<mls::KeyPackage> {
    if (auto checked = check_input_size(encoded); !checked) return checked.error();
    return parse_key_package(encoded, now);
  });
}

// Creating a group where one exists would drop its keys. A store error counts as no group: the new one
// replaces whatever could not be read.
EngineResult<void> refuse_existing(const mls::Storage& storage, const Bytes& group_id) {
  // load_group yields an error or an optional group. Only a successful load that holds a group
  // refuses creation.
  if (auto existing = mls::load_group(storage, group_id); existing && existing.value())
    return EngineError{"group already exists", ErrorKind::InvalidInput};
  return {};
}

// Precondition: the message is a PublicMessage or a PrivateMessage. process_unsaved checks the
// wire format before calling; any other variant would leave the second get_if null.
const Bytes& group_id_of(const mls::MLSMessage& message) {
  if (const auto* framed = message.message.get_if<mls::PublicMessage>()) return framed->content.group_id;
  return message.message.get_if<mls::PrivateMessage>()->group_id;
}

// A message given by a caller: an MLSMessage consuming every byte.
EngineResult<mls::MLSMessage> decode_message(const Bytes& bytes) {
  // The size check comes first, so an oversized input never reaches the decoder.
  if (auto checked = check_input_size(bytes); !checked) return checked.error();
  auto message = mls::decode<mls::MLSMessage>(bytes);
  if (!message) return mls_error(message.error(), ErrorKind::Codec);
  return std::move(message).value();
}

EngineError unexpected(std::string message) { return {std::move(message), ErrorKind::UnexpectedMessage}; }

}  // namespace

// Without a state path the engine lives only in memory and loads nothing. With one, load_state
// fills store_ and then restore_identity runs; a load failure returns that error and no engine.
EngineResult<std::unique_ptr<MlsEngine>> MlsEngine::open(std::optional<std::filesystem::path> state_path,
                                                         std::optional<StateKey> state_key) {
  std::unique_ptr<MlsEngine> engine(new MlsEngine(std::move(state_path), state_key));
  if (!engine->state_path_) return engine;
  if (auto loaded = load_state(*engine->state_path_, engine->store_, engine->state_key_); !loaded)
    return loaded.error();
  // Failures inside restore_identity are silent: the engine opens without an identity, and calls
  // that need one answer NoCredential.
  engine->restore_identity();
  return engine;
}

// Restores an identity only when the id, signature-key and credential entries all exist, the
// signing key can be read back, and the credential decodes. In every other case identity_ stays
// empty.
void MlsEngine::restore_identity() {
  if (!store_.read(to_bytes(kIdentityIdEntry))) return;
  auto public_key = store_.read(to_bytes(kIdentitySignatureKeyEntry));
  auto encoded_credential = store_.read(to_bytes(kIdentityCredentialEntry));
  if (!public_key || !encoded_credential) return;
  StoreStorage storage(store_);
  auto signer = mls::read_signature_key(storage, *public_key);
  if (!signer || !signer.value()) return;
  auto credential = mls::decode<mls::Credential>(*encoded_credential);
  if (!credential) return;
  identity_.emplace(
      Identity{std::move(*signer.value()), std::move(credential).value(), std::move(*public_key)});
}

EngineResult<mls::Group*> MlsEngine::load(const mls::Storage& storage, const Bytes& group_id) {
  // A poisoned store answers nothing: the cache must not answer in its place.
  if (store_.poisoned()) groups_.clear();
  // Every hit or insert bumps the counter uses_, so last_used orders the entries from least to
  // most recently used.
  auto cached = groups_.find(group_id);
  if (cached == groups_.end()) {
    auto loaded = mls::load_group(storage, group_id);
    if (!loaded) return mls_error(loaded.error(), ErrorKind::Storage);
    if (!loaded.value()) return EngineError{"group not found", ErrorKind::NotFound};
    return &keep_group(std::move(*loaded.value()));
  }
  cached->second.last_used = ++uses_;
  return &cached->second.group;
}

// When a new group arrives and the cache holds kCachedGroups entries, the entry with the smallest
// last_used is evicted first. For example, with last_used values 3, 7 and 5, the entry at 3 goes.
// Replacing a group that is already cached never evicts anything.
mls::Group& MlsEngine::keep_group(mls::Group group) {
  auto cached = groups_.find(group.group_id());
  if (cached == groups_.end()) {
    if (groups_.size() >= kCachedGroups) {
      groups_.erase(std::min_element(groups_.begin(), groups_.end(), [](const auto& a, const auto& b) {
        return a.second.last_used < b.second.last_used;
      }));
    }
    // The id is copied before the move because the order in which emplace's arguments are
    // evaluated is unspecified, and group could otherwise be read after being moved from.
    const Bytes id = group.group_id();
    cached = groups_.emplace(id, CachedGroup{std::move(group)}).first;
  } else {
    cached->second.group = std::move(group);
  }
  cached->second.last_used = ++uses_;
  return cached->second.group;
}

// On a failed save the cached copy is dropped, since it may be ahead of the store. When `group` is
// the cached object itself nothing more is done; otherwise keep_group stores a copy of it.
EngineResult<void> MlsEngine::write_group(mls::Storage& storage, const mls::Group& group) {
  if (auto saved = mls::save_group(storage, group); !saved) {
    forget_group(group.group_id());
    return mls_error(saved.error(), ErrorKind::Storage);
  }
  // A group new to the store (created or joined) is kept as written too: its next call finds it.
  if (auto cached = groups_.find(group.group_id());
      cached == groups_.end() || &cached->second.group != &group)
    keep_group(group);
  return {};
}

void MlsEngine::forget_group(const Bytes& group_id) { groups_.erase(group_id); }

// Builds a fresh engine from the state file with the same key. This engine and its cache are left
// untouched.
EngineResult<std::unique_ptr<MlsEngine>> MlsEngine::reopen() const {
  if (!state_path_) return storage_error("no state file to reopen");
  return open(state_path_, state_key_);
}

EngineResult<const MlsEngine::Identity*> MlsEngine::require_identity() const {
  if (!identity_) return EngineError{std::string(kNoCredential), ErrorKind::NoCredential};
  return &*identity_;
}

// Without a state path there is nothing to write, and the call succeeds.
EngineResult<void> MlsEngine::save() const {
  if (!state_path_) return {};
  return save_state(*state_path_, store_, state_key_);
}

// Repeating the call for the same identity returns the stored public blob and generates no new
// key. A different user or device is refused. The identity text joins the two values with a colon,
// for example "u1" and "d1" give "u1:d1".
EngineResult<Bytes> MlsEngine::create_credential(std::string_view user_id, std::string_view device_id) {
  if (user_id.empty() || device_id.empty())
    return EngineError{"empty user_id or device_id", ErrorKind::InvalidInput};
  const std::string identity_text = std::string(user_id) + ":" + std::string(device_id);

  if (identity_) {
    // A missing id entry reads as empty bytes, which never equals the non-empty identity text, so
    // the call is refused.
    const auto stored_id = store_.read(to_bytes(kIdentityIdEntry)).value_or(Bytes{});
    if (as_text(stored_id) != identity_text)
      return EngineError{"credential exists for a different identity", ErrorKind::InvalidInput};
    auto blob = store_.read(to_bytes(kIdentityPublicEntry));
    if (!blob) return storage_error("identity public blob missing");
    return std::move(*blob);
  }

  auto signer = mls::crypto::Ed25519Signer::generate();
  if (!signer) return mls_error(signer.error(), ErrorKind::Mls);
  StoreStorage storage(store_);
  // The signing key is stored before the identity entries, which restore_identity later uses to
  // read it back by its public key.
  if (auto stored = mls::store_signature_key(storage, signer.value()); !stored)
    return mls_error(stored.error(), ErrorKind::Storage);

  mls::Credential credential = mls::BasicCredential{to_bytes(identity_text)};
  auto encoded_credential = mls::encode(credential);
  if (!encoded_credential) return mls_error(encoded_credential.error(), ErrorKind::Codec);
  const Bytes public_key = signer->public_key();
  // The public blob is a byte list of two items: the encoded credential, then the public key.
  const Bytes blob = encode_byte_list(std::vector<Bytes>{encoded_credential.value(), public_key});

  // Four entries are written here. restore_identity needs the id, signature-key and credential
  // entries; the public entry is what later calls for the same identity return.
  store_.write(to_bytes(kIdentityIdEntry), to_bytes(identity_text));
  store_.write(to_bytes(kIdentityPublicEntry), blob);
  store_.write(to_bytes(kIdentitySignatureKeyEntry), public_key);
  store_.write(to_bytes(kIdentityCredentialEntry), encoded_credential.value());
  identity_.emplace(Identity{std::move(signer).value(), std::move(credential), public_key});

  if (auto saved = save(); !saved) return saved.error();
  return blob;
}

EngineResult<std::vector<Bytes>> MlsEngine::generate_key_packages(std::uint32_t n) {
  auto identity = require_identity();
  if (!identity) return identity.error();
  // n = 0 is allowed: it returns an empty list and still saves.
  if (n > kMaxKeyPackagesPerCall) return EngineError{"too many key packages", ErrorKind::InvalidInput};
  const auto now = unix_now();
  StoreStorage storage(store_);
  std::vector<Bytes> key_packages;
  key_packages.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto built = build_key_package(identity.value()->signer, identity.value()->credential, now);
    if (!built) return built.error();
    auto& package = built.value();
    // Kept so that a Welcome through this key package can still be opened after a restart.
    if (auto stored = mls::store_key_package(storage, package.ref, package.private_keys); !stored)
      return mls_error(stored.error(), ErrorKind::Storage);
    key_packages.push_back(std::move(package.encoded));
  }
  if (auto saved = save(); !saved) return saved.error();
  return key_packages;
}

// Precondition: identity_ is set, because it is dereferenced unchecked; every caller runs
// require_identity first. The new group is written to the store at once.
EngineResult<mls::Group> MlsEngine::create_group(mls::Storage& storage, const Bytes& group_id) {
  const auto& identity = *identity_;
  auto group =
      mls::Group::create(group_id, identity.credential, identity.signer, unix_now(), library_config());
  if (!group) return group_error(group.error());
  if (auto written = write_group(storage, group.value()); !written) return written.error();
  return std::move(group).value();
}

EngineResult<CommitAndWelcome> MlsEngine::add_and_merge(mls::Storage& storage, mls::Group& group,
                                                        const std::vector<Bytes>& key_packages) {
  if (key_packages.empty()) return EngineError{"no key packages", ErrorKind::InvalidInput};
  auto parsed = parse_key_packages(key_packages);
  if (!parsed) return parsed.error();
  auto messages = commit_and_merge(storage, group, {}, parsed.value());
  if (!messages) return messages.error();
  // Adding members must produce a Welcome, so its absence counts as an error.
  if (!messages.value().welcome) return EngineError{"commit returned no welcome", ErrorKind::Mls};
  auto welcome = encode_message(*messages.value().welcome);
  if (!welcome) return welcome.error();
  auto commit = encode_message(messages.value().commit);
  if (!commit) return commit.error();
  return CommitAndWelcome{std::move(commit).value(), std::move(welcome).value()};
}

// Precondition: identity_ is set. The order is commit, merge, write and save, so the store never
// holds this commit as pending.
EngineResult<mls::CommitMessages> MlsEngine::commit_and_merge(mls::Storage& storage, mls::Group& group,
                                                              const std::vector<mls::LeafIndex>& removed,
                                                              const std::vector<mls::KeyPackage>& added) {
  auto messages = group.commit(removed, added, identity_->signer);
  if (!messages) return group_error(messages.error());
  // Written once, merged: the commit never stands pending in the store (a large tree is most of a write).
  if (auto merged = merge(group); !merged) return merged.error();
  if (auto written = write_group(storage, group); !written) return written.error();
  if (auto saved = save(); !saved) return saved.error();
  return std::move(messages).value();
}

// Leaves the commit pending and writes the group, but does not save; each caller saves once after
// this returns.
EngineResult<StagedChange> MlsEngine::stage_commit(mls::Storage& storage, mls::Group& group,
                                                   const std::vector<Bytes>& key_packages,
                                                   const std::vector<std::uint32_t>& leaf_indexes) {
  if (auto identity = require_identity(); !identity) return identity.error();
  auto parsed = parse_key_packages(key_packages);
  if (!parsed) return parsed.error();
  // Widens each caller's uint32 index into an mls::LeafIndex, keeping the order.
  const std::vector<mls::LeafIndex> removed(leaf_indexes.begin(), leaf_indexes.end());
  auto messages = group.commit(removed, parsed.value(), identity_->signer);
  if (!messages) return group_error(messages.error());
  if (auto written = write_group(storage, group); !written) return written.error();
  return staged_change(messages.value());
}

// The welcome stays empty when the commit adds nobody. The group info is always encoded.
EngineResult<StagedChange> MlsEngine::staged_change(const mls::CommitMessages& messages) {
  StagedChange change;
  auto commit = encode_message(messages.commit);
  if (!commit) return commit.error();
  change.commit = std::move(commit).value();
  if (messages.welcome) {
    auto welcome = encode_message(*messages.welcome);
    if (!welcome) return welcome.error();
    change.welcome = std::move(welcome).value();
  }
  auto group_info = encode_message(messages.group_info);
  if (!group_info) return group_info.error();
  change.group_info = std::move(group_info).value();
  return change;
}

// The group is written as soon as it is created, before any member is added.
EngineResult<CommitAndWelcome> MlsEngine::group_create(const Bytes& group_id,
                                                       const std::vector<Bytes>& key_packages) {
  if (auto identity = require_identity(); !identity) return identity.error();
  StoreStorage storage(store_);
  if (auto refused = refuse_existing(storage, group_id); !refused) return refused.error();
  auto group = create_group(storage, group_id);
  if (!group) return group.error();
  return add_and_merge(storage, group.value(), key_packages);
}

EngineResult<StagedChange> MlsEngine::stage_found(const Bytes& group_id,
                                                  const std::vector<Bytes>& key_packages) {
  if (auto identity = require_identity(); !identity) return identity.error();
  StoreStorage storage(store_);
  if (auto refused = refuse_existing(storage, group_id); !refused) return refused.error();
  auto group = create_group(storage, group_id);
  if (!group) return group.error();
  // No leaf indexes to remove, since a newly created group holds only this device.
  auto change = stage_commit(storage, group.value(), key_packages, {});
  if (!change) return change.error();
  if (auto saved = save(); !saved) return saved.error();
  return change;
}

EngineResult<CommitAndWelcome> MlsEngine::group_add(const Bytes& group_id,
                                                    const std::vector<Bytes>& key_packages) {
  if (auto identity = require_identity(); !identity) return identity.error();
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  // On error the cached group is dropped, so the next call reloads the last written state.
  return forgetting_on_error(group_id, add_and_merge(storage, *group.value(), key_packages));
}

EngineResult<Bytes> MlsEngine::group_remove(const Bytes& group_id,
                                            const std::vector<std::uint32_t>& leaf_indexes) {
  if (auto identity = require_identity(); !identity) return identity.error();
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  const std::vector<mls::LeafIndex> removed(leaf_indexes.begin(), leaf_indexes.end());
  // No packages are added, so only the commit is returned; no Welcome is expected.
  auto messages = commit_and_merge(storage, *group.value(), removed, {});
  if (!messages) return forgetting_on_error<Bytes>(group_id, messages.error());
  return encode_message(messages.value().commit);
}

EngineResult<StagedChange> MlsEngine::stage_change(const Bytes& group_id,
                                                   const std::vector<Bytes>& key_packages,
                                                   const std::vector<std::uint32_t>& leaf_indexes) {
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  // Only one change may be pending per group; a second attempt answers ChangePending.
  if (group.value()->has_pending_commit())
    return EngineError{"a change is already pending", ErrorKind::ChangePending};
  auto change = stage_commit(storage, *group.value(), key_packages, leaf_indexes);
  if (!change) return forgetting_on_error(group_id, std::move(change));
  if (auto saved = save(); !saved) return saved.error();
  return change;
}

EngineResult<StagedChange> MlsEngine::stage_join(const Bytes& group_id, const Bytes& group_info) {
  if (auto identity = require_identity(); !identity) return identity.error();
  auto message = decode_message(group_info);
  if (!message) return message.error();
  const auto* info = message.value().message.get_if<mls::GroupInfo>();
  if (info == nullptr) return unexpected("expected group info");
  // The group id in the GroupInfo must match the one the caller names before any join work starts.
  if (info->group_context.group_id != group_id)
    return EngineError{"group info is for another group", ErrorKind::InvalidInput};

  // The join checks the GroupInfo (signature, tree hash, tree) first: a local copy of the group is
  // replaced only by a join that can go ahead.
  auto joined =
      mls::join_by_external_commit(*info, identity_->credential, identity_->signer, library_config());
  if (!joined) return group_error(joined.error());
  auto& [group, messages] = joined.value();
  StoreStorage storage(store_);
  // The cache is cleared first so that no stale in-memory copy outlives the replacement.
  forget_group(group_id);
  if (auto existing = mls::load_group(storage, group_id); existing && existing.value()) {
    // The copy held is set aside, not deleted: a join the server refuses goes back to it. A join still
    // pending is no copy: it is replaced, and what it set aside stays.
    const auto& pending = existing.value()->state().pending_commit;
    // An existing copy is set aside unless it is itself a pending external join. In that case the
    // earlier aside copy is kept, not overwritten.
    if (!pending || !pending->external) {
      if (auto kept = set_aside(*existing.value()); !kept) return kept.error();
    }
    // The live entry is deleted before the joined group is written in its place.
    if (auto deleted = mls::delete_group(storage, group_id); !deleted)
      return mls_error(deleted.error(), ErrorKind::Storage);
  }
  if (auto written = write_group(storage, group); !written) return written.error();
  if (auto saved = save(); !saved) return saved.error();
  auto change = staged_change(messages);
  if (!change) return change.error();
  // An external join adds no one else, so no welcome is returned.
  change.value().welcome.clear();
  return change;
}

EngineResult<bool> MlsEngine::has_staged(const Bytes& group_id) {
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  return group.value()->has_pending_commit();
}

// Returns the epoch after the merge. With nothing pending on an active group, merge does nothing
// and this returns the current epoch. An inactive group gives an error and is dropped from the
// cache.
EngineResult<std::uint64_t> MlsEngine::merge_staged(const Bytes& group_id) {
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  const auto& pending = group.value()->state().pending_commit;
  // Read before merging, because the merge clears the pending commit.
  const bool external = pending && pending->external;
  if (auto merged = merge(*group.value()); !merged) {
    forget_group(group_id);
    return merged.error();
  }
  if (auto written = write_group(storage, *group.value()); !written) return written.error();
  // A join that went through replaces the copy it set aside for good.
  if (external) {
    StoreStorage aside(store_, kAsideEntryPrefix);
    if (auto dropped = mls::delete_group(aside, group_id); !dropped)
      return mls_error(dropped.error(), ErrorKind::Storage);
  }
  if (auto saved = save(); !saved) return saved.error();
  return group.value()->epoch();
}

// Handles three cases. A pending commit of this device's own is discarded and the group written. A
// pending external join calls put_back. With nothing pending, the call only saves.
EngineResult<void> MlsEngine::discard_staged(const Bytes& group_id) {
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  const auto& pending = group.value()->state().pending_commit;
  if (pending && !pending->external) {
    group.value()->discard_pending_commit();
    if (auto written = write_group(storage, *group.value()); !written) return written.error();
  } else if (pending) {
    // A join that did not go through gives back the copy it set aside; without one it stays pending.
    if (auto restored = put_back(group_id); !restored) return restored.error();
  }
  return save();
}

// Removes both the live copy and any set-aside copy. The live copy is deleted only when it loads;
// a load error skips that deletion.
EngineResult<void> MlsEngine::delete_group(const Bytes& group_id) {
  StoreStorage storage(store_);
  forget_group(group_id);
  if (auto group = mls::load_group(storage, group_id); group && group.value()) {
    if (auto deleted = mls::delete_group(storage, group_id); !deleted)
      return mls_error(deleted.error(), ErrorKind::Storage);
  }
  StoreStorage aside(store_, kAsideEntryPrefix);
  if (auto dropped = mls::delete_group(aside, group_id); !dropped)
    return mls_error(dropped.error(), ErrorKind::Storage);
  return save();
}

// Any earlier set-aside copy of the same group is deleted first, so exactly the given state is
// kept.
EngineResult<void> MlsEngine::set_aside(const mls::Group& group) {
  StoreStorage aside(store_, kAsideEntryPrefix);
  if (auto cleared = mls::delete_group(aside, group.group_id()); !cleared)
    return mls_error(cleared.error(), ErrorKind::Storage);
  if (auto kept = mls::save_group(aside, group); !kept) return mls_error(kept.error(), ErrorKind::Storage);
  return {};
}

// Without a set-aside copy nothing changes. Otherwise the steps run in order: delete the live
// entry, write the held copy (which write_group also caches), then drop the aside entry.
EngineResult<void> MlsEngine::put_back(const Bytes& group_id) {
  StoreStorage storage(store_);
  StoreStorage aside(store_, kAsideEntryPrefix);
  auto held = mls::load_group(aside, group_id);
  if (!held) return mls_error(held.error(), ErrorKind::Storage);
  if (!held.value()) return {};
  forget_group(group_id);
  if (auto deleted = mls::delete_group(storage, group_id); !deleted)
    return mls_error(deleted.error(), ErrorKind::Storage);
  if (auto written = write_group(storage, *held.value()); !written) return written.error();
  if (auto dropped = mls::delete_group(aside, group_id); !dropped)
    return mls_error(dropped.error(), ErrorKind::Storage);
  return {};
}

EngineResult<Bytes> MlsEngine::group_from_welcome(const Bytes& welcome,
                                                  const std::optional<Bytes>& expected_group_id) {
  auto message = decode_message(welcome);
  if (!message) return message.error();
  const auto* body = message.value().message.get_if<mls::Welcome>();
  if (body == nullptr) return unexpected("expected welcome");
  StoreStorage storage(store_);
  // A Welcome into a group continuing one held here (ReInit, branch) names that group's resumption PSK.
  auto group = mls::Group::join(*body, mls::stored_key_packages(storage), library_config(),
                                mls::stored_resumption_psks(storage));
  if (!group) return group_error(group.error());
  if (expected_group_id && group.value().group_id() != *expected_group_id)
    return EngineError{"welcome is for another group", ErrorKind::InvalidInput};
  // Kept as it is, not copied: the joined group's first messages follow.
  const mls::Group& joined = keep_group(std::move(group).value());
  if (auto written = write_group(storage, joined); !written) return written.error();
  const Bytes group_id = joined.group_id();
  // A key package serves one Welcome: its private keys go once used (only this device's are stored).
  for (const auto& secrets : body->secrets) {
    // Each secret names a KeyPackageRef. The store holds only this device's refs, so the others
    // have nothing to remove here.
    if (auto removed = mls::remove_key_package(storage, secrets.new_member); !removed)
      return mls_error(removed.error(), ErrorKind::Storage);
  }
  if (auto saved = save(); !saved) return saved.error();
  return group_id;
}

// The group is written after every encryption, since each MLS application message uses up a
// generation of the sender's ratchet that must not be reused.
EngineResult<Bytes> MlsEngine::encrypt(const Bytes& group_id, const Bytes& plaintext) {
  if (auto identity = require_identity(); !identity) return identity.error();
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  auto message = group.value()->encrypt(plaintext, {}, identity_->signer);
  if (!message) return forgetting_on_error<Bytes>(group_id, group_error(message.error()));
  if (auto written = write_group(storage, *group.value()); !written) return written.error();
  if (auto saved = save(); !saved) return saved.error();
  return encode_message(message.value());
}

EngineResult<ProcessOutcome> MlsEngine::process(const Bytes& bytes) {
  // Saves only when processing succeeds. A failure has already dropped the cached group through
  // forgetting_on_error.
  auto outcome = process_unsaved(bytes, nullptr);
  if (!outcome) return outcome;
  if (auto saved = save(); !saved) return saved.error();
  return outcome;
}

// A failing message does not stop the batch. For example, with three messages where the second
// fails, the outcomes are ok, error, ok, and the state is saved once.
EngineResult<std::vector<EngineResult<ApplicationMessage>>> MlsEngine::process_batch(
    const Bytes& group_id, const std::vector<Bytes>& messages) {
  if (messages.size() > kMaxMessagesPerBatch)
    return EngineError{"more than " + std::to_string(kMaxMessagesPerBatch) + " messages",
                       ErrorKind::InvalidInput};
  std::vector<EngineResult<ApplicationMessage>> outcomes;
  outcomes.reserve(messages.size());
  bool changed = false;
  for (const auto& message : messages) {
    auto outcome = process_unsaved(message, &group_id);
    if (!outcome) {
      outcomes.emplace_back(outcome.error());
      continue;
    }
    changed = true;
    // process_loaded with a non-null application_of returns success only for application messages,
    // so this alternative is always an ApplicationMessage.
    outcomes.emplace_back(std::get<ApplicationMessage>(std::move(outcome).value()));
  }
  // Nothing is answered before what was opened is on disk.
  if (changed) {
    if (auto saved = save(); !saved) return saved.error();
  }
  return outcomes;
}

// application_of is null for single messages. When it is set, the message must belong to that
// group and be an application message.
EngineResult<ProcessOutcome> MlsEngine::process_unsaved(const Bytes& bytes, const Bytes* application_of) {
  auto message = decode_message(bytes);
  if (!message) return message.error();
  const auto format = message.value().wire_format();
  if (format != mls::WireFormat::mls_public_message && format != mls::WireFormat::mls_private_message)
    return unexpected("expected protocol message");
  const Bytes group_id = group_id_of(message.value());
  if (application_of != nullptr && group_id != *application_of)
    return EngineError{"message is for another group", ErrorKind::InvalidInput};
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  return forgetting_on_error(group_id,
                             process_loaded(storage, *group.value(), message.value(), application_of));
}

// A handshake message in a batch is refused after group.process but before anything is stored,
// merged or written. The error then makes forgetting_on_error drop the cached group.
EngineResult<ProcessOutcome> MlsEngine::process_loaded(mls::Storage& storage, mls::Group& group,
                                                       const mls::MLSMessage& message,
                                                       const Bytes* application_of) {
  const Bytes& group_id = group.group_id();
  auto processed = group.process(message, mls::stored_resumption_psks(storage));
  if (!processed) return group_error(processed.error());

  ProcessOutcome outcome;
  if (auto* application = std::get_if<mls::ApplicationMessage>(&processed.value())) {
    auto sender = mls::encode(application->sender.credential);
    if (!sender) return mls_error(sender.error(), ErrorKind::Codec);
    outcome = ApplicationMessage{group_id, std::move(sender).value(), std::move(application->data)};
  } else if (application_of != nullptr) {
    return unexpected("expected application message");
  } else if (auto* proposal = std::get_if<mls::ReceivedProposal>(&processed.value())) {
    // A proposal is only held by the group until a later commit; it is written but not applied.
    group.store_proposal(*proposal);
    outcome = ProposalStored{group_id};
  } else {
    auto& staged = std::get<mls::StagedCommit>(processed.value());
    // A received commit is merged at once. The outcome carries the epoch after the merge.
    if (auto merged = group.merge_staged_commit(std::move(staged)); !merged)
      return group_error(merged.error());
    outcome = CommitMerged{group_id, group.epoch()};
  }
  if (auto written = write_group(storage, group); !written) return written.error();
  return outcome;
}

EngineResult<Bytes> MlsEngine::export_secret(const Bytes& group_id, const Bytes& label,
                                             std::uint32_t length) {
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  // The label must be valid UTF-8. Export uses an empty context and changes no state, so nothing
  // is written or saved.
  if (!platform::is_valid_utf8(as_text(label)))
    return EngineError{"export label not utf-8", ErrorKind::InvalidInput};
  if (!group.value()->active()) return EngineError{"group is inactive", ErrorKind::Mls};
  auto secret = group.value()->export_secret(as_text(label), {}, length);
  if (!secret) return group_error(secret.error());
  return Bytes(secret.value().begin(), secret.value().end());
}

EngineResult<Bytes> MlsEngine::group_members(const Bytes& group_id) {
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  // Each member adds three items to the list: its leaf index as 4 little-endian bytes (leaf 2
  // gives 02 00 00 00), its Basic identity or empty bytes, and its signature key.
  std::vector<Bytes> items;
  for (const auto& member : group.value()->members()) {
    Bytes leaf;
    append_u32_le(leaf, member.leaf_index);
    items.push_back(std::move(leaf));
    const auto* basic = member.credential.get_if<mls::BasicCredential>();
    items.push_back(basic != nullptr ? basic->identity : Bytes{});
    items.emplace_back(member.signature_key.begin(), member.signature_key.end());
  }
  return encode_byte_list(items);
}

EngineResult<std::uint64_t> MlsEngine::group_epoch(const Bytes& group_id) {
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  return group.value()->epoch();
}

EngineResult<Bytes> MlsEngine::fingerprint(const Bytes& group_id) {
  StoreStorage storage(store_);
  auto group = load(storage, group_id);
  if (!group) return group.error();
  // The first 8 bytes of the SHA-256 of the epoch authenticator. Members in the same epoch share
  // that authenticator and therefore get the same value.
  const Bytes digest = mls::crypto::sha256(group.value()->epoch_authenticator());
  return Bytes(digest.begin(), digest.begin() + 8);
}

}  // namespace zelquin::engine
