/*
 * Checks the key package builder and parser. A built package round-trips through parsing with its
 * reference, lifetime, capabilities and init key intact. Parsing refuses a table of broken or
 * rule-breaking encodings, each with an expected error kind. Changed packages are signed again
 * first, so that each case fails only on the rule it targets and not on a signature that no longer
 * matches.
 */
#include "engine/key_package.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "mls/crypto/labelled.hpp"

namespace zelquin::engine {
namespace {

// A fixed current time is passed to both build and parse, so lifetimes and the validity checks do
// not depend on the clock.
constexpr std::uint64_t kNow = 1'800'000'000;

struct Signed {
  mls::crypto::Ed25519Signer signer = mls::crypto::Ed25519Signer::generate().value();
  mls::Credential credential = mls::BasicCredential{to_bytes("u:d")};
};

// Signs the leaf and then the package again, so that a change is judged on its own.
Bytes resign(const Signed& identity, mls::KeyPackage package) {
  auto& leaf = package.leaf_node;
  std::optional<mls::LeafNodeGroupPosition> position;
  // A leaf whose source is not key_package is signed together with a group position; the "update
  // leaf" case takes this branch.
  if (leaf.source() != mls::LeafNodeSource::key_package) position = mls::LeafNodeGroupPosition{{}, 0};
  // The leaf is signed first because the package signature covers the leaf node, its signature
  // included.
  leaf.signature = mls::sign_with_label(identity.signer, "LeafNodeTBS",
                                        mls::encode(mls::LeafNodeTBS{leaf, position}).value())
                       .value();
  package.signature =
      mls::sign_with_label(identity.signer, "KeyPackageTBS", mls::encode(package.signed_content()).value())
          .value();
  return mls::encode(package).value();
}

TEST(KeyPackage, BuiltOnesParseAndCarryTheLifetimeAndCapabilities) {
  Signed identity;
  auto built = build_key_package(identity.signer, identity.credential, kNow);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built.value().ref, mls::make_key_package_ref(built.value().encoded).value());
  auto parsed = parse_key_package(built.value().encoded, kNow);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed.value(), built.value().key_package);
  EXPECT_EQ(parsed.value().leaf_node.capabilities, default_capabilities());
  EXPECT_EQ(*parsed.value().leaf_node.leaf_node_source.get_if<mls::Lifetime>(),
            (mls::Lifetime{kNow - 3'600, kNow + 7'257'600}));
  // The returned private init key must derive exactly the init key that was published in the
  // package.
  EXPECT_EQ(mls::crypto::x25519_public_key(built.value().private_keys.init_private_key).value(),
            parsed.value().init_key);
}

TEST(KeyPackage, ParsingRefusesWhatRfc9420Section10Forbids) {
  Signed identity;
  const auto built = build_key_package(identity.signer, identity.credential, kNow).value();
  const auto& good = built.key_package;
  const auto with = [&](const std::function<void(mls::KeyPackage&)>& change) {
    auto package = good;
    change(package);
    return resign(identity, package);
  };
  Bytes trailing = built.encoded;
  trailing.push_back(0);
  Bytes bad_signature = built.encoded;
  // Flipping a bit of the last byte alters the package signature, which ends the encoding.
  bad_signature.back() ^= 1;
  auto broken_leaf = good;
  broken_leaf.leaf_node.signature[0] ^= 1;
  // Only the leaf signature is broken, and the package is signed again over it, so only the leaf
  // check can catch it.
  broken_leaf.signature = mls::sign_with_label(identity.signer, "KeyPackageTBS",
                                               mls::encode(broken_leaf.signed_content()).value())
                              .value();

  struct Case {
    const char* name;
    Bytes encoded;
    std::uint64_t now;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"trailing byte", trailing, kNow, ErrorKind::Codec},
      {"truncated", Bytes(built.encoded.begin(), built.encoded.end() - 1), kNow, ErrorKind::Codec},
      {"package signature", bad_signature, kNow, ErrorKind::Mls},
      {"leaf signature", mls::encode(broken_leaf).value(), kNow, ErrorKind::Mls},
      {"version", with([](auto& p) { p.version = mls::ProtocolVersion::reserved; }), kNow, ErrorKind::Mls},
      {"ciphersuite", with([](auto& p) { p.cipher_suite = mls::CipherSuite{2}; }), kNow, ErrorKind::Mls},
      {"not yet valid", built.encoded, kNow - 3'601, ErrorKind::Mls},
      {"expired", built.encoded, kNow + 7'257'601, ErrorKind::Mls},
      {"capabilities", with([](auto& p) { p.leaf_node.capabilities.cipher_suites.clear(); }), kNow,
       ErrorKind::Mls},
      {"own credential", with([](auto& p) { p.leaf_node.capabilities.credentials.clear(); }), kNow,
       ErrorKind::Mls},
      {"unlisted extension", with([](auto& p) {
         p.extensions.push_back({mls::ExtensionType{0x0a0a}, {}});
       }),
       kNow, ErrorKind::Mls},
      {"same keys", with([](auto& p) { p.init_key = p.leaf_node.encryption_key; }), kNow, ErrorKind::Mls},
      {"update leaf", with([](auto& p) { p.leaf_node.leaf_node_source = mls::UpdateSource{}; }), kNow,
       ErrorKind::Mls},
  };
  // Each case must fail with its own error kind, and the case name labels any failure.
  for (const auto& test : cases) {
    auto parsed = parse_key_package(test.encoded, test.now);
    ASSERT_FALSE(parsed) << test.name;
    EXPECT_EQ(parsed.error().kind, test.kind) << test.name << ": " << parsed.error().message;
  }
  // The edges of the lifetime are inside it.
  EXPECT_TRUE(parse_key_package(built.encoded, kNow - 3'600));
  EXPECT_TRUE(parse_key_package(built.encoded, kNow + 7'257'600));
}

}  // namespace
}  // namespace zelquin::engine
