#pragma once
// Making the GroupInfo and the Welcome of an epoch (the joining side is Group::join and open_welcome).
#include "mls/group/group.hpp"

namespace mls {

Result<GroupInfo> make_group_info(const EpochState& epoch, LeafIndex signer_leaf,
                                  const crypto::Ed25519Signer& signer);

// GroupSecrets for each added member (the path secret of the lowest node of the committer's path above
// it), and the GroupInfo encrypted under the epoch's welcome secret.
Result<Welcome> make_welcome(const EpochState& next, const GroupInfo& group_info, LeafIndex committer,
                             const NewPath& path, const std::vector<KeyPackage>& key_packages,
                             const std::vector<LeafIndex>& joiners, const std::vector<PreSharedKeyID>& psks);

}  // namespace mls
