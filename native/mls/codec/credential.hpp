#pragma once
// Credential (RFC 9420 section 5.3): a basic identity or an X.509 chain, end-entity certificate first.

#include <vector>

#include "mls/codec/codec.hpp"
#include "mls/codec/types.hpp"

namespace mls {

struct Certificate {
  Bytes cert_data;  // DER
  MLS_FIELDS(cert_data)
  bool operator==(const Certificate&) const = default;
};

struct BasicCredential {
  Bytes identity;
  MLS_FIELDS(identity)
  bool operator==(const BasicCredential&) const = default;
};

struct X509Credential {
  std::vector<Certificate> certificates;
  MLS_FIELDS(certificates)
  bool operator==(const X509Credential&) const = default;
};

using Credential =
    Select<TagList<CredentialType::basic, CredentialType::x509>, BasicCredential, X509Credential>;

}  // namespace mls
