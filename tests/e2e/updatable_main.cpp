// The program with its updater pointed at the end-to-end test's HTTPS server, signing key and certificate
// authority, taken from the environment. Only the test builds it; the installed program has no such switch.
#include <cstdlib>
#include <string>

#include "shell/startup.hpp"

int main(int argc, char** argv) {
  return zelquin::shell::run(argc, argv, [](zelquin::app::AppConfig& config) {
    auto text = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value != nullptr ? value : "");
    };
    config.updater.endpoints = {text("ZELQUIN_E2E_UPDATE_ENDPOINT")};
    config.updater.pubkey = text("ZELQUIN_E2E_UPDATE_PUBKEY");
    if (const auto ca_file = text("ZELQUIN_E2E_UPDATE_CA"); !ca_file.empty())
      config.updater.ca_file = ca_file;
  });
}
