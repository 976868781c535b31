#include "app/config.hpp"

namespace zelquin::app {

AppConfig build_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.package_name = kPackageName;
  config.updater.endpoints = {"https://update.zelquin.im/app/latest.json"};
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

}  // namespace zelquin::app
