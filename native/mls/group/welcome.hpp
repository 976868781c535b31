#pragma once
// Making the GroupInfo and the Welcome of an epoch (the joining side is Group::join and open_welcome).
#include "mls/group/group.hpp"

namespace mls {

// The GroupInfo's ratchet tree (its extension, else `ratchet_tree` given apart), validated against its
// context, with the GroupInfo's signature checked against the signer's leaf.
Result<RatchetTree> verified_group_info_tree(const GroupInfo& group_info,
                                             std::optional<RatchetTreeNodes> ratchet_tree = std::nullopt);

// A signed GroupInfo and its encoding (what a Welcome encrypts), made together.
struct SignedGroupInfo {
  GroupInfo group_info;
  Bytes encoded;
};
Result<SignedGroupInfo> make_group_info(const EpochState& epoch, LeafIndex signer_leaf,
                                        const crypto::Ed25519Signer& signer);

// GroupSecrets for each added member (the path secret of the lowest node of the committer's path above
// it), and the encoded GroupInfo encrypted under the epoch's welcome secret.
Result<Welcome> make_welcome(const EpochState& next, ByteView encoded_group_info, LeafIndex committer,
                             const NewPath& path, const std::vector<KeyPackage>& key_packages,
                             const std::vector<LeafIndex>& joiners, const std::vector<PreSharedKeyID>& psks);

}  // namespace mls
