/*
 * Tests the e2ee command layer against a fake engine. The fake records each call, with its decoded
 * arguments, as a line of text and answers fixed values. This lets each test see exactly what
 * reached the engine and how the answer was encoded. The fake's static switches and logs are
 * cleared in SetUp, and TearDown requires every fake engine to be destroyed. Tests cover argument
 * decoding order, each command's encoding, engine errors, opening through e2ee_new, recovery after
 * faults, and the device identity commands.
 */
#include "e2ee/commands.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "e2ee/tests/command_outcome.hpp"
#include "e2ee/tests/fake_custody.hpp"
#include "engine/byte_list.hpp"

namespace zelquin::e2ee {
namespace {

namespace fs = std::filesystem;
using engine::Bytes;
using engine::EngineError;
using engine::EngineResult;
using engine::ErrorKind;
using engine::to_bytes;

// Stands in for the MLS engine: records each call with its decoded arguments and answers what the test
// set up. Only the host's side (decoding, locking, texts, encoding) is under test here.
struct FakeEngine {
  // One log shared by all fake engines, in call order. Tests compare it entry by entry with the
  // commands they issued.
  static inline std::vector<std::string> calls;
  // While set, each call still records itself but then fails with this error instead of answering.
  static inline std::optional<EngineError> next_error;
  // While true, value-returning calls throw after recording themselves, which drives the host's
  // recovery path. answer_void does not check it.
  static inline bool fault = false;
  // Counts live fakes through the constructor and destructor. TearDown expects it back at zero,
  // and tests expect 1 after a replacement.
  static inline int alive = 0;
  // While set, open records its arguments and then fails. Both e2ee_new and the host's reopen go
  // through open, so both are affected.
  static inline std::optional<EngineError> open_error;
  struct Opened {
    std::optional<fs::path> path;
    std::optional<engine::StateKey> key;
  };
  // Every open attempt is kept, failed ones included, so a test can compare a reopen's path and
  // key with the first open's.
  static inline std::vector<Opened> opened;

  std::optional<fs::path> path;
  std::optional<engine::StateKey> key;

  FakeEngine() { ++alive; }
  ~FakeEngine() { --alive; }

  static EngineResult<std::unique_ptr<FakeEngine>> open(std::optional<fs::path> path,
                                                        std::optional<engine::StateKey> key) {
    opened.push_back({path, key});
    if (open_error) return *open_error;
    auto engine = std::make_unique<FakeEngine>();
    engine->path = path;
    engine->key = key;
    return engine;
  }
  // Goes through open with the path and key this engine was opened with. A reopen is therefore
  // logged in opened and honours open_error.
  EngineResult<std::unique_ptr<FakeEngine>> reopen() const { return open(path, key); }

  // The call is recorded before any throw or error. The log therefore grows even for failing
  // calls, which the poison test counts on.
  template <typename T>
  EngineResult<T> answer(std::string call, T value) {
    calls.push_back(std::move(call));
    if (fault) throw std::runtime_error("engine fault");
    if (next_error) return *next_error;
    return value;
  }
  EngineResult<void> answer_void(std::string call) {
    calls.push_back(std::move(call));
    if (next_error) return *next_error;
    return {};
  }
  // Shows bytes as text, so a logged call reads like "encrypt g A".
  static std::string text(const Bytes& bytes) { return std::string(engine::as_text(bytes)); }
  static std::string texts(const std::vector<Bytes>& list) {
    std::string joined;
    // Brackets keep empty items visible: a list of "a" and "" becomes "[a][]", while an empty list
    // gives "". That is why a logged call can contain two spaces in a row.
    for (const auto& item : list) joined += "[" + text(item) + "]";
    return joined;
  }
  static std::string numbers(const std::vector<std::uint32_t>& list) {
    std::string joined;
    for (auto n : list) joined += "<" + std::to_string(n) + ">";
    return joined;
  }

  EngineResult<Bytes> create_credential(std::string_view user, std::string_view device) {
    return answer("create_credential " + std::string(user) + "|" + std::string(device), to_bytes("blob"));
  }
  EngineResult<std::vector<Bytes>> generate_key_packages(std::uint32_t n) {
    // Answers n copies, so the test can check two packages for 2 and an empty array for 0.
    return answer("generate_key_packages " + std::to_string(n), std::vector<Bytes>(n, to_bytes("kp")));
  }
  EngineResult<engine::CommitAndWelcome> group_create(const Bytes& id, const std::vector<Bytes>& kps) {
    return answer("group_create " + text(id) + " " + texts(kps),
                  engine::CommitAndWelcome{to_bytes("commit"), to_bytes("welcome")});
  }
  EngineResult<engine::CommitAndWelcome> group_add(const Bytes& id, const std::vector<Bytes>& kps) {
    return answer("group_add " + text(id) + " " + texts(kps),
                  engine::CommitAndWelcome{to_bytes("c"), to_bytes("w")});
  }
  EngineResult<Bytes> group_remove(const Bytes& id, const std::vector<std::uint32_t>& leaves) {
    return answer("group_remove " + text(id) + " " + numbers(leaves), to_bytes("commit"));
  }
  EngineResult<engine::StagedChange> stage_found(const Bytes& id, const std::vector<Bytes>& kps) {
    return answer("stage_found " + text(id) + " " + texts(kps),
                  engine::StagedChange{to_bytes("C"), to_bytes("W"), to_bytes("GI")});
  }
  EngineResult<engine::StagedChange> stage_change(const Bytes& id, const std::vector<Bytes>& kps,
                                                  const std::vector<std::uint32_t>& leaves) {
    return answer("stage_change " + text(id) + " " + texts(kps) + " " + numbers(leaves),
                  engine::StagedChange{to_bytes("C"), {}, to_bytes("GI")});
  }
  EngineResult<engine::StagedChange> stage_join(const Bytes& id, const Bytes& info) {
    return answer("stage_join " + text(id) + " " + text(info),
                  engine::StagedChange{to_bytes("commit"), {}, to_bytes("info")});
  }
  EngineResult<bool> has_staged(const Bytes& id) { return answer("has_staged " + text(id), true); }
  EngineResult<std::uint64_t> merge_staged(const Bytes& id) {
    // The largest uint64 value checks that the command's JSON number is not narrowed. It must
    // print as 18446744073709551615.
    return answer("merge_staged " + text(id), std::uint64_t{0xFFFFFFFFFFFFFFFF});
  }
  EngineResult<void> discard_staged(const Bytes& id) { return answer_void("discard_staged " + text(id)); }
  EngineResult<void> delete_group(const Bytes& id) { return answer_void("delete_group " + text(id)); }
  EngineResult<Bytes> group_from_welcome(const Bytes& welcome, const std::optional<Bytes>& expected) {
    return answer("group_from_welcome " + text(welcome) + (expected ? " for " + text(*expected) : ""),
                  to_bytes("gid"));
  }
  EngineResult<Bytes> encrypt(const Bytes& id, const Bytes& plaintext) {
    return answer("encrypt " + text(id) + " " + text(plaintext), to_bytes("ciphertext"));
  }
  EngineResult<engine::ProcessOutcome> process(const Bytes& message) {
    const auto body = text(message);
    // Any body other than "app" or "commit" answers a stored proposal, the third outcome kind.
    engine::ProcessOutcome outcome = engine::ProposalStored{to_bytes("g")};
    if (body == "app")
      outcome = engine::ApplicationMessage{to_bytes("g"), to_bytes("sender"), to_bytes("hi")};
    if (body == "commit") outcome = engine::CommitMerged{to_bytes("g"), 7};
    return answer("process " + body, outcome);
  }
  // Each message opens to itself, except "bad", which fails alone.
  EngineResult<std::vector<EngineResult<engine::ApplicationMessage>>> process_batch(
      const Bytes& id, const std::vector<Bytes>& messages) {
    std::vector<EngineResult<engine::ApplicationMessage>> outcomes;
    for (const auto& message : messages) {
      if (text(message) == "bad") {
        // A failure for one message is held inside the batch's success value, so one bad message
        // does not fail the whole batch.
        outcomes.emplace_back(EngineError{"bad message", ErrorKind::Mls});
      } else {
        outcomes.emplace_back(engine::ApplicationMessage{id, to_bytes("sender"), message});
      }
    }
    return answer("process_batch " + text(id) + " " + texts(messages), outcomes);
  }
  EngineResult<Bytes> export_secret(const Bytes& id, const Bytes& label, std::uint32_t length) {
    // Answers length bytes of 0xAA, so a wrong length passed down would show in the encoded
    // answer.
    return answer("export " + text(id) + " " + text(label) + " " + std::to_string(length),
                  Bytes(length, 0xAA));
  }
  EngineResult<Bytes> group_members(const Bytes& id) {
    return answer("group_members " + text(id), to_bytes("members"));
  }
  EngineResult<std::uint64_t> group_epoch(const Bytes& id) {
    return answer("group_epoch " + text(id), std::uint64_t{3});
  }
  EngineResult<Bytes> fingerprint(const Bytes& id) {
    return answer("fingerprint " + text(id), Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  }
};
// Keeps the fake in step with the concept, so a change to EngineOperations breaks this test's
// build as well.
static_assert(EngineOperations<FakeEngine>);

using Host = BasicEngineHost<FakeEngine>;

std::string b64(std::string_view text) { return encode_base64(to_bytes(text)); }

using testing::outcome;

class CommandsTest : public ::testing::Test {
 protected:
  // The statics outlive each test, so they are cleared here. alive is not reset: TearDown checks
  // that each test brings it back to zero itself.
  void SetUp() override {
    FakeEngine::calls.clear();
    FakeEngine::next_error.reset();
    FakeEngine::open_error.reset();
    FakeEngine::fault = false;
    FakeEngine::opened.clear();
  }
  // Runs after the test body, by which time the test's host has been destroyed. An engine still
  // alive here was leaked.
  void TearDown() override { EXPECT_EQ(FakeEngine::alive, 0); }

  void open(Host& host, const std::string& storage_path = "acct.db") {
    // e2ee_new answers JSON null on success. ASSERT ends the calling test if opening failed.
    ASSERT_EQ(outcome(e2ee_new(host, custody_, storage_path)), "null");
  }

  testing::FakeCustody fake_;
  // Declared after fake_, so fake_ is already constructed when its custody() is taken.
  Custody custody_ = fake_.custody();
};

// Argument decoding comes before the engine check, so a bad groupId reports its base64 error even
// with no engine. e2ee_free with no engine still answers null. After a free, commands see the
// engine as closed, and none of them reached an engine.
TEST_F(CommandsTest, NoEngineMeansClosedButBadBase64IsReportedFirst) {
  Host host;
  EXPECT_EQ(outcome(e2ee_group_epoch(host, b64("g"))), "ERR e2ee: engine closed");
  EXPECT_EQ(outcome(e2ee_group_epoch(host, "Z")), "ERR e2ee: bad base64 in groupId: Invalid input length: 1");
  EXPECT_EQ(outcome(e2ee_create_credential(host, "u", "d")), "ERR e2ee: engine closed");
  EXPECT_EQ(outcome(e2ee_free(host)), "null");
  open(host);
  ASSERT_EQ(outcome(e2ee_free(host)), "null");
  EXPECT_EQ(outcome(e2ee_encrypt(host, b64("g"), b64("p"))), "ERR e2ee: engine closed");
  EXPECT_TRUE(FakeEngine::calls.empty());
}

// Arguments are decoded left to right, and the first bad one is reported. With both arguments bad,
// groupId is named. No engine call happens until every argument decodes.
TEST_F(CommandsTest, ArgumentsDecodeInOrderBeforeTheEngineIsTouched) {
  Host host;
  open(host);
  EXPECT_EQ(outcome(e2ee_encrypt(host, b64("g"), "QUJ")),
            "ERR e2ee: bad base64 in plaintext: Invalid padding");
  EXPECT_EQ(outcome(e2ee_encrypt(host, "QUJ", "QUJ")), "ERR e2ee: bad base64 in groupId: Invalid padding");
  EXPECT_EQ(outcome(e2ee_encrypt(host, b64("g"), "QQ")),
            "ERR e2ee: bad base64 in plaintext: Invalid padding");
  // List items are decoded in order, so "b!==" is reported before "QQ". The error names the list's
  // key without an index.
  EXPECT_EQ(outcome(e2ee_group_create(host, b64("g"), {b64("a"), b64("b"), "b!==", "QQ"})),
            "ERR e2ee: bad base64 in keyPackages: Invalid symbol 33, offset 1.");
  EXPECT_EQ(outcome(e2ee_stage_join(host, b64("g"), "QR==")),
            "ERR e2ee: bad base64 in groupInfo: Invalid last symbol 82, offset 1.");
  EXPECT_EQ(outcome(e2ee_group_from_welcome(host, " ")),
            "ERR e2ee: bad base64 in welcome: Invalid symbol 32, offset 0.");
  EXPECT_EQ(outcome(e2ee_group_from_welcome(host, b64("wel"), "QQ")),
            "ERR e2ee: bad base64 in groupId: Invalid padding");
  EXPECT_EQ(outcome(e2ee_process(host, "====")),
            "ERR e2ee: bad base64 in message: Invalid symbol 61, offset 0.");
  EXPECT_EQ(outcome(e2ee_process_batch(host, b64("g"), {b64("m"), "===="})),
            "ERR e2ee: bad base64 in messages: Invalid symbol 61, offset 0.");
  EXPECT_EQ(outcome(e2ee_export(host, b64("g"), "a", 32)),
            "ERR e2ee: bad base64 in label: Invalid input length: 1");
  EXPECT_TRUE(FakeEngine::calls.empty());

  // With padding, two symbols decode to one byte.
  EXPECT_EQ(outcome(e2ee_encrypt(host, b64("g"), "QQ==")), "\"" + b64("ciphertext") + "\"");
  // Only this last call reaches the engine, with "QQ==" decoded to the plaintext A.
  EXPECT_EQ(FakeEngine::calls, std::vector<std::string>{"encrypt g A"});
}

TEST_F(CommandsTest, EveryCommandPassesDecodedValuesAndEncodesItsResult) {
  Host host;
  open(host);
  const auto g = b64("grp");
  const std::vector<std::string> kps = {b64("kp1"), b64("kp2")};
  const std::string staged_found = encode_base64(
      engine::encode_byte_list(std::vector<Bytes>{to_bytes("C"), to_bytes("W"), to_bytes("GI")}));
  const std::string staged_join =
      encode_base64(engine::encode_byte_list(std::vector<Bytes>{to_bytes("commit"), {}, to_bytes("info")}));
  struct Case {
    CommandResult result;
    std::string json;
    std::string call;
  };
  // The commands run in array order while the array is built, so entry i of FakeEngine::calls
  // belongs to case i. create_credential's " u " arrives untrimmed.
  const Case cases[] = {
      {e2ee_create_credential(host, " u ", "d:1"), "\"" + b64("blob") + "\"", "create_credential  u |d:1"},
      {e2ee_generate_key_packages(host, 2), "[\"" + b64("kp") + "\",\"" + b64("kp") + "\"]",
       "generate_key_packages 2"},
      {e2ee_generate_key_packages(host, 0), "[]", "generate_key_packages 0"},
      {e2ee_group_create(host, g, kps),
       "{\"welcome\":\"" + b64("welcome") + "\",\"commit\":\"" + b64("commit") + "\"}",
       "group_create grp [kp1][kp2]"},
      {e2ee_group_add(host, g, {}), "{\"welcome\":\"" + b64("w") + "\",\"commit\":\"" + b64("c") + "\"}",
       "group_add grp "},
      {e2ee_group_remove(host, g, {3, 0}), "\"" + b64("commit") + "\"", "group_remove grp <3><0>"},
      {e2ee_stage_found(host, g, kps), "\"" + staged_found + "\"", "stage_found grp [kp1][kp2]"},
      {e2ee_stage_change(host, g, {}, {1}),
       "\"" + encode_base64(engine::encode_byte_list(std::vector<Bytes>{to_bytes("C"), {}, to_bytes("GI")})) +
           "\"",
       "stage_change grp  <1>"},
      {e2ee_stage_join(host, g, b64("gi")), "\"" + staged_join + "\"", "stage_join grp gi"},
      {e2ee_has_staged(host, g), "true", "has_staged grp"},
      {e2ee_merge_staged(host, g), "18446744073709551615", "merge_staged grp"},
      {e2ee_discard_staged(host, g), "null", "discard_staged grp"},
      {e2ee_delete_group(host, g), "null", "delete_group grp"},
      {e2ee_group_from_welcome(host, b64("wel")), "\"" + b64("gid") + "\"", "group_from_welcome wel"},
      {e2ee_group_from_welcome(host, b64("wel"), g), "\"" + b64("gid") + "\"",
       "group_from_welcome wel for grp"},
      {e2ee_encrypt(host, g, b64("")), "\"" + b64("ciphertext") + "\"", "encrypt grp "},
      {e2ee_process(host, b64("app")),
       "{\"kind\":1,\"epoch\":0,\"groupID\":\"" + b64("g") + "\",\"sender\":\"" + b64("sender") +
           "\",\"plaintext\":\"" + b64("hi") + "\"}",
       "process app"},
      {e2ee_process(host, b64("commit")),
       "{\"kind\":2,\"epoch\":7,\"groupID\":\"" + b64("g") + "\",\"sender\":\"\",\"plaintext\":\"\"}",
       "process commit"},
      {e2ee_process(host, b64("proposal")),
       "{\"kind\":3,\"epoch\":0,\"groupID\":\"" + b64("g") + "\",\"sender\":\"\",\"plaintext\":\"\"}",
       "process proposal"},
      {e2ee_process_batch(host, g, {b64("m1"), b64("bad")}),
       "[{\"kind\":1,\"epoch\":0,\"groupID\":\"" + g + "\",\"sender\":\"" + b64("sender") +
           "\",\"plaintext\":\"" + b64("m1") + "\"},{\"error\":\"e2ee: zelquin-mls error -3: bad message\"}]",
       "process_batch grp [m1][bad]"},
      {e2ee_process_batch(host, g, {}), "[]", "process_batch grp "},
      {e2ee_export(host, g, b64("label"), 2), "\"qqo=\"", "export grp label 2"},
      {e2ee_group_members(host, g), "\"" + b64("members") + "\"", "group_members grp"},
      {e2ee_group_epoch(host, g), "3", "group_epoch grp"},
      {e2ee_fingerprint(host, g), "\"AQIDBAUGBwg=\"", "fingerprint grp"},
  };
  // Asserting the count first keeps calls[i] in range in the loop below.
  ASSERT_EQ(FakeEngine::calls.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outcome(cases[i].result), cases[i].json) << cases[i].call;
    EXPECT_EQ(FakeEngine::calls[i], cases[i].call);
  }
}

// Each error kind shows up as its code in the text. This test expects -4 for NotFound and -99 for
// NoGroupInfo.
TEST_F(CommandsTest, EngineErrorsCarryTheirKind) {
  Host host;
  open(host);
  // next_error stays set across both calls, and answer_void honours it too, so delete_group fails
  // as well.
  FakeEngine::next_error = EngineError{"group not found", ErrorKind::NotFound};
  EXPECT_EQ(outcome(e2ee_group_epoch(host, b64("g"))), "ERR e2ee: zelquin-mls error -4: group not found");
  FakeEngine::next_error = EngineError{"commit returned no group info", ErrorKind::NoGroupInfo};
  EXPECT_EQ(outcome(e2ee_delete_group(host, b64("g"))),
            "ERR e2ee: zelquin-mls error -99: commit returned no group info");
}

TEST_F(CommandsTest, NewOpensTheNamedFileInTheE2eeFolderWithTheStateKey) {
  Host host;
  // The drive prefix and backslash folders are dropped, so this path and the bare name both open
  // "acct-1.db" in the custody's folder.
  open(host, "C:\\Users\\u\\AppData\\acct-1.db");
  open(host, "acct-1.db");
  ASSERT_EQ(FakeEngine::opened.size(), 2u);
  EXPECT_EQ(FakeEngine::opened[0].path, fake_.folder() / "acct-1.db");
  EXPECT_EQ(FakeEngine::opened[1].path, fake_.folder() / "acct-1.db");
  ASSERT_TRUE(FakeEngine::opened[0].key);
  // The state key handed to the engine is the store's "e2ee-state-key" entry read as hex.
  EXPECT_EQ(to_hex(*FakeEngine::opened[0].key), fake_.store->passwords.at("e2ee-state-key"));
  EXPECT_EQ(FakeEngine::alive, 1);  // the second engine replaced the first

  // state_file_name refuses these paths before any open, so opened stays at 2.
  EXPECT_EQ(outcome(e2ee_new(host, custody_, "")), "ERR e2ee: empty storage path");
  EXPECT_EQ(outcome(e2ee_new(host, custody_, "x/device-id")), "ERR e2ee: storage path names a reserved file");
  EXPECT_EQ(FakeEngine::opened.size(), 2u);

  // A failed open leaves the engine held before in place.
  FakeEngine::open_error = EngineError{"sealed state file does not open with this key", ErrorKind::Storage};
  // The failed open reaches the host no further, so the engine opened earlier still answers the
  // next command.
  EXPECT_EQ(outcome(e2ee_new(host, custody_, "other.db")),
            "ERR e2ee: zelquin-mls error -6: sealed state file does not open with this key");
  EXPECT_EQ(outcome(e2ee_group_epoch(host, b64("g"))), "3");
}

TEST_F(CommandsTest, NewWithoutAStateKeyOpensPlainAndFolderErrorsEndIt) {
  Host host;
  // With the store unreadable, e2ee_new still opens the engine, without a key, and warns.
  fake_.store->read_error = "keyring locked";
  open(host, "acct.db");
  ASSERT_EQ(FakeEngine::opened.size(), 1u);
  EXPECT_EQ(FakeEngine::opened[0].key, std::nullopt);
  EXPECT_EQ(fake_.warnings, std::vector<std::string>{
                                "e2ee: state key unavailable (keyring locked); state file stays plaintext"});

  // With no environment the custody finds no app data folder, and e2ee_new stops before opening.
  fake_.env.clear();
  EXPECT_EQ(outcome(e2ee_new(host, custody_, "acct.db")), "ERR e2ee: no app data dir");

  // Appending the byte 0xff makes the data folder's path invalid UTF-8.
  fake_.env["XDG_DATA_HOME"] = (fake_.root / std::string("bad\xff")).string();
  EXPECT_EQ(outcome(e2ee_new(host, custody_, "acct.db")), "ERR e2ee: state path is not UTF-8");
}

TEST_F(CommandsTest, AFaultInsideTheEngineFailsTheCallAndTheEngineIsReopened) {
  Host host;
  open(host);
  // The first fault is logged as an Mls-kind error carrying the exception's text, and the engine
  // is reopened.
  FakeEngine::fault = true;
  EXPECT_EQ(outcome(e2ee_group_epoch(host, b64("g"))),
            "ERR e2ee: zelquin-mls error -3: operation failed: engine fault");
  FakeEngine::fault = false;
  ASSERT_EQ(FakeEngine::opened.size(), 2u);  // reopened on the same state file with the same key
  EXPECT_EQ(FakeEngine::opened[1].path, FakeEngine::opened[0].path);
  EXPECT_EQ(FakeEngine::opened[1].key, FakeEngine::opened[0].key);
  EXPECT_EQ(outcome(e2ee_group_epoch(host, b64("g"))), "3");
  EXPECT_EQ(FakeEngine::alive, 1);

  // An engine that cannot be reopened leaves the host poisoned.
  FakeEngine::fault = true;
  // With open_error set, recovery's reopen fails, so the host poisons itself.
  FakeEngine::open_error = EngineError{"unreadable", engine::ErrorKind::Storage};
  EXPECT_EQ(outcome(e2ee_group_epoch(host, b64("g"))), "ERR e2ee: engine lock poisoned");
  FakeEngine::fault = false;
  FakeEngine::open_error.reset();
  // Poisoning lasts even after the fake recovers: group_epoch, e2ee_new and e2ee_free are all
  // refused with the lock text.
  EXPECT_EQ(outcome(e2ee_group_epoch(host, b64("g"))), "ERR e2ee: engine lock poisoned");
  EXPECT_EQ(outcome(e2ee_new(host, custody_, "acct.db")), "ERR e2ee: engine lock poisoned");
  EXPECT_EQ(outcome(e2ee_free(host)), "ERR e2ee: engine lock poisoned");
  // Three logged calls: the first faulting group_epoch, the one that succeeded after the reopen,
  // and the second fault. Later commands never reached the engine.
  EXPECT_EQ(FakeEngine::calls.size(), 3u);
  EXPECT_EQ(FakeEngine::alive, 1);  // the engine opened by the refused e2ee_new was dropped
}

// These commands need no engine host. The id comes from the fake store, so its custody is
// "keystore".
TEST_F(CommandsTest, DeviceIdentityCommandsAnswerTheirRecords) {
  auto identity = e2ee_device_identity(custody_);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity.value().dump(), "{\"deviceId\":\"" + fake_.store->passwords.at("e2ee-device-id") +
                                         "\",\"custody\":\"keystore\"}");
  // " srv " is trimmed and stored, and the answer is null. An empty id is refused before the store
  // is touched.
  EXPECT_EQ(outcome(e2ee_adopt_device_id(custody_, " srv ")), "null");
  EXPECT_EQ(outcome(e2ee_adopt_device_id(custody_, "")), "ERR e2ee: empty device id");
}

}  // namespace
}  // namespace zelquin::e2ee
