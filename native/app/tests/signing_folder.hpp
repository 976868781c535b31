#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelquin::app::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return out;
}

// A fresh folder per test holding two key pairs made by the real minisign tool, "key" and "other".
class SigningFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("zelquin-signing-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    run("minisign -G -W -p key.pub -s key.sec");
    run("minisign -G -W -p other.pub -s other.sec");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs a shell command in the folder; the test fails when it does.
  void run(const std::string& command) {
    const std::string line = "cd '" + folder_.string() + "' && " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
  }

  // Signs `file` (in the folder) and answers the signature file as a release document carries it (base64).
  std::string sign_file(const std::string& file, const std::string& flags, const std::string& trusted,
                        const std::string& key = "key") {
    run("minisign -S " + flags + " -s " + key + ".sec -m " + file + " -x signature.minisig -t '" + trusted +
        "'");
    return base64(read_file(folder_ / "signature.minisig"));
  }

  // The public key as the configuration carries it (base64 of the key file).
  std::string pubkey(const std::string& key = "key") { return base64(read_file(folder_ / (key + ".pub"))); }

  std::filesystem::path folder_;
};

}  // namespace zelquin::app::testing
