#pragma once

#include <concepts>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "e2ee/records.hpp"
#include "engine/bytes.hpp"
#include "engine/engine_error.hpp"
#include "engine/group_results.hpp"
#include "engine/mls_engine.hpp"
#include "engine/state_file.hpp"

namespace zelquin::e2ee {

inline constexpr std::string_view kEngineLockPoisoned = "e2ee: engine lock poisoned";
inline constexpr std::string_view kEngineClosed = "e2ee: engine closed";

// What the host asks of the MLS engine: its operations by their names, bytes already decoded.
template <typename E>
concept EngineOperations = requires(E& engine, const engine::Bytes& bytes,
                                    const std::vector<engine::Bytes>& list,
                                    const std::vector<std::uint32_t>& leaves, std::uint32_t number,
                                    std::string_view text) {
  {
    E::open(std::optional<std::filesystem::path>{}, std::optional<engine::StateKey>{})
    } -> std::same_as<engine::EngineResult<std::unique_ptr<E>>>;
  { engine.create_credential(text, text) } -> std::same_as<engine::EngineResult<engine::Bytes>>;
  { engine.generate_key_packages(number) } -> std::same_as<engine::EngineResult<std::vector<engine::Bytes>>>;
  { engine.group_create(bytes, list) } -> std::same_as<engine::EngineResult<engine::CommitAndWelcome>>;
  { engine.group_add(bytes, list) } -> std::same_as<engine::EngineResult<engine::CommitAndWelcome>>;
  { engine.group_remove(bytes, leaves) } -> std::same_as<engine::EngineResult<engine::Bytes>>;
  { engine.stage_found(bytes, list) } -> std::same_as<engine::EngineResult<engine::StagedChange>>;
  { engine.stage_change(bytes, list, leaves) } -> std::same_as<engine::EngineResult<engine::StagedChange>>;
  { engine.stage_join(bytes, bytes) } -> std::same_as<engine::EngineResult<engine::StagedChange>>;
  { engine.has_staged(bytes) } -> std::same_as<engine::EngineResult<bool>>;
  { engine.merge_staged(bytes) } -> std::same_as<engine::EngineResult<std::uint64_t>>;
  { engine.discard_staged(bytes) } -> std::same_as<engine::EngineResult<void>>;
  { engine.delete_group(bytes) } -> std::same_as<engine::EngineResult<void>>;
  {
    engine.group_from_welcome(bytes, std::optional<engine::Bytes>{})
    } -> std::same_as<engine::EngineResult<engine::Bytes>>;
  { engine.encrypt(bytes, bytes) } -> std::same_as<engine::EngineResult<engine::Bytes>>;
  { engine.process(bytes) } -> std::same_as<engine::EngineResult<engine::ProcessOutcome>>;
  {
    engine.process_batch(bytes, list)
    } -> std::same_as<engine::EngineResult<std::vector<engine::EngineResult<engine::ApplicationMessage>>>>;
  { engine.export_secret(bytes, bytes, number) } -> std::same_as<engine::EngineResult<engine::Bytes>>;
  { engine.group_members(bytes) } -> std::same_as<engine::EngineResult<engine::Bytes>>;
  { engine.group_epoch(bytes) } -> std::same_as<engine::EngineResult<std::uint64_t>>;
  { engine.fingerprint(bytes) } -> std::same_as<engine::EngineResult<engine::Bytes>>;
  { engine.reopen() } -> std::same_as<engine::EngineResult<std::unique_ptr<E>>>;
};

// The end-to-end-encryption state of the process: one mutex around at most one open engine. A fault
// (an exception, an allocation failure) that escapes an engine call fails that call, and the engine,
// which may be half-way through a change, is replaced by one reopened on its state file. Only when that
// is impossible (no state file, or it cannot be read) is the mutex poisoned: from then on every command
// fails with the lock text.
template <typename Engine>
class BasicEngineHost {
 public:
  // Runs `operation(engine)` with the mutex held for the whole call. The operation answers an
  // EngineResult; its error becomes the engine-error text.
  template <typename Operation>
  auto run(Operation&& operation) {
    using Outcome = std::invoke_result_t<Operation&, Engine&>;
    using Value = typename Outcome::value_type;
    using Answer = Result<Value, std::string>;
    std::lock_guard guard(mutex_);
    if (poisoned_) return Answer::failure(std::string(kEngineLockPoisoned));
    if (!engine_) return Answer::failure(std::string(kEngineClosed));
    try {
      Outcome outcome = operation(*engine_);
      if (!outcome) return Answer::failure(engine_error_text(outcome.error()));
      if constexpr (std::is_void_v<Value>) {
        return Answer();
      } else {
        return Answer::success(std::move(outcome).value());
      }
    } catch (const std::exception& fault) {
      return Answer::failure(recover(fault.what()));
    } catch (...) {
      return Answer::failure(recover("unknown fault"));
    }
  }

  // Holds `engine` from now on (none: holds nothing); the engine held before is dropped.
  Result<void, std::string> replace(std::unique_ptr<Engine> engine) {
    {
      std::lock_guard guard(mutex_);
      if (poisoned_) return std::string(kEngineLockPoisoned);
      engine_.swap(engine);
    }
    return {};  // the old engine, now in `engine`, is dropped outside the lock
  }

 private:
  // With the mutex held, after a fault inside an operation: the call's error text.
  std::string recover(std::string_view fault) {
    try {
      if (auto reopened = engine_->reopen()) {
        engine_ = std::move(reopened).value();
        return engine_error_text({"operation failed: " + std::string(fault), engine::ErrorKind::Mls});
      }
    } catch (...) {
    }
    poisoned_ = true;
    return std::string(kEngineLockPoisoned);
  }

  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<Engine> engine_;
};

// The application's host, over the engine of native/engine.
static_assert(EngineOperations<engine::MlsEngine>);
using EngineHost = BasicEngineHost<engine::MlsEngine>;

}  // namespace zelquin::e2ee
