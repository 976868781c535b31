// mls-peer: one MLS member (one Basic credential, one signature key) for tests against other
// implementations. Usage: mls-peer STATE_DIR IDENTITY. The whole library state (signature key, key-package
// keys, every group) lives in STATE_DIR/entries and is written back after each command, so a peer can be
// stopped and started again.
//
// One JSON request per line on standard input, {"cmd": ..., ...arguments}; one answer per line on standard
// output, {"ok": true, ...results} or {"ok": false, "error": "..."}. Bytes travel as hex; every message is
// an encoded MLSMessage. Commits this peer makes are merged at once (there is no delivery service to
// confirm them), and so are the commits it receives.
//
//   key_package                                   -> key_package
//   create {group_id}                             -> epoch
//   commit {group_id, add: [key_package], remove: [leaf], extensions?: extension list, reinit?: group id,
//           resumption_psk?: true | epoch}
//                                                 -> commit, welcome (when adding), group_info, epoch
//                                                    (the Add and Remove proposals received are covered too;
//                                                    `extensions`, encoded, goes in a GroupContextExtensions
//                                                    proposal; `reinit` makes a ReInit commit to that group
//                                                    id with the same version, suite and extensions;
//                                                    `resumption_psk` names the group's resumption PSK
//                                                    of its current epoch, or of the epoch given)
//   resume {group_id, usage: "reinit" | "branch", new_group_id, add: [key_package]}
//                                                 -> commit, welcome, epoch: a new group whose first commit
//                                                    adds `add` with the old group's resumption PSK of its
//                                                    current epoch
//   propose {group_id, add: key_package | remove: leaf} -> message (for another member's commit to cover)
//   join {welcome}                                -> group_id, epoch
//   process {message}                             -> kind "application" (data, sender) | "proposal" |
//                                                    "commit" (epoch, active, reinit: ended by a ReInit)
//   encrypt {group_id, data}                      -> message
//   group_info {group_id}                         -> group_info
//   external_join {group_info}                    -> group_id, commit, epoch
//   export {group_id, label, context, length}     -> secret (label is text)
//   epoch_authenticator {group_id}                -> epoch, epoch_authenticator
//   members {group_id}                            -> members: [{leaf, identity}] (identity as text)

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "mls/codec/codec.hpp"
#include "mls/codec/mls_message.hpp"
#include "mls/group/external_commit.hpp"
#include "mls/group/group.hpp"
#include "mls/group_store/group_store.hpp"
#include "mls/storage/key_store.hpp"
#include "platform/files.hpp"

namespace {

using json = nlohmann::ordered_json;
using mls::Bytes;
using mls::Error;
using mls::Result;
using mls::Status;

// The state file: every storage entry, in the library's own codec.
struct StoredEntry {
  Bytes key;
  Bytes value;
  MLS_FIELDS(key, value)
};
// Each key and value is copied verbatim from MemoryStorage::entries() and put back unchanged by
// Peer::open. The file therefore reproduces the storage exactly.
struct StoredEntries {
  std::vector<StoredEntry> entries;
  MLS_FIELDS(entries)
};

// Which signature key and credential this peer uses; the key pair itself is a library entry.
struct PeerIdentity {
  Bytes identity;
  Bytes signature_public_key;
  MLS_FIELDS(identity, signature_public_key)
};
// Storage key of the PeerIdentity record, which is written on first start and read by every later
// Peer::open.
constexpr std::string_view kIdentityEntry = "peer/identity";

// Rejects any non-string, including the null that hex_field passes for an absent field. A missing
// argument therefore reads as "not a hex string". Decoding the string itself is left to
// mls::from_hex.
Result<Bytes> hex_of(const json& value, std::string_view name) {
  if (!value.is_string()) return Error{"the field " + std::string(name) + " is not a hex string"};
  return mls::from_hex(value.get<std::string>());
}

Result<Bytes> hex_field(const json& request, const char* name) {
  return hex_of(request.value(name, json()), name);
}

// Copies bytes into a std::string one for one, with no validation. It serves both identities shown
// as text and the encoded state handed to write_private_file.
std::string text(mls::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// An MLSMessage of the kind T, given as hex.
template <class T>
Result<T> message_of(const json& value, std::string_view name) {
  MLS_ASSIGN(auto bytes, hex_of(value, name));
  MLS_ASSIGN(auto message, mls::decode<mls::MLSMessage>(bytes));
  const auto* body = message.message.get_if<T>();
  if (body == nullptr) return Error{std::string(name) + " is another kind of MLSMessage"};
  return *body;
}

Result<std::string> message_hex(const mls::MLSMessage& message) {
  MLS_ASSIGN(auto encoded, mls::encode(message));
  return mls::to_hex(encoded);
}

// A KeyPackage, Welcome or GroupInfo in its MLSMessage envelope.
template <class T>
Result<std::string> message_hex(T body) {
  return message_hex(mls::MLSMessage{mls::ProtocolVersion::mls10, std::move(body)});
}

// A member whose credential is not Basic shows as an empty identity rather than as an error.
std::string identity_of(const mls::Credential& credential) {
  const auto* basic = credential.get_if<mls::BasicCredential>();
  return basic != nullptr ? text(basic->identity) : std::string();
}

// Holds the whole library state in storage_. Groups are not kept between commands: each command
// loads its group from storage_ and writes it back through saved. main then writes storage_ to
// disk with save().
class Peer {
 public:
  static Result<Peer> open(std::filesystem::path folder, std::string_view identity);

  Result<json> handle(const std::string& command, const json& request);
  Status save() const;

 private:
  // Private so that only open builds a Peer. open moves the loaded storage into storage_ after
  // construction.
  Peer(std::filesystem::path folder, mls::crypto::Ed25519Signer signer, mls::Credential credential)
      : folder_(std::move(folder)), signer_(std::move(signer)), credential_(std::move(credential)) {}

  Result<mls::Group> group(const json& request) const;
  Result<mls::Group> load(mls::ByteView group_id) const;
  Result<json> commit(const json& request);
  Result<json> resume(const json& request);
  Result<json> join(const json& request);
  Result<json> process(const json& request);
  Result<json> external_join(const json& request);
  // Writes the group into storage_ and passes the answer through unchanged. Only memory changes
  // here; the file is written later, by save().
  Result<json> saved(const mls::Group& group, json answer);

  std::filesystem::path folder_;
  mls::MemoryStorage storage_;
  mls::crypto::Ed25519Signer signer_;
  mls::Credential credential_;
};

std::filesystem::path entries_path(const std::filesystem::path& folder) { return folder / "entries"; }

// Wall-clock Unix time in whole seconds, passed as the time argument when key packages and groups
// are created.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Creates the folder if needed and loads any saved entries into a fresh storage. It then makes
// sure an identity record and its signature key exist before building the Peer.
Result<Peer> Peer::open(std::filesystem::path folder, std::string_view identity) {
  if (auto failed = zelquin::platform::create_private_folder(folder)) return Error{*failed};
  mls::MemoryStorage storage;
  const auto read = zelquin::platform::read_file(entries_path(folder));
  // A failed read aborts. A read that is neither failed nor ok leaves the storage empty, so a new
  // folder starts a new peer.
  if (read.status == zelquin::platform::FileRead::Status::failed) return Error{read.error};
  if (read.status == zelquin::platform::FileRead::Status::ok) {
    MLS_ASSIGN(auto stored, mls::decode<StoredEntries>(mls::view(read.content)));
    // Entries are put back one by one, and the first put that fails aborts the open.
    for (const auto& entry : stored.entries) MLS_TRY(storage.put(entry.key, entry.value));
  }

  MLS_ASSIGN(auto known, mls::read_entry<PeerIdentity>(storage, mls::view(kIdentityEntry), "identity"));
  // No identity record means a first start. A new Ed25519 key pair is generated and stored, and
  // the record binds the IDENTITY argument to its public key.
  if (!known) {
    MLS_ASSIGN(auto fresh, mls::crypto::Ed25519Signer::generate());
    MLS_TRY(mls::store_signature_key(storage, fresh));
    known = PeerIdentity{mls::to_bytes(mls::view(identity)), fresh.public_key()};
    MLS_TRY(mls::write_entry(storage, mls::view(kIdentityEntry), *known));
  }
  // A folder made for one identity refuses any other. Starting it with a different IDENTITY fails
  // with a message that names the stored one.
  if (text(known->identity) != identity) return Error{"the state folder belongs to " + text(known->identity)};
  // The signer is looked up by the public key in the record, so the record and the stored key must
  // agree.
  MLS_ASSIGN(auto signer, mls::read_signature_key(storage, known->signature_public_key));
  if (!signer) return Error{"the peer's signature key is missing"};
  Peer peer(std::move(folder), std::move(*signer), mls::BasicCredential{known->identity});
  peer.storage_ = std::move(storage);
  return peer;
}

// Snapshots every storage entry and encodes the snapshot. It writes entries.new and then renames
// it over entries, so the old file is replaced only after the new one is fully written.
Status Peer::save() const {
  StoredEntries stored;
  for (const auto& [key, value] : storage_.entries()) stored.entries.push_back({key, value});
  MLS_ASSIGN(auto encoded, mls::encode(stored));
  const auto path = entries_path(folder_);
  auto temporary = path;
  temporary += ".new";
  if (auto failed = zelquin::platform::write_private_file(temporary, text(encoded))) return Error{*failed};
  if (auto failed = zelquin::platform::rename_file(temporary, path)) return Error{*failed};
  return {};
}

// An absent or non-hex group_id fails before any lookup.
Result<mls::Group> Peer::group(const json& request) const {
  MLS_ASSIGN(auto id, hex_field(request, "group_id"));
  return load(id);
}

// A missing group becomes an error rather than an empty result. Every command that names an
// unknown group therefore fails here.
Result<mls::Group> Peer::load(mls::ByteView group_id) const {
  MLS_ASSIGN(auto loaded, mls::load_group(storage_, group_id));
  if (!loaded) return Error{"group not found"};
  return std::move(*loaded);
}

Result<json> Peer::saved(const mls::Group& group, json answer) {
  MLS_TRY(mls::save_group(storage_, group));
  return answer;
}

// An absent "add" gives an empty list. Each entry must be a hex KeyPackage MLSMessage, and the
// first bad entry fails the whole request.
Result<std::vector<mls::KeyPackage>> key_packages_of(const json& request) {
  std::vector<mls::KeyPackage> added;
  for (const auto& entry : request.value("add", json::array())) {
    MLS_ASSIGN(auto key_package, message_of<mls::KeyPackage>(entry, "add"));
    added.push_back(std::move(key_package));
  }
  return added;
}

// Called after the merge, so "epoch" is the epoch the commit created. "welcome" appears only when
// the commit produced one, which happens when it adds members.
Result<json> commit_answer(const mls::Group& group, const mls::CommitMessages& messages) {
  json answer{{"epoch", group.epoch()}};
  MLS_ASSIGN(answer["commit"], message_hex(messages.commit));
  MLS_ASSIGN(answer["group_info"], message_hex(messages.group_info));
  if (messages.welcome) {
    MLS_ASSIGN(answer["welcome"], message_hex(*messages.welcome));
  }
  return answer;
}

Result<json> Peer::commit(const json& request) {
  MLS_ASSIGN(auto group, this->group(request));
  MLS_ASSIGN(auto added, key_packages_of(request));
  // A "remove" that is not a list of leaf indices throws a json exception. main turns that into a
  // "bad argument" failure.
  std::vector<mls::LeafIndex> removed = request.value("remove", std::vector<mls::LeafIndex>{});
  std::vector<mls::Proposal> others;
  if (request.contains("extensions")) {
    MLS_ASSIGN(auto encoded, hex_field(request, "extensions"));
    MLS_ASSIGN(auto extensions, mls::decode<std::vector<mls::Extension>>(encoded));
    others.emplace_back(mls::GroupContextExtensions{std::move(extensions)});
  }
  if (request.contains("reinit")) {
    MLS_ASSIGN(auto new_group_id, hex_field(request, "reinit"));
    const auto& context = group.state().epoch.context;
    // The new group's version and cipher suite are taken from the current GroupContext.
    others.emplace_back(mls::ReInit{std::move(new_group_id), context.version, context.cipher_suite, {}});
  }
  // Any value other than false turns this on. An unsigned number names that epoch; anything else,
  // such as true, means the current epoch. For example, {"resumption_psk": 3} names this group's
  // application-usage resumption PSK from epoch 3, with a fresh 32-byte nonce.
  if (const auto psk = request.find("resumption_psk"); psk != request.end() && *psk != false) {
    MLS_ASSIGN(auto nonce, mls::crypto::random_bytes(32));
    const std::uint64_t psk_epoch = psk->is_number_unsigned() ? psk->get<std::uint64_t>() : group.epoch();
    others.emplace_back(mls::PreSharedKey{
        {mls::ResumptionPsk{mls::ResumptionPSKUsage::application, group.group_id(), psk_epoch},
         mls::to_bytes(nonce)}});
  }
  // The stored resumption PSKs are passed so that a PSK proposal built above can be resolved from
  // storage.
  MLS_ASSIGN(auto messages,
             group.commit(removed, added, signer_, others, mls::stored_resumption_psks(storage_)));
  // Merging before building the answer makes the reported epoch the new one.
  MLS_TRY(group.merge_pending_commit());
  MLS_ASSIGN(auto answer, commit_answer(group, messages));
  return saved(group, std::move(answer));
}

// Builds a new group at new_group_id whose first commit injects the old group's resumption PSK at
// its current epoch. The old group is only read, never written back.
Result<json> Peer::resume(const json& request) {
  MLS_ASSIGN(auto old_group, this->group(request));
  const auto usage = request.value("usage", std::string());
  if (usage != "reinit" && usage != "branch") return Error{"usage is reinit or branch"};
  MLS_ASSIGN(auto new_group_id, hex_field(request, "new_group_id"));
  // An existing group at new_group_id is refused rather than overwritten.
  MLS_ASSIGN(auto existing, mls::load_group(storage_, new_group_id));
  if (existing) return Error{"the group exists already"};
  MLS_ASSIGN(auto added, key_packages_of(request));
  MLS_ASSIGN(auto nonce, mls::crypto::random_bytes(32));
  mls::PreSharedKeyID id{mls::ResumptionPsk{usage == "reinit" ? mls::ResumptionPSKUsage::reinit
                                                              : mls::ResumptionPSKUsage::branch,
                                            old_group.group_id(), old_group.epoch()},
                         mls::to_bytes(nonce)};
  // The new group starts with this peer as its only member. Only the commit below adds the others.
  MLS_ASSIGN(auto group, mls::Group::create(new_group_id, credential_, signer_, now_seconds()));
  MLS_ASSIGN(auto messages, group.commit({}, added, signer_, {mls::PreSharedKey{std::move(id)}},
                                         mls::stored_resumption_psks(storage_)));
  MLS_TRY(group.merge_pending_commit());
  MLS_ASSIGN(auto answer, commit_answer(group, messages));
  return saved(group, std::move(answer));
}

// Joins with the key packages and resumption PSKs held in storage. The answer's group id and epoch
// come from the joined group.
Result<json> Peer::join(const json& request) {
  MLS_ASSIGN(auto welcome, message_of<mls::Welcome>(request.value("welcome", json()), "welcome"));
  MLS_ASSIGN(auto group, mls::Group::join(welcome, mls::stored_key_packages(storage_), {},
                                          mls::stored_resumption_psks(storage_)));
  // A key package serves one Welcome: its keys go once they are used.
  for (const auto& secrets : welcome.secrets) {
    // The Welcome carries one entry per new member. Only entries whose key package this peer holds
    // are removed; the rest are skipped.
    MLS_ASSIGN(auto ours, mls::find_key_package(storage_, secrets.new_member));
    if (ours) MLS_TRY(mls::remove_key_package(storage_, secrets.new_member));
  }
  return saved(group, json{{"group_id", mls::to_hex(group.group_id())}, {"epoch", group.epoch()}});
}

// The group is found from the message itself: a PrivateMessage carries its group_id directly, a
// PublicMessage inside its content. Any other kind leaves group_id empty for the lookup.
Result<json> Peer::process(const json& request) {
  MLS_ASSIGN(auto bytes, hex_field(request, "message"));
  MLS_ASSIGN(auto message, mls::decode<mls::MLSMessage>(bytes));
  Bytes group_id;
  if (const auto* sealed = message.message.get_if<mls::PrivateMessage>()) group_id = sealed->group_id;
  if (const auto* open = message.message.get_if<mls::PublicMessage>()) group_id = open->content.group_id;
  MLS_ASSIGN(auto group, load(group_id));
  MLS_ASSIGN(auto processed, group.process(message, mls::stored_resumption_psks(storage_)));
  // An application message is answered with its data in hex and the sender's identity, and the
  // group is written back after processing.
  if (auto* application = std::get_if<mls::ApplicationMessage>(&processed))
    return saved(group, json{{"kind", "application"},
                             {"data", mls::to_hex(application->data)},
                             {"sender", identity_of(application->sender.credential)}});
  if (auto* proposal = std::get_if<mls::ReceivedProposal>(&processed)) {
    // The proposal is kept in the group and persisted by saved, so a later commit from this peer
    // can cover it.
    group.store_proposal(*proposal);
    return saved(group, json{{"kind", "proposal"}});
  }
  // Any other result is taken as a staged commit and merged at once. "active" and "reinit" report
  // the group's state after that merge.
  MLS_TRY(group.merge_staged_commit(std::move(std::get<mls::StagedCommit>(processed))));
  return saved(group, json{{"kind", "commit"},
                           {"epoch", group.epoch()},
                           {"active", group.active()},
                           {"reinit", group.state().reinitialised}});
}

// Joins from a GroupInfo by an external commit, merges it at once and answers with that commit,
// which existing members pass to process.
Result<json> Peer::external_join(const json& request) {
  MLS_ASSIGN(auto group_info, message_of<mls::GroupInfo>(request.value("group_info", json()), "group_info"));
  MLS_ASSIGN(auto joined, mls::join_by_external_commit(group_info, credential_, signer_));
  auto& [group, messages] = joined;
  MLS_TRY(group.merge_pending_commit());
  json answer{{"group_id", mls::to_hex(group.group_id())}, {"epoch", group.epoch()}};
  MLS_ASSIGN(answer["commit"], message_hex(messages.commit));
  return saved(group, std::move(answer));
}

// Dispatches on the exact command string, and any other string falls through to the final error.
// Answers hold only the result fields; main adds "ok". group_info, export, epoch_authenticator and
// members return without writing the group back.
Result<json> Peer::handle(const std::string& command, const json& request) {
  if (command == "key_package") {
    MLS_ASSIGN(auto bundle, mls::create_key_package(credential_, signer_, now_seconds()));
    // The bundle is stored so that a later join can find it by the key package named in a Welcome.
    MLS_TRY(mls::store_key_package_bundle(storage_, bundle));
    json answer;
    MLS_ASSIGN(answer["key_package"], message_hex(bundle.key_package));
    return answer;
  }
  if (command == "create") {
    MLS_ASSIGN(auto id, hex_field(request, "group_id"));
    // create refuses an id that already has a group instead of replacing it.
    MLS_ASSIGN(auto existing, mls::load_group(storage_, id));
    if (existing) return Error{"the group exists already"};
    MLS_ASSIGN(auto group, mls::Group::create(id, credential_, signer_, now_seconds()));
    return saved(group, json{{"epoch", group.epoch()}});
  }
  if (command == "commit") return commit(request);
  if (command == "resume") return resume(request);
  if (command == "join") return join(request);
  if (command == "propose") {
    MLS_ASSIGN(auto group, this->group(request));
    mls::Proposal proposal;
    // "add" is checked before "remove", so a request carrying both makes an Add.
    if (request.contains("add")) {
      MLS_ASSIGN(auto key_package, message_of<mls::KeyPackage>(request["add"], "add"));
      proposal = mls::Add{std::move(key_package)};
    } else if (request.contains("remove")) {
      // A non-integer "remove" throws a json exception, which main reports as a bad argument.
      proposal = mls::Remove{request["remove"].get<mls::LeafIndex>()};
    } else {
      return Error{"propose needs add or remove"};
    }
    // The group is written back after proposing, via saved below.
    MLS_ASSIGN(auto message, group.propose(std::move(proposal), signer_));
    json answer;
    MLS_ASSIGN(answer["message"], message_hex(message));
    return saved(group, std::move(answer));
  }
  if (command == "process") return process(request);
  if (command == "external_join") return external_join(request);
  if (command == "encrypt") {
    MLS_ASSIGN(auto group, this->group(request));
    MLS_ASSIGN(auto data, hex_field(request, "data"));
    // The data is encrypted with empty authenticated data, and the group is written back
    // afterwards.
    MLS_ASSIGN(auto message, group.encrypt(data, {}, signer_));
    json answer;
    MLS_ASSIGN(answer["message"], message_hex(message));
    return saved(group, std::move(answer));
  }
  if (command == "group_info") {
    MLS_ASSIGN(auto group, this->group(request));
    MLS_ASSIGN(auto group_info, group.group_info(signer_));
    json answer;
    MLS_ASSIGN(answer["group_info"], message_hex(std::move(group_info)));
    return answer;
  }
  if (command == "export") {
    MLS_ASSIGN(auto group, this->group(request));
    MLS_ASSIGN(auto context, hex_field(request, "context"));
    const auto label = request.value("label", std::string());
    // "label" defaults to an empty string and "length" to 0 when absent. "context" has no default
    // and must be hex.
    MLS_ASSIGN(auto secret, group.export_secret(label, context, request.value("length", std::size_t{0})));
    return json{{"secret", mls::to_hex(secret)}};
  }
  if (command == "epoch_authenticator") {
    MLS_ASSIGN(auto group, this->group(request));
    return json{{"epoch", group.epoch()}, {"epoch_authenticator", mls::to_hex(group.epoch_authenticator())}};
  }
  if (command == "members") {
    MLS_ASSIGN(auto group, this->group(request));
    json members = json::array();
    for (const auto& member : group.members())
      members.push_back({{"leaf", member.leaf_index}, {"identity", identity_of(member.credential)}});
    return json{{"members", std::move(members)}};
  }
  // Unknown commands fail without touching storage.
  return Error{"unknown command " + command};
}

// The single shape of every failure line: "ok" false and an "error" message.
json failure(const std::string& message) { return json{{"ok", false}, {"error", message}}; }

}  // namespace

// Exits with 2 on wrong usage and 1 when the state cannot be opened. Otherwise it answers one line
// per non-blank request until standard input ends, then exits 0.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mls-peer STATE_DIR IDENTITY\n";
    return 2;
  }
  auto peer = Peer::open(argv[1], argv[2]);
  if (!peer) {
    std::cerr << "mls-peer: " << peer.error().message << '\n';
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // A line of only spaces, tabs or carriage returns gets no answer at all.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Parses with exceptions off, so malformed JSON comes back as a discarded value instead of
    // throwing.
    const auto request = json::parse(line, nullptr, false);
    json answer;
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      answer = failure("a request is one JSON object with a string \"cmd\"");
    } else {
      // A malformed argument (a string where a number belongs) is the request's fault, not the peer's.
      Result<json> handled = Error{""};
      try {
        // Only json exceptions are caught here. Any other exception escapes and ends the program.
        handled = peer->handle(request["cmd"].get<std::string>(), request);
      } catch (const json::exception& error) {
        handled = Error{std::string("bad argument: ") + error.what()};
      }
      if (handled) {
        // State is saved after every successful command, read-only ones included. If saving fails,
        // the answer reports that failure instead of the results.
        if (auto saving = peer->save(); !saving) {
          answer = failure("saving the state: " + saving.error().message);
        } else {
          answer = json{{"ok", true}};
          // The results are merged after "ok", and ordered_json keeps "ok" as the first field.
          answer.update(std::move(handled).value());
        }
      } else {
        answer = failure(handled.error().message);
      }
    }
    // Flushing after each answer lets a driver that reads line by line see the reply before it
    // sends its next request.
    std::cout << answer.dump() << '\n' << std::flush;
  }
  return 0;
}
