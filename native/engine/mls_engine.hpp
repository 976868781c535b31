#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/engine_error.hpp"
#include "engine/group_results.hpp"
#include "engine/state_file.hpp"
#include "engine/store.hpp"
#include "mls/codec/credential.hpp"
#include "mls/crypto/crypto.hpp"
#include "mls/group/group.hpp"
#include "mls/storage/storage.hpp"

namespace zelquin::engine {

// The identity entries of the store.
inline constexpr std::string_view kIdentityIdEntry = "zq/identity/id";
inline constexpr std::string_view kIdentityPublicEntry = "zq/identity/public";
inline constexpr std::string_view kIdentitySignatureKeyEntry = "zq/identity/signature_pk";
inline constexpr std::string_view kIdentityCredentialEntry = "zq/identity/credential";

inline constexpr std::string_view kNoCredential = "create_credential not called";

// Bounds on what one call may ask for: MLS inputs (messages, key packages) larger than this are refused
// before decoding, and key packages are generated at most this many per call.
inline constexpr std::size_t kMaxMlsInputBytes = std::size_t{8} << 20;
inline constexpr std::uint32_t kMaxKeyPackagesPerCall = 1'000;
inline constexpr std::size_t kMaxMessagesPerBatch = 1'000;

// The device's MLS engine: one identity, the key/value store that holds every key and group, and the
// optional state file the whole store is saved to before each changing operation returns. Used by one
// caller at a time (the engine host serialises calls).
class MlsEngine {
 public:
  // Opens with the store of the state file when there is one; a missing file is an empty store, any
  // other load failure is the error (and the file is left as it is).
  static EngineResult<std::unique_ptr<MlsEngine>> open(std::optional<std::filesystem::path> state_path,
                                                       std::optional<StateKey> state_key);

  // Returns the public blob: the byte-string list [encoded credential, signature public key].
  EngineResult<Bytes> create_credential(std::string_view user_id, std::string_view device_id);
  EngineResult<std::vector<Bytes>> generate_key_packages(std::uint32_t n);

  EngineResult<CommitAndWelcome> group_create(const Bytes& group_id, const std::vector<Bytes>& key_packages);
  EngineResult<StagedChange> stage_found(const Bytes& group_id, const std::vector<Bytes>& key_packages);
  EngineResult<CommitAndWelcome> group_add(const Bytes& group_id, const std::vector<Bytes>& key_packages);
  EngineResult<Bytes> group_remove(const Bytes& group_id, const std::vector<std::uint32_t>& leaf_indexes);
  EngineResult<StagedChange> stage_change(const Bytes& group_id, const std::vector<Bytes>& key_packages,
                                          const std::vector<std::uint32_t>& leaf_indexes);
  // stage_join sets the copy held aside: merge_staged drops it, discard_staged puts it back (a join with no
  // copy set aside stays pending), delete_group drops it with the group.
  EngineResult<StagedChange> stage_join(const Bytes& group_id, const Bytes& group_info);
  EngineResult<bool> has_staged(const Bytes& group_id);
  EngineResult<std::uint64_t> merge_staged(const Bytes& group_id);
  EngineResult<void> discard_staged(const Bytes& group_id);
  EngineResult<void> delete_group(const Bytes& group_id);
  // With `expected_group_id`, a Welcome into any other group is refused before anything is stored: a
  // Welcome names its group only inside, and one for another conversation's group would replace it.
  EngineResult<Bytes> group_from_welcome(const Bytes& welcome,
                                         const std::optional<Bytes>& expected_group_id = std::nullopt);
  EngineResult<Bytes> encrypt(const Bytes& group_id, const Bytes& plaintext);
  EngineResult<ProcessOutcome> process(const Bytes& message);
  // Opens the application messages of one group in order and saves once, after the last: a received
  // batch costs one state-file write instead of one per message. A message of another group, or one
  // that is not application data, is refused before it changes the group. Each message has its own
  // outcome; a failed save fails the call.
  EngineResult<std::vector<EngineResult<ApplicationMessage>>> process_batch(
      const Bytes& group_id, const std::vector<Bytes>& messages);
  EngineResult<Bytes> export_secret(const Bytes& group_id, const Bytes& label, std::uint32_t length);
  EngineResult<Bytes> group_members(const Bytes& group_id);
  EngineResult<std::uint64_t> group_epoch(const Bytes& group_id);
  EngineResult<Bytes> fingerprint(const Bytes& group_id);

  // A new engine on this one's state file, as it was last saved: what takes the place of an engine whose
  // operation failed halfway (an exception in the middle of a change). Without a state file there is
  // nothing to go back to.
  EngineResult<std::unique_ptr<MlsEngine>> reopen() const;

 private:
  struct Identity {
    mls::crypto::Ed25519Signer signer;
    mls::Credential credential;
    Bytes signature_public_key;
  };

  MlsEngine(std::optional<std::filesystem::path> state_path, std::optional<StateKey> state_key)
      : state_path_(std::move(state_path)), state_key_(state_key) {}

  void restore_identity();
  // The group as the store holds it, to work on in place: the cached copy, or the store's decoded into the
  // cache. A call that changes it writes it back (write_group) or, failing, forgets it (forget_group).
  EngineResult<mls::Group*> load(const mls::Storage& storage, const Bytes& group_id);
  // Caches `group` (in place of any cached copy), dropping the least lately used one past kCachedGroups.
  mls::Group& keep_group(mls::Group group);
  // Writes the group to the store and keeps it cached as written; a failed write forgets it.
  EngineResult<void> write_group(mls::Storage& storage, const mls::Group& group);
  // Drops the cached group: the next call reads it from the store.
  void forget_group(const Bytes& group_id);
  // `result`, forgetting the group first when it is an error (the call may have left its cached group
  // changed but not written).
  template <class T>
  EngineResult<T> forgetting_on_error(const Bytes& group_id, EngineResult<T> result) {
    if (!result) forget_group(group_id);
    return result;
  }
  // Group steps shared by several operations; the identity has been checked where they need it.
  EngineResult<mls::Group> create_group(mls::Storage& storage, const Bytes& group_id);
  EngineResult<CommitAndWelcome> add_and_merge(mls::Storage& storage, mls::Group& group,
                                               const std::vector<Bytes>& key_packages);
  // A commit that takes effect at once: made, merged, and the group and the store saved.
  EngineResult<mls::CommitMessages> commit_and_merge(mls::Storage& storage, mls::Group& group,
                                                     const std::vector<mls::LeafIndex>& removed,
                                                     const std::vector<mls::KeyPackage>& added);
  EngineResult<StagedChange> stage_commit(mls::Storage& storage, mls::Group& group,
                                          const std::vector<Bytes>& key_packages,
                                          const std::vector<std::uint32_t>& leaf_indexes);
  static EngineResult<StagedChange> staged_change(const mls::CommitMessages& messages);
  // The copy a staged external join replaces, kept under kAsideEntryPrefix (in place of any kept before);
  // put_back makes it the group again and drops it from there (nothing kept: nothing done).
  EngineResult<void> set_aside(const mls::Group& group);
  EngineResult<void> put_back(const Bytes& group_id);
  EngineResult<const Identity*> require_identity() const;
  // process without the save; with `application_of`, anything but application data of that group is
  // refused and leaves the group as it was.
  EngineResult<ProcessOutcome> process_unsaved(const Bytes& bytes, const Bytes* application_of);
  EngineResult<ProcessOutcome> process_loaded(mls::Storage& storage, mls::Group& group,
                                              const mls::MLSMessage& message, const Bytes* application_of);
  // The persistence rule: the whole store to the state file, when there is one.
  EngineResult<void> save() const;

  std::optional<std::filesystem::path> state_path_;
  std::optional<StateKey> state_key_;
  KeyValueStore store_;
  std::optional<Identity> identity_;
  // Groups used lately, each exactly as the store holds it, so that a call does not decode its group again
  // (a large tree is most of a load). The store's group entries change only through write_group and the
  // deletions, which keep this in step. At most kCachedGroups, the least lately used dropped first.
  struct CachedGroup {
    mls::Group group;
    std::uint64_t last_used = 0;
  };
  static constexpr std::size_t kCachedGroups = 8;
  std::map<Bytes, CachedGroup> groups_;
  std::uint64_t uses_ = 0;
};

}  // namespace zelquin::engine
