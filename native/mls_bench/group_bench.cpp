#include "mls_bench/group_bench.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mls/group/group.hpp"

namespace mls::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kNow = 1'800'000'000;

struct Device {
  explicit Device(const std::string& name)
      : signer(crypto::Ed25519Signer::generate().value()),
        credential(BasicCredential{to_bytes(view(name))}) {}
  Result<KeyPackage> key_package() {
    MLS_ASSIGN(KeyPackageBundle bundle, create_key_package(credential, signer, kNow));
    MLS_ASSIGN(Bytes ref, key_package_ref(bundle.key_package));
    KeyPackage out = bundle.key_package;
    bundles.emplace(std::move(ref), std::move(bundle));
    return out;
  }
  KeyPackageLookup lookup() const {
    return [this](ByteView ref) -> std::optional<KeyPackageBundle> {
      auto found = bundles.find(to_bytes(ref));
      if (found == bundles.end()) return std::nullopt;
      return found->second;
    };
  }
  crypto::Ed25519Signer signer;
  Credential credential;
  std::map<Bytes, KeyPackageBundle> bundles;
};

// Milliseconds of the median run; negative when a run failed.
double median_ms(const std::function<bool()>& run, int repetitions) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    if (!run()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void print(const std::string& what, double figure) {
  if (figure < 0) {
    std::printf("%-54s %10s\n", what.c_str(), "FAILED");
  } else {
    std::printf("%-54s %10.2f ms\n", what.c_str(), figure);
  }
}

// A group of `size` members, seen by its creator and by one other member, and one more device's
// KeyPackage ready to be added.
struct Scene {
  Device creator{"creator"}, member{"member"}, joiner{"joiner"};
  std::optional<Group> creator_group, member_group;
  KeyPackage joiner_key_package;
};

Result<Scene*> build(Scene& scene, std::uint32_t size) {
  MLS_ASSIGN(Group group,
             Group::create(to_bytes(view("bench")), scene.creator.credential, scene.creator.signer, kNow));
  std::vector<KeyPackage> added;
  MLS_ASSIGN(KeyPackage first, scene.member.key_package());
  added.push_back(std::move(first));
  for (std::uint32_t i = 2; i < size; ++i) {
    Device other("member " + std::to_string(i));
    MLS_ASSIGN(KeyPackage key_package, other.key_package());
    added.push_back(std::move(key_package));
  }
  MLS_ASSIGN(CommitMessages messages, group.commit({}, added, scene.creator.signer));
  MLS_TRY(group.merge_pending_commit());
  MLS_ASSIGN(Group member_group,
             Group::join(*messages.welcome->message.get_if<Welcome>(), scene.member.lookup()));
  scene.creator_group.emplace(std::move(group));
  scene.member_group.emplace(std::move(member_group));
  MLS_ASSIGN(scene.joiner_key_package, scene.joiner.key_package());
  return &scene;
}

}  // namespace

bool print_group_figures(int repetitions) {
  bool ok = true;
  for (std::uint32_t size : {10u, 100u, 1000u}) {
    Scene scene;
    if (auto built = build(scene, size); !built) {
      std::fprintf(stderr, "group of %u: %s\n", size, built.error().message.c_str());
      print("group of " + std::to_string(size) + ": setup", -1);
      ok = false;
      continue;
    }
    // Each run starts from the same state: the commit is made on a copy and left pending.
    std::optional<CommitMessages> commit;
    const double create = median_ms(
        [&] {
          Group copy = *scene.creator_group;
          auto made = copy.commit({}, {scene.joiner_key_package}, scene.creator.signer);
          if (!made) return false;
          commit.emplace(std::move(made).value());
          return true;
        },
        repetitions);
    const double process =
        !commit ? -1
                : median_ms(
                      [&] {
                        Group copy = *scene.member_group;
                        auto processed = copy.process(commit->commit);
                        if (!processed) return false;
                        auto* staged = std::get_if<StagedCommit>(&processed.value());
                        return staged != nullptr && copy.merge_staged_commit(std::move(*staged)).ok();
                      },
                      repetitions);
    const std::string prefix = "group of " + std::to_string(size) + ": ";
    print(prefix + "commit adding 1 member (with path)", create);
    print(prefix + "member processes and merges that commit", process);
    if (size == 1000) {
      const double join = !commit ? -1
                                  : median_ms(
                                        [&] {
                                          return Group::join(*commit->welcome->message.get_if<Welcome>(),
                                                             scene.joiner.lookup())
                                              .ok();
                                        },
                                        repetitions);
      print(prefix + "joining by that Welcome", join);
    }
    ok = ok && create >= 0 && process >= 0;
  }
  return ok;
}

}  // namespace mls::bench
