/*
 * Each command body turns its typed arguments into one engine call and its answer into JSON. Byte
 * arguments go through decode_argument or decode_list_argument, and a decoding failure returns
 * before the host is reached. The detail helpers nest: with_group fixes the key to groupId for
 * with_bytes, with_group_and_bytes decodes groupId and wraps the operation for with_bytes, and
 * with_group_and_packages decodes both arguments and calls run_engine itself. run_engine passes
 * the operation to host.run and feeds the answer to an encoder. e2ee_new and e2ee_free instead
 * swap the held engine through host.replace.
 */
#pragma once

// The bodies of the 22 engine commands and the two device-identity commands. Arguments arrive typed
// (byte values still as base64 text); every body answers a JSON value or an error text. Byte arguments
// are decoded before the engine is locked, groupId first, then the others in argument order; results are
// encoded after the lock is released.

#include <cstdint>
#include <string>
#include <vector>

#include "e2ee/base64.hpp"
#include "e2ee/custody.hpp"
#include "e2ee/device_identity.hpp"
#include "e2ee/engine_host.hpp"
#include "e2ee/records.hpp"
#include "e2ee/storage_path.hpp"
#include "platform/paths.hpp"

namespace zelquin::e2ee {

// Decodes every item of a base64 array argument; the first bad item ends the decoding.
Result<std::vector<engine::Bytes>, std::string> decode_list_argument(std::string_view key,
                                                                     const std::vector<std::string>& items);

namespace detail {

// Runs one engine operation through the host and encodes its value.
template <typename Engine, typename Operation, typename Encode>
CommandResult run_engine(BasicEngineHost<Engine>& host, Operation&& operation, Encode&& encode) {
  // The host's error is passed through unchanged as the command's failure; encode runs only on a
  // success.
  auto answer = host.run(std::forward<Operation>(operation));
  if (!answer) return CommandResult::failure(answer.error());
  // An operation whose value type is void has nothing to hand over, so encode is called with no
  // argument. Examples are discard_staged and delete_group, encoded by null_json, which takes
  // none.
  if constexpr (std::is_void_v<typename decltype(answer)::value_type>) {
    return CommandResult::success(encode());
  } else {
    return CommandResult::success(encode(answer.value()));
  }
}

// Commands whose only byte argument is `key`: operation(engine, its bytes).
template <typename Engine, typename Operation, typename Encode>
CommandResult with_bytes(BasicEngineHost<Engine>& host, std::string_view key, const std::string& text,
                         Operation&& operation, Encode&& encode) {
  // A bad argument returns here with its named error, so the host and the engine are never
  // reached.
  auto bytes = decode_argument(key, text);
  if (!bytes) return CommandResult::failure(bytes.error());
  // The lambda captures the decoded bytes by reference; they live in this frame for the whole
  // run_engine call.
  return run_engine(
      host, [&](Engine& engine) { return operation(engine, bytes.value()); }, std::forward<Encode>(encode));
}

// Commands whose only byte argument is groupId: operation(engine, group id).
template <typename Engine, typename Operation, typename Encode>
CommandResult with_group(BasicEngineHost<Engine>& host, const std::string& group_id, Operation&& operation,
                         Encode&& encode) {
  // Only the key name is fixed here, so a bad group id reports "e2ee: bad base64 in groupId: ...".
  return with_bytes(host, "groupId", group_id, std::forward<Operation>(operation),
                    std::forward<Encode>(encode));
}

// Commands taking groupId and one more byte argument `key`: operation(engine, group id, its bytes).
template <typename Engine, typename Operation, typename Encode>
CommandResult with_group_and_bytes(BasicEngineHost<Engine>& host, const std::string& group_id,
                                   std::string_view key, const std::string& text, Operation&& operation,
                                   Encode&& encode) {
  // groupId is decoded before the second argument, so when both are bad the groupId error is the
  // one reported.
  auto id = decode_argument("groupId", group_id);
  if (!id) return CommandResult::failure(id.error());
  // The wrapper gives with_bytes the two-argument form it expects and supplies the id itself; the
  // id stays in this frame, captured by reference.
  return with_bytes(
      host, key, text,
      [&](Engine& engine, const auto& bytes) { return operation(engine, id.value(), bytes); },
      std::forward<Encode>(encode));
}

// Commands taking groupId and keyPackages: operation(engine, group id, key packages).
template <typename Engine, typename Operation, typename Encode>
CommandResult with_group_and_packages(BasicEngineHost<Engine>& host, const std::string& group_id,
                                      const std::vector<std::string>& key_packages, Operation&& operation,
                                      Encode&& encode) {
  // The order is groupId, then each key package in list order; the first failure is the only one
  // reported.
  auto id = decode_argument("groupId", group_id);
  if (!id) return CommandResult::failure(id.error());
  auto packages = decode_list_argument("keyPackages", key_packages);
  if (!packages) return CommandResult::failure(packages.error());
  // Both decoded values are ready, so this goes to run_engine directly instead of through
  // with_bytes.
  return run_engine(
      host, [&](Engine& engine) { return operation(engine, id.value(), packages.value()); },
      std::forward<Encode>(encode));
}

// These are the encoders handed to run_engine: bytes become one base64 string, an epoch becomes a
// JSON number, and null_json takes nothing and gives null.
inline Json base64_json(const engine::Bytes& bytes) { return Json(encode_base64(bytes)); }
inline Json epoch_json(std::uint64_t epoch) { return Json(epoch); }
inline Json null_json() { return Json(nullptr); }

}  // namespace detail

// e2ee_new: opens the engine on the state file named by storagePath in the e2ee folder, sealed under the
// state key when there is one, and holds it in place of any engine held before.
template <EngineOperations Engine>
CommandResult e2ee_new(BasicEngineHost<Engine>& host, const Custody& custody,
                       const std::string& storage_path) {
  // Failing to find or create the folder ends the command before the credential store is touched.
  auto folder = e2ee_folder(custody);
  if (!folder) return CommandResult::failure(folder.error());
  // Fetched (and made on first use) before the path is looked at, so a bad path still leaves a key.
  const auto key = state_key(custody, folder.value());
  // state_file_name's error text is reported as it stands.
  auto name = state_file_name(storage_path);
  if (!name) return CommandResult::failure(name.error());
  const auto path = folder.value() / name.value();
  // The check covers the joined path, so a folder that is not valid UTF-8 is refused as well as a
  // bad file name.
  if (!platform::is_valid_utf8(path.string())) return CommandResult::failure("e2ee: state path is not UTF-8");
  // The optional key is passed as is, and no key means an unsealed state file. An open failure is
  // worded by engine_error_text.
  auto opened = Engine::open(path, key);
  if (!opened) return CommandResult::failure(engine_error_text(opened.error()));
  // Replacement happens only after a successful open, so a failed open never reaches the host. The
  // replace itself can still fail, and its error text is reported.
  if (auto held = host.replace(std::move(opened).value()); !held) return CommandResult::failure(held.error());
  return detail::null_json();
}

// Replacing with nullptr drops the held engine. No engine operation is called, which is why this
// template carries no EngineOperations constraint.
template <typename Engine>
CommandResult e2ee_free(BasicEngineHost<Engine>& host) {
  if (auto held = host.replace(nullptr); !held) return CommandResult::failure(held.error());
  return detail::null_json();
}

// user_id and device_id are plain text and are not decoded; the credential bytes the engine
// answers come back as base64.
template <EngineOperations Engine>
CommandResult e2ee_create_credential(BasicEngineHost<Engine>& host, const std::string& user_id,
                                     const std::string& device_id) {
  return detail::run_engine(
      host, [&](Engine& engine) { return engine.create_credential(user_id, device_id); },
      detail::base64_json);
}

// n is handed to the engine as given; nothing here bounds it.
template <EngineOperations Engine>
CommandResult e2ee_generate_key_packages(BasicEngineHost<Engine>& host, std::uint32_t n) {
  return detail::run_engine(
      host, [&](Engine& engine) { return engine.generate_key_packages(n); },
      [](const std::vector<engine::Bytes>& key_packages) {
        // Each key package is encoded separately, so the answer is a JSON array of base64 strings
        // in the engine's order, and empty when the engine returns none.
        Json list = Json::array();
        for (const auto& key_package : key_packages) list.push_back(encode_base64(key_package));
        return list;
      });
}

// The commit bundle the engine answers is turned into JSON by commit_bundle_json.
template <EngineOperations Engine>
CommandResult e2ee_group_create(BasicEngineHost<Engine>& host, const std::string& group_id,
                                const std::vector<std::string>& key_packages) {
  return detail::with_group_and_packages(
      host, group_id, key_packages,
      [](Engine& engine, const auto& id, const auto& packages) { return engine.group_create(id, packages); },
      commit_bundle_json);
}

// This has the same shape and encoder as e2ee_group_create and differs only in the engine call.
template <EngineOperations Engine>
CommandResult e2ee_group_add(BasicEngineHost<Engine>& host, const std::string& group_id,
                             const std::vector<std::string>& key_packages) {
  return detail::with_group_and_packages(
      host, group_id, key_packages,
      [](Engine& engine, const auto& id, const auto& packages) { return engine.group_add(id, packages); },
      commit_bundle_json);
}

// Leaf indexes are numbers and need no decoding, so only groupId goes through with_group; the
// lambda captures the indexes by reference.
template <EngineOperations Engine>
CommandResult e2ee_group_remove(BasicEngineHost<Engine>& host, const std::string& group_id,
                                const std::vector<std::uint32_t>& leaf_indexes) {
  return detail::with_group(
      host, group_id, [&](Engine& engine, const auto& id) { return engine.group_remove(id, leaf_indexes); },
      detail::base64_json);
}

// Decoding is the same as in group_create, but the answer is a staged change encoded by
// staged_change_json.
template <EngineOperations Engine>
CommandResult e2ee_stage_found(BasicEngineHost<Engine>& host, const std::string& group_id,
                               const std::vector<std::string>& key_packages) {
  return detail::with_group_and_packages(
      host, group_id, key_packages,
      [](Engine& engine, const auto& id, const auto& packages) { return engine.stage_found(id, packages); },
      staged_change_json);
}

// The key packages to add and the leaf indexes to remove go to the engine in one call; only the
// packages need decoding.
template <EngineOperations Engine>
CommandResult e2ee_stage_change(BasicEngineHost<Engine>& host, const std::string& group_id,
                                const std::vector<std::string>& key_packages,
                                const std::vector<std::uint32_t>& leaf_indexes) {
  return detail::with_group_and_packages(
      host, group_id, key_packages,
      [&](Engine& engine, const auto& id, const auto& packages) {
        return engine.stage_change(id, packages, leaf_indexes);
      },
      staged_change_json);
}

template <EngineOperations Engine>
CommandResult e2ee_stage_join(BasicEngineHost<Engine>& host, const std::string& group_id,
                              const std::string& group_info) {
  // groupId is decoded before groupInfo; an error names whichever of the two failed first.
  return detail::with_group_and_bytes(
      host, group_id, "groupInfo", group_info,
      [](Engine& engine, const auto& id, const auto& info) { return engine.stage_join(id, info); },
      staged_change_json);
}

template <EngineOperations Engine>
CommandResult e2ee_has_staged(BasicEngineHost<Engine>& host, const std::string& group_id) {
  // The engine's bool becomes JSON true or false.
  return detail::with_group(
      host, group_id, [](Engine& engine, const auto& id) { return engine.has_staged(id); },
      [](bool staged) { return Json(staged); });
}

template <EngineOperations Engine>
CommandResult e2ee_merge_staged(BasicEngineHost<Engine>& host, const std::string& group_id) {
  // The number the engine answers is returned through epoch_json as a JSON number.
  return detail::with_group(
      host, group_id, [](Engine& engine, const auto& id) { return engine.merge_staged(id); },
      detail::epoch_json);
}

template <EngineOperations Engine>
CommandResult e2ee_discard_staged(BasicEngineHost<Engine>& host, const std::string& group_id) {
  // The command answers null on success.
  return detail::with_group(
      host, group_id, [](Engine& engine, const auto& id) { return engine.discard_staged(id); },
      detail::null_json);
}

template <EngineOperations Engine>
CommandResult e2ee_delete_group(BasicEngineHost<Engine>& host, const std::string& group_id) {
  // Like discard_staged, the command answers null on success and an error text otherwise.
  return detail::with_group(
      host, group_id, [](Engine& engine, const auto& id) { return engine.delete_group(id); },
      detail::null_json);
}

// With groupId, a Welcome into another group is refused before the engine stores anything.
template <EngineOperations Engine>
CommandResult e2ee_group_from_welcome(BasicEngineHost<Engine>& host, const std::string& welcome,
                                      const std::optional<std::string>& group_id = std::nullopt) {
  // Without groupId, expected stays empty and the engine gets no group to compare the Welcome
  // against.
  std::optional<engine::Bytes> expected;
  if (group_id) {
    auto id = decode_argument("groupId", *group_id);
    if (!id) return CommandResult::failure(id.error());
    expected = std::move(id).value();
  }
  // expected is captured by reference and outlives the engine call, because it lives in this
  // frame.
  return detail::with_bytes(
      host, "welcome", welcome,
      [&](Engine& engine, const auto& message) { return engine.group_from_welcome(message, expected); },
      detail::base64_json);
}

template <EngineOperations Engine>
CommandResult e2ee_encrypt(BasicEngineHost<Engine>& host, const std::string& group_id,
                           const std::string& plaintext) {
  // plaintext also arrives as base64 and is decoded like any byte argument; the engine's answer is
  // encoded as base64 again.
  return detail::with_group_and_bytes(
      host, group_id, "plaintext", plaintext,
      [](Engine& engine, const auto& id, const auto& data) { return engine.encrypt(id, data); },
      detail::base64_json);
}

template <EngineOperations Engine>
CommandResult e2ee_process(BasicEngineHost<Engine>& host, const std::string& message) {
  // There is no groupId here: only the message is decoded, and the engine's answer goes through
  // process_result_json.
  return detail::with_bytes(
      host, "message", message, [](Engine& engine, const auto& bytes) { return engine.process(bytes); },
      process_result_json);
}

// e2ee_process_batch: one item per message, in order: its Process record, or {"error": text}.
template <EngineOperations Engine>
CommandResult e2ee_process_batch(BasicEngineHost<Engine>& host, const std::string& group_id,
                                 const std::vector<std::string>& messages) {
  // Unlike e2ee_process, a message the engine rejects does not fail the command; only bad base64
  // or a host failure does.
  auto id = decode_argument("groupId", group_id);
  if (!id) return CommandResult::failure(id.error());
  auto decoded = decode_list_argument("messages", messages);
  if (!decoded) return CommandResult::failure(decoded.error());
  return detail::run_engine(
      host, [&](Engine& engine) { return engine.process_batch(id.value(), decoded.value()); },
      [](const std::vector<engine::EngineResult<engine::ApplicationMessage>>& outcomes) {
        Json items = Json::array();
        for (const auto& outcome : outcomes) {
          // Each outcome is checked separately, so a later message still gets its record after an
          // earlier one fails. For example, three messages with the second failing give [record,
          // {"error": ...}, record].
          if (outcome) {
            items.push_back(process_result_json(outcome.value()));
          } else {
            Json failed = Json::object();
            // The error is worded by engine_error_text, the same function e2ee_new uses for a
            // failed open.
            failed["error"] = engine_error_text(outcome.error());
            items.push_back(std::move(failed));
          }
        }
        return items;
      });
}

template <EngineOperations Engine>
CommandResult e2ee_export(BasicEngineHost<Engine>& host, const std::string& group_id,
                          const std::string& label, std::uint32_t length) {
  return detail::with_group_and_bytes(
      host, group_id, "label", label,
      [&](Engine& engine, const auto& id, const auto& label_bytes) {
        // label is decoded from base64 like the other byte arguments; length passes through as a
        // number, captured by reference.
        return engine.export_secret(id, label_bytes, length);
      },
      detail::base64_json);
}

template <EngineOperations Engine>
CommandResult e2ee_group_members(BasicEngineHost<Engine>& host, const std::string& group_id) {
  // base64_json takes one byte value, so the members come back as a single base64 string, not an
  // array.
  return detail::with_group(
      host, group_id, [](Engine& engine, const auto& id) { return engine.group_members(id); },
      detail::base64_json);
}

template <EngineOperations Engine>
CommandResult e2ee_group_epoch(BasicEngineHost<Engine>& host, const std::string& group_id) {
  // The answer is a JSON number through epoch_json, as in e2ee_merge_staged.
  return detail::with_group(
      host, group_id, [](Engine& engine, const auto& id) { return engine.group_epoch(id); },
      detail::epoch_json);
}

template <EngineOperations Engine>
CommandResult e2ee_fingerprint(BasicEngineHost<Engine>& host, const std::string& group_id) {
  // The fingerprint bytes come back as one base64 string.
  return detail::with_group(
      host, group_id, [](Engine& engine, const auto& id) { return engine.fingerprint(id); },
      detail::base64_json);
}

// e2ee_device_identity: DeviceIdentity {"deviceId", "custody"}.
CommandResult e2ee_device_identity(const Custody& custody);

// e2ee_adopt_device_id: null.
CommandResult e2ee_adopt_device_id(const Custody& custody, const std::string& device_id);

}  // namespace zelquin::e2ee
