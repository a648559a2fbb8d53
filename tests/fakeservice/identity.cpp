#include "fakeservice/identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cindral::fakeservice {

// Make can return false with key or cert already set; the destructor frees whatever exists.
Identity::~Identity() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

bool Identity::Make() {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  if (!key || !cert) return false;
  // Version field 2 denotes X.509 v3, which the subjectAltName extension needs.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // OR-ing in 1 keeps the serial odd and so never zero.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(serial[0] | (serial[1] << 8) | 1));
  // Backdating an hour tolerates small clock differences between peers.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer equals subject, so the certificate is self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, const_cast<char*>("IP:127.0.0.1,DNS:localhost"));
  if (!san) return false;
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return true;
}

}  // namespace cindral::fakeservice
