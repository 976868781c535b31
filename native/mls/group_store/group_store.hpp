#pragma once
// Saving a Group to Storage and loading it back whole: the current epoch (tree, private keys, secrets,
// secret tree where its ratchets stand, proposals received), the pending commit and every retained past
// epoch. Entries follow storage/group_entries.hpp: "epoch", "pending", "past/<epoch>".
#include <optional>

#include "mls/group/group.hpp"
#include "mls/group/key_package.hpp"
#include "mls/storage/group_entries.hpp"
#include "mls/storage/key_store.hpp"

namespace mls {

// Writes every part of the group, and removes the pending commit and past epochs it no longer has.
Status save_group(Storage& storage, const Group& group);
// The group stored under that id; none when there is no such group.
Result<std::optional<Group>> load_group(const Storage& storage, ByteView group_id);
// Removes every entry of the group (an unknown id is no error).
Status delete_group(Storage& storage, ByteView group_id);
// The resumption PSKs of the groups stored, each from the epochs its group keeps: what a Welcome or a
// commit naming a group this member holds (the one a new group continues) is looked up with. External
// PSKs are not answered.
PskLookup stored_resumption_psks(const Storage& storage);

// Keeps a published KeyPackage's private keys under its KeyPackageRef until a Welcome uses it.
Status store_key_package_bundle(Storage& storage, const KeyPackageBundle& bundle);
// The lookup Group::join takes, reading the bundles stored above. A stored entry that cannot be read
// counts as absent: the Welcome then fails as one not meant for this device.
KeyPackageLookup stored_key_packages(const Storage& storage);

}  // namespace mls
