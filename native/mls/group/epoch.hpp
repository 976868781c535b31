#pragma once
// Moving from one epoch to the next (RFC 9420 sections 8 and 12.4): the provisional GroupContext an
// UpdatePath is encrypted under, and the next epoch's transcript hashes, context, secrets and secret tree.
#include "mls/group/group.hpp"

namespace mls {

// The GroupContext of the next epoch over `tree` (the tree with the commit applied) before the commit's
// transcript hash is known, with the next epoch's extensions.
Result<GroupContext> provisional_context(const EpochState& current, const RatchetTree& tree,
                                         const std::vector<Extension>& extensions);

enum class Confirmation { kMake, kVerify };

// `commit` is the signed commit content: its confirmation tag is set (kMake) or checked (kVerify).
// `provisional` is provisional_context(current, tree), which the UpdatePath was encrypted under.
// `init_secret` is the current epoch's, or an external joiner's from ExternalInit.
Result<EpochState> next_epoch(const EpochState& current, GroupContext provisional, RatchetTree tree,
                              TreePrivateKeys keys, AuthenticatedContent& commit, ByteView init_secret,
                              ByteView commit_secret, ByteView psk_secret, Confirmation confirmation,
                              const GroupConfig& config);

// An epoch from its context, tree, keys and secrets; the interim transcript hash follows from the
// confirmation tag of the commit that started it.
Result<EpochState> make_epoch(GroupContext context, RatchetTree tree, TreePrivateKeys keys,
                              EpochSecrets secrets, ByteView confirmation_tag, const GroupConfig& config);

// An epoch joined from a GroupInfo (Welcome or external join): its interim transcript hash from the
// GroupInfo's confirmation tag, which is checked.
Result<EpochState> joined_epoch(const GroupInfo& group_info, RatchetTree tree, TreePrivateKeys keys,
                                EpochSecrets secrets, const GroupConfig& config);

}  // namespace mls
