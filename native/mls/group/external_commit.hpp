#pragma once
// External commits (RFC 9420 section 12.4.3.2): joining a group from its GroupInfo alone, and the members'
// side of such a commit. The commit goes out as a PublicMessage from a new_member_commit sender, carries an
// ExternalInit and, for a device that joins again, a Remove of its earlier leaf.
#include <utility>

#include "mls/group/group.hpp"

namespace mls {

// The new group with the external commit pending (it becomes a member when the commit is merged), and
// the commit with the next epoch's GroupInfo. An earlier leaf holding the same credential is removed.
Result<std::pair<Group, CommitMessages>> join_by_external_commit(const GroupInfo& group_info,
                                                                 const Credential& credential,
                                                                 const crypto::Ed25519Signer& signer,
                                                                 GroupConfig config = {});

struct ProposalList;
// What an external commit may cover: its ExternalInit, at most one Remove (the joiner's earlier leaf) and
// PreSharedKeys, all inline, since a joiner cannot know the proposals sent inside the group.
Status check_external_commit_proposals(const Commit& commit, const ProposalList& list);

// The members' side: the leaf the joiner takes (its path's leaf node put into `tree`, which already
// reflects the commit's other proposals) and the init_secret its ExternalInit carries.
struct ExternalJoiner {
  LeafIndex leaf = 0;
  SecureBytes init_secret;
};
Result<ExternalJoiner> place_external_joiner(const EpochState& current, RatchetTree& tree,
                                             const ExternalInit& external_init, const UpdatePath& path);

}  // namespace mls
