// A member driven through the library alone for the group tests: every message it takes in crosses the
// wire encoding first.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "mls/codec/codec.hpp"
#include "mls/group/external_commit.hpp"
#include "mls/group/group.hpp"

namespace mls::group_testing {

// Fixed time given to every key package made here, so validation of each package's lifetime sees
// one instant in all tests.
inline constexpr std::uint64_t kNow = 1'800'000'000;

// Encodes and decodes the message, so a member only ever sees what the wire form carries; a
// failure on either side is recorded as a test failure, not returned.
inline MLSMessage over_the_wire(const MLSMessage& message) {
  auto bytes = encode(message);
  EXPECT_TRUE(bytes.ok());
  auto back = decode<MLSMessage>(bytes.value());
  EXPECT_TRUE(back.ok()) << back.error().message;
  return back.value();
}

// Each field is public, so a test can reach into the signer, bundles or group directly.
struct Client {
  explicit Client(const std::string& name)
      : signer(crypto::Ed25519Signer::generate().value()),
        credential(BasicCredential{Bytes(name.begin(), name.end())}) {}

  // Keeps the bundle, private keys included, under the package's reference so a later Welcome can
  // find it, and hands out only the public key package.
  KeyPackage key_package() {
    auto bundle = create_key_package(credential, signer, kNow).value();
    EXPECT_TRUE(validate_key_package(bundle.key_package).ok());
    auto key_package = bundle.key_package;
    bundles.emplace(key_package_ref(key_package).value(), std::move(bundle));
    return key_package;
  }
  // The lambda captures this, so it must not outlive the Client; it returns a copy of the stored
  // bundle, or nullopt for an unknown reference, which open_welcome skips.
  KeyPackageLookup lookup() {
    return [this](ByteView ref) -> std::optional<KeyPackageBundle> {
      auto found = bundles.find(to_bytes(ref));
      if (found == bundles.end()) return std::nullopt;
      return found->second;
    };
  }
  // The group is set only when the join succeeds, so a failed join leaves any group already held
  // unchanged.
  Status join(const MLSMessage& welcome) {
    auto joined = Group::join(*over_the_wire(welcome).message.get_if<Welcome>(), lookup());
    if (!joined) return joined.error();
    group.emplace(std::move(joined).value());
    return {};
  }
  // On success the new group replaces any held one, and the commit is returned for existing
  // members to follow.
  Result<MLSMessage> join_externally(const GroupInfo& group_info) {
    MLS_ASSIGN(auto joined, join_by_external_commit(group_info, credential, signer));
    group.emplace(std::move(joined.first));
    return joined.second.commit;
  }
  Result<ProcessedMessage> receive(const MLSMessage& message) {
    return group->process(over_the_wire(message));
  }
  // Processes a commit and merges it at once.
  Status follow(const MLSMessage& commit) {
    MLS_ASSIGN(auto processed, receive(commit));
    auto* staged = std::get_if<StagedCommit>(&processed);
    if (staged == nullptr) return Error{"not a commit"};
    return group->merge_staged_commit(std::move(*staged));
  }
  // Fails unless what decodes is application data.
  Result<Bytes> read(const MLSMessage& message) {
    MLS_ASSIGN(auto processed, receive(message));
    auto* application = std::get_if<ApplicationMessage>(&processed);
    if (application == nullptr) return Error{"not an application message"};
    return application->data;
  }
  MLSMessage send(const std::string& text) { return group->encrypt(view(text), {}, signer).value(); }

  crypto::Ed25519Signer signer;
  Credential credential;
  // Keyed by key package reference; each key_package call adds one entry.
  std::map<Bytes, KeyPackageBundle> bundles;
  // Empty until a join, an external join or an explicit emplace.
  std::optional<Group> group;
};

}  // namespace mls::group_testing
