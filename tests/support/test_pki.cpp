/*
 * Builds a throwaway P-256 certificate authority and a server certificate signed by it every time
 * a TestPki is constructed. It writes the CA certificate, the server certificate and the server's
 * private key as PEM files into the object's own TempFolder. new_cert makes either a self-signed
 * CA (issuer null) or a leaf certificate carrying server-authentication extensions. check turns
 * each OpenSSL failure into a runtime_error that names the failed step.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace velcor::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed with `key`.
Cert new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new(), &X509_free);
  check(cert != nullptr, "certificate");
  // The value 2 selects X.509 version 3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity runs from one hour before now to 48 hours after it (2 * 24 * 3600 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // With no issuer, the certificate is its own signer, so its issuer name equals its subject and
  // its extension context refers to itself.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // The leaf is signed with the CA's key and the CA with its own key, both using SHA-256.
  check(X509_sign(cert.get(), issuer ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open PEM file");
  // When a certificate is given, only the certificate is written; otherwise the private key is
  // written with no cipher and no password.
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose runs even when the write failed, and a failed close also counts as a failure.
  ok = std::fclose(f) == 0 && ok;
  check(ok, "write PEM file");
}

}  // namespace

TestPki::TestPki()
    : ca_file_(folder_ / "ca.pem"), cert_file_(folder_ / "server.pem"), key_file_(folder_ / "server-key.pem") {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "VelcorPDF test CA", 1, nullptr, nullptr);
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  // Files are written only after both certificates are complete; the keys and certificates are
  // freed when the constructor returns.
  write_pem(ca_file_, ca.get(), nullptr);
  write_pem(cert_file_, server.get(), nullptr);
  write_pem(key_file_, nullptr, server_key.get());
}

}  // namespace velcor::test
