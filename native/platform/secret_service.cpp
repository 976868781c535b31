/*
 * Stores and reads passwords in the desktop secret service through libsecret's synchronous calls.
 * The store hands out one entry per non-empty service and user pair. Each entry keys its item by
 * the two string attributes of a fixed schema, so reads and writes for the same pair meet the same
 * item. Failures come back as the GError's message text.
 */
#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.hpp"

namespace zelquin::platform {

namespace {

const SecretSchema* credential_schema() {
  // A function-local static is built once, so the returned pointer stays valid for the whole
  // process. The null name ends the attribute list.
  static const SecretSchema schema = {
      "im.zelquin.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &schema;
}

// Takes ownership of the error: the message is copied before the GError is freed.
std::string take_message(GError* error) {
  std::string message = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return message;
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}

  PasswordRead read_password() override {
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                                  service_.c_str(), "account", user_.c_str(), nullptr);
    // An error wins over any result. A null password without an error means no item matches the
    // pair.
    if (error != nullptr) return {PasswordRead::Outcome::failed, take_message(error)};
    if (password == nullptr) return {PasswordRead::Outcome::no_entry, {}};
    PasswordRead read{PasswordRead::Outcome::found, password};
    secret_password_free(password);  // wipes the copy libsecret made
    return read;
  }

  std::optional<std::string> write_password(std::string_view password) override {
    const std::string text(password);
    // The label is only the item's display name, the service and user joined by a space; lookups
    // match on the attributes.
    const std::string label = service_ + " " + user_;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
        "service", service_.c_str(), "account", user_.c_str(), nullptr);
    if (error != nullptr) return take_message(error);
    if (!stored) return std::string("the secret service did not store the password");
    return std::nullopt;
  }

 private:
  std::string service_;
  std::string user_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  std::variant<std::unique_ptr<CredentialEntry>, std::string> open_entry(std::string_view service,
                                                                         std::string_view user) override {
    if (service.empty() || user.empty()) return std::string("empty service or user name");
    return std::make_unique<SecretServiceEntry>(std::string(service), std::string(user));
  }
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace zelquin::platform
