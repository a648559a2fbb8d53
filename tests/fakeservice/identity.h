// A self-signed certificate for 127.0.0.1 and localhost with its key, made at
// start: what the https stand-in and the stand-in's TLS listeners present.
#pragma once

#include <openssl/types.h>

#include <string>

namespace cindral::fakeservice {

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;  // the certificate

  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();
  bool Make();
};

}  // namespace cindral::fakeservice
