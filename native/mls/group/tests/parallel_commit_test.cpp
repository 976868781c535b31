// A commit's path is encrypted and a joiner's tree checked on the worker pool; how many threads do it must
// not show in what goes on the wire.
#include <gtest/gtest.h>

#include <deque>

#include "mls/group/tests/test_client.hpp"
#include "mls/parallel/worker_pool.hpp"

namespace mls {
namespace {

using group_testing::Client;
using group_testing::kNow;

TEST(ParallelCommit, OneThreadAndManyGiveTheSameCommitAndWelcome) {
  // A group of 17 built by its creator alone: the creator's next path goes to 16 members one by one.
  Client alice{"alice"};
  alice.group.emplace(Group::create(Bytes{'g'}, alice.credential, alice.signer, kNow).value());
  std::deque<Client> members;
  std::vector<KeyPackage> added;
  for (int i = 0; i < 16; ++i)
    added.push_back(members.emplace_back("member " + std::to_string(i)).key_package());
  auto founded = alice.group->commit({}, added, alice.signer).value();
  ASSERT_TRUE(alice.group->merge_pending_commit());
  Client& bob = members.front();
  ASSERT_TRUE(bob.join(*founded.welcome));
  // Four joiners, so that their Welcome secrets are sealed on the pool as well.
  std::deque<Client> joiners;
  std::vector<KeyPackage> joining;
  for (const char* name : {"dave", "erin", "frank", "grace"})
    joining.push_back(joiners.emplace_back(name).key_package());

  const unsigned saved = parallel::thread_count();
  std::vector<Bytes> wires;
  std::optional<CommitMessages> made;
  for (unsigned threads : {1u, 8u}) {
    parallel::set_thread_count(threads);
    std::uint8_t counter = 0;
    crypto::ScopedRandomSource fixed([&](std::span<std::uint8_t> out) {
      for (auto& byte : out) byte = ++counter;
    });
    Group copy = *alice.group;
    made = copy.commit({}, joining, alice.signer).value();
    Bytes wire = encode(made->commit).value();
    const Bytes welcome = encode(*made->welcome).value();
    wire.insert(wire.end(), welcome.begin(), welcome.end());
    wires.push_back(std::move(wire));
  }
  EXPECT_EQ(wires[0], wires[1]);

  // What the pool made is a commit every member follows into one epoch.
  ASSERT_TRUE(bob.follow(made->commit));
  for (Client& joiner : joiners) {
    ASSERT_TRUE(joiner.join(*made->welcome));
    EXPECT_EQ(joiner.group->epoch_authenticator(), bob.group->epoch_authenticator());
  }
  parallel::set_thread_count(saved);
}

}  // namespace
}  // namespace mls
