/*
 * Builds the configuration compiled into the program and derives from it what the update check
 * needs for this Linux build and processor.
 */
#include "app/config.hpp"

namespace zelquin::app {

AppConfig build_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.package_name = kPackageName;
  config.updater.endpoints = {"https://update.zelquin.im/app/latest.json"};
  // Adjacent literals join into one standard base64 text, the form parse_minisign_public_key
  // accepts.
  config.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODlCREUwQzAyMDQ5MTIyMApSV1FnRWtrZ3dPQzlpWFVMK25VUW"
      "ZOOU0rd20r"
      "TEN5aVZZUnF6dlJuckpENlBZQTNLODlVeDNvcwo=";
  config.updater.install_mode = "passive";
  config.assets = &embedded_assets();
  config.default_icon = embedded_default_icon();
#ifdef NDEBUG
  config.devtools = false;
#else
  config.devtools = true;
#endif
  return config;
}

UpdaterConfig updater_config(const AppConfig& config) {
  // Linux builds ship the program file itself, so the bundle kind is "bin"; the plain key is the fallback.
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#elif defined(__aarch64__)
  const std::string arch = "aarch64";
#else
#error "no updater platform key for this architecture"
#endif
  const std::string target = "linux";
  const std::string bundle_type = "bin";
  // The last field lists platform keys, most specific first. On x86_64 they are
  // "linux-x86_64-bin", then "linux-x86_64".
  return UpdaterConfig{config.updater.endpoints,
                       config.updater.pubkey,
                       config.version,
                       target,
                       arch,
                       bundle_type,
                       {target + "-" + arch + "-" + bundle_type, target + "-" + arch}};
}

}  // namespace zelquin::app
