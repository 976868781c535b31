#include "mls_bench/group_bench.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mls/group/group.hpp"
#include "mls/parallel/worker_pool.hpp"
#include "mls/tree/tree_math.hpp"
#include "mls/treekem/treekem.hpp"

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// CPU time of the whole process, every thread included.
double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Milliseconds of the median run; negative when a run failed. `prepare` runs before each, untimed.
double median_ms(
    const std::function<bool()>& run, int repetitions, const std::function<void()>& prepare = [] {}) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    prepare();
    const auto start = Clock::now();
    if (!run()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(times));
}

// One line: the figure, and when a floor is known, the floor and the figure's ratio to it.
void print(const std::string& what, double figure, double floor = 0) {
  if (figure < 0) {
    std::printf("%-50s %10s\n", what.c_str(), "FAILED");
  } else if (floor > 0) {
    std::printf("%-50s %10.2f %10.2f %7.2fx\n", what.c_str(), figure, floor, figure / floor);
  } else {
    std::printf("%-50s %10.2f\n", what.c_str(), figure);
  }
}

// A group of `size` members, seen by its creator and by one other member, and one more device's
// KeyPackage ready to be added.
struct Scene {
  Device creator{"creator"}, member{"member"}, joiner{"joiner"};
  std::optional<Group> creator_group, member_group;
  KeyPackage joiner_key_package;
};

// A copy of `state` as the member at `leaf` holds it, knowing only its leaf's private key: all a member
// needs to process a commit whose path secret is encrypted to its leaf.
Group as_member(GroupState state, LeafIndex leaf, hpke::KeyPair leaf_key) {
  state.epoch.private_keys.leaf = leaf;
  state.epoch.private_keys.keys = {{tree_math::node_of_leaf(leaf), std::move(leaf_key)}};
  return Group::from_state(std::move(state));
}

hpke::KeyPair leaf_key(const Device& device) {
  const KeyPackageBundle& bundle = device.bundles.begin()->second;
  return {bundle.encryption_private_key, bundle.key_package.leaf_node.encryption_key};
}

// Fills the tree's parent nodes: one member of every pair of leaves puts a new path into the tree (as its
// commit would), then the creator commits. Setting up is not what is measured: the members' paths go
// straight into the creator's public tree, with no commit messages, epochs or other members' states in
// between; the creator's real commit then makes the epoch of that tree, and the member's view is that
// state with its own leaf key.
Status fill_tree(Scene& scene, std::vector<Device>& others) {  // others[i] holds leaf i + 2
  GroupState state = scene.creator_group->state();
  RatchetTree& tree = state.epoch.tree;
  for (std::size_t i = 0; i < others.size(); i += 2) {
    const auto leaf = static_cast<LeafIndex>(i + 2);
    MLS_ASSIGN(auto leaf_secret, crypto::random_bytes(32));
    MLS_TRY(put_new_path(tree, leaf, *tree.leaf_node(leaf), leaf_secret, others[i].signer,
                         state.epoch.context.group_id));
  }
  Group creator = Group::from_state(std::move(state));
  MLS_TRY(creator.commit({}, {}, scene.creator.signer));
  MLS_TRY(creator.merge_pending_commit());
  scene.member_group.emplace(as_member(creator.state(), 1, leaf_key(scene.member)));
  scene.creator_group.emplace(std::move(creator));
  return {};
}

Result<Scene*> build(Scene& scene, std::uint32_t size, bool full) {
  MLS_ASSIGN(Group group,
             Group::create(to_bytes(view("bench")), scene.creator.credential, scene.creator.signer, kNow));
  std::vector<KeyPackage> added;
  MLS_ASSIGN(KeyPackage first, scene.member.key_package());
  added.push_back(std::move(first));
  std::vector<Device> others;
  others.reserve(size);
  for (std::uint32_t i = 2; i < size; ++i) {
    others.emplace_back("member " + std::to_string(i));
    MLS_ASSIGN(KeyPackage key_package, others.back().key_package());
    added.push_back(std::move(key_package));
  }
  MLS_ASSIGN(CommitMessages messages, group.commit({}, added, scene.creator.signer));
  MLS_TRY(group.merge_pending_commit());
  MLS_ASSIGN(Group member_group,
             Group::join(*messages.welcome->message.get_if<Welcome>(), scene.member.lookup()));
  scene.creator_group.emplace(std::move(group));
  scene.member_group.emplace(std::move(member_group));
  if (full) MLS_TRY(fill_tree(scene, others));
  MLS_ASSIGN(scene.joiner_key_package, scene.joiner.key_package());
  return &scene;
}

// HPKE encryptions in `committer`'s UpdatePath: the members of every copath resolution.
std::size_t path_encryptions(const RatchetTree& tree, LeafIndex committer) {
  std::size_t count = 0;
  const auto leaf_node = tree_math::node_of_leaf(committer);
  for (auto node : tree.filtered_direct_path(committer)) {
    const auto left = tree_math::left(node);
    count += tree.resolution(tree_math::in_subtree(leaf_node, left) ? tree_math::right(node) : left).size();
  }
  return count;
}

// One X25519 key generation and one derivation with OpenSSL alone, its contexts made once per thread.
bool openssl_x25519_pair() {
  struct Contexts {
    Contexts() {
      keygen = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
      if (keygen == nullptr || EVP_PKEY_keygen_init(keygen) != 1 || EVP_PKEY_keygen(keygen, &own) != 1 ||
          EVP_PKEY_keygen(keygen, &peer) != 1)
        return;
      derive = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
      ready = derive != nullptr && EVP_PKEY_derive_init(derive) == 1 &&
              EVP_PKEY_derive_set_peer(derive, peer) == 1;
    }
    ~Contexts() {
      EVP_PKEY_CTX_free(derive);
      EVP_PKEY_CTX_free(keygen);
      EVP_PKEY_free(own);
      EVP_PKEY_free(peer);
    }
    EVP_PKEY_CTX* keygen = nullptr;
    EVP_PKEY_CTX* derive = nullptr;
    EVP_PKEY* own = nullptr;
    EVP_PKEY* peer = nullptr;
    bool ready = false;
  };
  thread_local Contexts contexts;
  EVP_PKEY* key = nullptr;
  const bool generated = contexts.ready && EVP_PKEY_keygen(contexts.keygen, &key) == 1;
  EVP_PKEY_free(key);
  std::uint8_t shared[32];
  std::size_t length = sizeof shared;
  return generated && EVP_PKEY_derive(contexts.derive, shared, &length) == 1;
}

// The create floor's X25519 work done by OpenSSL alone, spread over the worker pool like the commit's: how
// far the machine's threads really multiply one core (the floor beside the all-thread figure assumes fully).
double openssl_x25519_on_pool_ms(std::size_t pairs, int repetitions) {
  return median_ms(
      [&] {
        return parallel::for_each_index(pairs,
                                        [](std::size_t) -> Status {
                                          if (!openssl_x25519_pair()) return Error{"OpenSSL X25519 failed"};
                                          return {};
                                        })
            .ok();
      },
      repetitions);
}

// Runs `run` with the given number of worker threads, restoring the setting after.
double with_threads(unsigned threads, const std::function<double()>& run) {
  const unsigned saved = parallel::thread_count();
  parallel::set_thread_count(threads);
  const double figure = run();
  parallel::set_thread_count(saved);
  return figure;
}

bool join_by_welcome(const Scene& scene, const CommitMessages& commit) {
  return Group::join(*commit.welcome->message.get_if<Welcome>(), scene.joiner.lookup()).ok();
}

}  // namespace

bool print_group_figures(int repetitions, const Floors& floors, const std::vector<std::uint32_t>& sizes) {
  const unsigned threads = parallel::thread_count();
  std::printf("group operation (median of %d runs, %u worker threads) %10s %10s %8s\n", repetitions, threads,
              "ms", "floor ms", "ratio");
  std::printf(
      "  floors: create = path encryptions x (X25519 keygen + derive); join = members x Ed25519\n"
      "  verify; both divided by the threads used; process: the 10-member figure of the shape;\n"
      "  on the caller alone: the all-thread commit's time outside batches shared over the pool;\n"
      "  CPU time: the all-thread commit's, every thread, beside the one-thread floor; OpenSSL's\n"
      "  X25519 work alone: the create floor's key generations and derivations on the pool;\n"
      "  with the GroupInfo's hashing: the create floor and the passes over the encoded GroupInfo\n"
      "  that signing it (Ed25519: SHA-512 twice), sealing it in the Welcome (AES-128-GCM) and the\n"
      "  Welcome's HPKE context (SHA-256) make, one thread\n"
      "  shapes: blank = one member added all the others; full = every parent node filled (one member\n"
      "  of each pair of leaves, then the creator, has committed)\n");
  bool ok = true;
  for (bool full : {false, true}) {
    double process_at_10 = 0;
    for (std::uint32_t size : sizes) {
      const std::string prefix =
          std::string(full ? "full" : "blank") + " tree, " + std::to_string(size) + ": ";
      Scene scene;
      if (auto built = build(scene, size, full); !built) {
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), built.error().message.c_str());
        print(prefix + "setup", -1);
        ok = false;
        continue;
      }
      const double encryptions = static_cast<double>(
          path_encryptions(scene.creator_group->state().epoch.tree, scene.creator_group->own_leaf()));
      const double create_floor_ms = encryptions * (1e3 / floors.x25519_keygen + 1e3 / floors.x25519_derive);
      // Each run starts from the same state: the commit is made on a copy (made before the clock starts)
      // and left pending.
      std::optional<CommitMessages> commit;
      std::optional<Group> copy;
      // Of each run: the time outside batches shared over the pool, and the CPU time of every thread.
      std::vector<double> unshared_ms, cpu_ms;
      auto create = [&] {
        unshared_ms.clear();
        cpu_ms.clear();
        return median_ms(
            [&] {
              const auto start = Clock::now();
              const auto shared_before = parallel::time_in_shared_batches();
              const double cpu_before = process_cpu_ms();
              auto made = copy->commit({}, {scene.joiner_key_package}, scene.creator.signer);
              if (!made) return false;
              commit.emplace(std::move(made).value());
              cpu_ms.push_back(process_cpu_ms() - cpu_before);
              unshared_ms.push_back(
                  std::chrono::duration<double, std::milli>(
                      Clock::now() - start - (parallel::time_in_shared_batches() - shared_before))
                      .count());
              return true;
            },
            repetitions, [&] { copy.emplace(*scene.creator_group); });
      };
      const double create_serial = with_threads(1, create);
      const double create_parallel = create();
      print(prefix + "commit adding 1 member, 1 thread", create_serial, create_floor_ms);
      if (commit) {
        const auto group_info = encode(commit->group_info);
        const double bytes = group_info ? static_cast<double>(group_info.value().size()) : 0;
        const double hashing_ms =
            bytes * 1e3 * (2 / floors.sha512 + 1 / floors.sha256 + 1 / floors.aes128gcm);
        print(prefix + "  floor with the GroupInfo's hashing", create_serial, create_floor_ms + hashing_ms);
      }
      print(prefix + "the same, all threads", create_parallel, create_floor_ms / threads);
      if (!unshared_ms.empty()) {
        print(prefix + "  of which on the caller alone", median(unshared_ms));
        print(prefix + "  CPU time of every thread", median(cpu_ms), create_floor_ms);
      }
      print(prefix + "  OpenSSL's X25519 work alone, all threads",
            openssl_x25519_on_pool_ms(static_cast<std::size_t>(encryptions), repetitions),
            create_floor_ms / threads);
      const double process =
          !commit ? -1
                  : median_ms(
                        [&] {
                          auto processed = copy->process(commit->commit);
                          if (!processed) return false;
                          auto* staged = std::get_if<StagedCommit>(&processed.value());
                          return staged != nullptr && copy->merge_staged_commit(std::move(*staged)).ok();
                        },
                        repetitions, [&] { copy.emplace(*scene.member_group); });
      if (size == 10) process_at_10 = process;
      print(prefix + "member processes and merges it", process, size == 10 ? 0 : process_at_10);
      const double join =
          !commit ? -1 : median_ms([&] { return join_by_welcome(scene, *commit); }, repetitions);
      print(prefix + "joining by its Welcome, all threads", join,
            (size + 1) * 1e3 / floors.ed25519_verify / threads);
      ok = ok && create_serial >= 0 && create_parallel >= 0 && process >= 0 && join >= 0;
    }
  }
  return ok;
}

AddAndJoin library_add_and_join(std::uint32_t size, int repetitions) {
  Scene scene;
  if (!build(scene, size, false)) return {};
  std::optional<Group> copy;
  std::optional<CommitMessages> commit;
  AddAndJoin figures;
  figures.add = median_ms(
      [&] {
        auto made = copy->commit({}, {scene.joiner_key_package}, scene.creator.signer);
        if (made) commit.emplace(std::move(made).value());
        return made.ok();
      },
      repetitions, [&] { copy.emplace(*scene.creator_group); });
  if (commit) figures.join = median_ms([&] { return join_by_welcome(scene, *commit); }, repetitions);
  return figures;
}

}  // namespace mls::bench
