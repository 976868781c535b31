/*
 * Exercises the updater without a network: semantic version precedence, check_for_update against a
 * fake server that answers by URL, minisign signatures made by the real tool in a SigningFolder,
 * download_verified_update with its progress events and version check, and replace_program_file.
 * The fake server records every request and splits each body into two pieces, so code that gathers
 * pieces and code that reports progress are both exercised. Tests that need keys run in a fresh
 * temporary folder with key pairs generated anew in SetUp.
 */
#include "app/updater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/minisign.hpp"
#include "app/semver.hpp"
#include "app/tests/signing_folder.hpp"

namespace zelquin::app {
namespace {

using testing::base64;
using testing::read_file;

using json = nlohmann::json;

TEST(SemVerTest, PrecedenceOrder) {
  // Each entry must rank strictly below the next. A pre-release ranks below its release, and
  // numeric identifiers compare as numbers (beta.2 before beta.11). A longer identifier list wins
  // when the shared part is equal (alpha before alpha.1), and version parts compare numerically
  // (0.2.28 before 0.10.0).
  const char* ordered[] = {"0.2.26",      "0.2.27-alpha",  "0.2.27-alpha.1", "0.2.27-alpha.beta",
                           "0.2.27-beta", "0.2.27-beta.2", "0.2.27-beta.11", "0.2.27-rc.1",
                           "v0.2.27",     "0.2.28",        "0.10.0",         "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto lower = parse_semver(ordered[i]);
    const auto higher = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(lower && higher) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare_semver(*lower, *higher), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver(*higher, *lower), 0);
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3+build.5"), *parse_semver("1.2.3")), 0);
  // Refused: missing parts, a leading zero in a number or numeric pre-release identifier, an empty
  // pre-release or build, a fourth part, a doubled v and a non-numeric part.
  for (const char* bad :
       {"", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3.4", "vv1.2.3", "1.2.x", "1.2.3+"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// A fake update server: answers each URL with a status and a body, delivered in two pieces.
struct FakeServer {
  // Answers are keyed by the exact URL requested; a URL not listed fails like an unreachable host.
  std::map<std::string, std::pair<long, std::string>> answers;
  std::vector<HttpGetRequest> requests;

  // The returned HttpGet captures this, so the server must outlive every call made through it.
  HttpGet get() {
    return
        [this](const HttpGetRequest& request, const HttpGetHandlers& handlers) -> Result<long, std::string> {
          requests.push_back(request);
          const auto it = answers.find(request.url);
          if (it == answers.end()) return std::string("connection refused");
          const auto& [status, body] = it->second;
          handlers.on_start(body.size());
          // A one-byte body gives half 0 and arrives as a single piece; an empty body arrives as
          // one empty piece after on_start(0).
          const size_t half = body.size() / 2;
          if (half > 0) handlers.on_piece(std::string_view(body).substr(0, half));
          handlers.on_piece(std::string_view(body).substr(half));
          return status;
        };
  }
};

// Current version 0.2.26 on linux x86_64 with bundle type bin; the platform keys are tried with
// linux-x86_64-bin first.
UpdaterConfig test_config(std::vector<std::string> endpoints) {
  return UpdaterConfig{
      std::move(endpoints), "", "0.2.26", "linux", "x86_64", "bin", {"linux-x86_64-bin", "linux-x86_64"}};
}

TEST(UpdaterCheckTest, ChoosesVersionAndPlatform) {
  FakeServer server;
  const std::string endpoint = "https://updates.test/app/latest.json";
  const auto config = test_config({endpoint});
  // These are the page headers passed to the check; the test later confirms Cache-Control arrives
  // but this User-Agent does not.
  const std::vector<HttpHeader> no_cache{{"Cache-Control", "no-cache"}, {"User-Agent", "page"}};
  struct Case {
    const char* name;
    long status;
    json document;
    std::optional<std::string> version;  // none: no update
    std::optional<std::string> error;
  };
  // The platforms object only has the plain key, so the lookup must fall through from
  // linux-x86_64-bin to linux-x86_64.
  const json platforms = {{"linux-x86_64", {{"url", "https://dl.test/a"}, {"signature", "c2ln"}}}};
  // A 204 means no update, and a 500 is skipped without being remembered, so only the generic
  // message remains. A 13th month fails the date check, and with only a foreign platform the error
  // names the last key tried.
  const Case cases[] = {
      {"newer with v, only the plain key",
       200,
       {{"version", "v0.2.27"}, {"platforms", platforms}, {"pub_date", "2026-12-01T10:00:00Z"}},
       "0.2.27",
       {}},
      {"pre-release counts", 200, {{"name", "0.2.27-rc.1"}, {"platforms", platforms}}, "0.2.27-rc.1", {}},
      {"same version", 200, {{"version", "0.2.26"}, {"platforms", platforms}}, {}, {}},
      {"older version", 200, {{"version", "0.1.0"}, {"url", "u"}, {"signature", "s"}}, {}, {}},
      {"no content", 204, nullptr, {}, {}},
      {"no signature",
       200,
       {{"version", "0.3.0"}, {"url", "https://dl.test/a"}},
       {},
       "the `signature` field was not set on the updater response"},
      {"no url",
       200,
       {{"version", "0.3.0"}, {"signature", "s"}},
       {},
       "the `url` field was not set on the updater response"},
      {"bad date",
       200,
       {{"version", "0.3.0"}, {"url", "u"}, {"signature", "s"}, {"pub_date", "2026-13-01T00:00:00Z"}},
       {},
       "invalid value for `pub_date`: input is out of range"},
      {"other platform only",
       200,
       {{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}},
       {},
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"server error", 500, nullptr, {}, "Could not fetch a valid release JSON from the remote"},
  };
  for (const auto& c : cases) {
    // One server is reused, so each case overwrites the answer for the same endpoint; a null
    // document is sent as an empty body.
    server.answers[endpoint] = {c.status, c.document.is_null() ? "" : c.document.dump()};
    const auto result = check_for_update(config, no_cache, server.get());
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    ASSERT_EQ(result.value().has_value(), c.version.has_value()) << c.name;
    if (c.version) {
      EXPECT_EQ(result.value()->version, *c.version) << c.name;
    }
  }
  // The page's headers ride along, but accept and user agent stay the updater's own.
  const auto& headers = server.requests.front().headers;
  auto value_of = [&](const std::string& name) {
    for (const auto& header : headers)
      if (header.name == name) return header.value;
    return std::string("<absent>");
  };
  EXPECT_EQ(value_of("Accept"), "application/json");
  EXPECT_EQ(value_of("User-Agent"), "zelquin-updater/0.2.26");
  EXPECT_EQ(value_of("Cache-Control"), "no-cache");
}

TEST(UpdaterCheckTest, EndpointRulesAndMetadata) {
  FakeServer server;
  // An http endpoint is refused before any request is made.
  EXPECT_EQ(check_for_update(test_config({"http://updates.test/app/latest.json"}), {}, server.get()).error(),
            "The updater endpoint must use a secure protocol like `https`");
  // A transport failure is remembered and reported when no endpoint answers.
  EXPECT_EQ(check_for_update(test_config({"https://down.test/x"}), {}, server.get()).error(),
            "connection refused");
  // Both literal braces and their percent-encoded form are replaced.
  EXPECT_EQ(substitute_update_variables("https://u.test/{{target}}/%7B%7Barch%7D%7D/{{current_version}}",
                                        test_config({})),
            "https://u.test/linux/x86_64/0.2.26");

  const json document = {
      {"version", "0.2.30"}, {"notes", "fixes"}, {"url", "https://dl.test/a"}, {"signature", "s"}};
  server.answers["https://u.test/latest.json"] = {200, document.dump()};
  const auto found = check_for_update(test_config({"https://u.test/latest.json"}), {}, server.get());
  ASSERT_TRUE(found && found.value());
  // date is null because the document has no pub_date, and rawJson is the whole document as
  // received.
  EXPECT_EQ(metadata_json(*found.value(), 7), (json{{"rid", 7},
                                                    {"currentVersion", "0.2.26"},
                                                    {"version", "0.2.30"},
                                                    {"date", nullptr},
                                                    {"body", "fixes"},
                                                    {"rawJson", document}}));
}

// A program file beside the keys, signed by the tests.
class MinisignTest : public testing::SigningFolder {
 protected:
  // The program file is 5018 bytes: an 18-byte first line plus 5000 x characters.
  void SetUp() override {
    SigningFolder::SetUp();
    std::ofstream(folder_ / "program", std::ios::binary) << "new program build\n" << std::string(5000, 'x');
  }
  std::string sign(const std::string& flags, const std::string& trusted, const std::string& key = "key") {
    return sign_file("program", flags, trusted, key);
  }
};

TEST_F(MinisignTest, HashedAndLegacySignaturesVerifyAndTamperingIsRefused) {
  const std::string file = read_file(folder_ / "program");
  const auto key = parse_minisign_public_key(pubkey());
  ASSERT_TRUE(key) << key.error();
  // An empty flag set makes a prehashed signature and -l a legacy one; the test expects hashed to
  // report which.
  for (const std::string flags : {"", "-l"}) {
    const auto signature = parse_minisign_signature(sign(flags, "version:0.2.27"));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature.value().hashed, flags.empty());
    EXPECT_TRUE(verify_minisign(file, signature.value(), key.value())) << flags;

    // Each of the three tampering steps changes one bit, in the file, the trusted comment or the
    // signature bytes.
    std::string flipped_file = file;
    flipped_file[10] ^= 1;
    EXPECT_FALSE(verify_minisign(flipped_file, signature.value(), key.value())) << flags;

    auto flipped_comment = signature.value();
    flipped_comment.trusted_comment = "version:0.2.99";
    // The trusted comment has its own signature, so changing it fails with a distinct message even
    // though the file still matches.
    EXPECT_EQ(verify_minisign(file, flipped_comment, key.value()).error(),
              "updater: the signature's trusted comment does not verify");

    auto flipped_signature = signature.value();
    flipped_signature.signature[3] ^= 1;
    EXPECT_FALSE(verify_minisign(file, flipped_signature, key.value())) << flags;
  }
  const auto other = parse_minisign_public_key(pubkey("other"));
  ASSERT_TRUE(other);
  // A valid signature under another key is reported as made with another key rather than as a bad
  // signature.
  EXPECT_EQ(verify_minisign(file, parse_minisign_signature(sign("", "version:0.2.27")).value(), other.value())
                .error(),
            "updater: the signature was made with another key than the configured one");
  EXPECT_FALSE(parse_minisign_public_key("not base64!"));
  // A document that stops after the untrusted comment and a short payload line does not parse.
  EXPECT_FALSE(parse_minisign_signature(base64("untrusted comment: x\nAAAA\n")));
}

TEST_F(MinisignTest, DownloadReportsProgressAndChecksTheSignedVersion) {
  const std::string file = read_file(folder_ / "program");
  FakeServer server;
  server.answers["https://dl.test/program"] = {200, file};
  auto config = test_config({});
  config.pubkey = pubkey();
  // Metadata points at the fake download URL with the given announced version and signature, and
  // has no date or notes.
  auto metadata_for = [&](const std::string& version, const std::string& signature) {
    return UpdateMetadata{"0.2.26",     version,        std::nullopt,
                          std::nullopt, json::object(), UpdatePlatform{"https://dl.test/program", signature}};
  };

  std::vector<json> events;
  // The trusted comment holds tab-separated fields and a v prefix; the version check finds
  // version:v0.2.27 and compares it equal to 0.2.27.
  const auto good =
      download_verified_update(config, metadata_for("0.2.27", sign("", "timestamp:1\tversion:v0.2.27")),
                               server.get(), [&](const json& event) { events.push_back(event); });
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good.value().bytes, file);
  // The fake server sends two pieces, so the events are Started, two Progress events and Finished.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (json{{"event", "Started"}, {"data", {{"contentLength", file.size()}}}}));
  EXPECT_EQ(events[1]["event"], "Progress");
  EXPECT_EQ(events[1]["data"]["chunkLength"].get<size_t>() + events[2]["data"]["chunkLength"].get<size_t>(),
            file.size());
  EXPECT_EQ(events[3], (json{{"event", "Finished"}}));

  const auto ignore = [](const json&) {};
  // An old signed file served as a new version, or one that names no version, is refused.
  EXPECT_EQ(download_verified_update(config, metadata_for("0.2.28", sign("", "version:0.2.27")), server.get(),
                                     ignore)
                .error(),
            "updater: the signed file is not version 0.2.28");
  EXPECT_FALSE(download_verified_update(config, metadata_for("0.2.27", sign("", "timestamp:1")), server.get(),
                                        ignore));
  // Signed by another key.
  EXPECT_FALSE(download_verified_update(config, metadata_for("0.2.27", sign("", "version:0.2.27", "other")),
                                        server.get(), ignore));
  // A changed byte on the server.
  server.answers["https://dl.test/program"].second[0] ^= 1;
  EXPECT_EQ(download_verified_update(config, metadata_for("0.2.27", sign("", "version:0.2.27")), server.get(),
                                     ignore)
                .error(),
            "updater: the update file's signature does not verify");
}

TEST_F(MinisignTest, ReplacesTheProgramAtomically) {
  const auto program = folder_ / "zelquin";
  std::ofstream(program) << "old";
  // The new file replaces the old one with mode 0755, and no leftover name containing .update- may
  // remain in the folder.
  ASSERT_TRUE(replace_program_file(program, "new contents"));
  EXPECT_EQ(read_file(program), "new contents");
  struct stat info {};
  ASSERT_EQ(stat(program.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().filename().string().find(".update-"), std::string::npos) << entry.path();
  }
  // With no parent folder, the replacement fails instead of creating the folder.
  EXPECT_FALSE(replace_program_file(folder_ / "missing-folder" / "zelquin", "x"));
}

}  // namespace
}  // namespace zelquin::app
