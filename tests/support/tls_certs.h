// Test support: a private certificate authority made on the spot with OpenSSL, and server
// certificates it issues, written as PEM files for TLS servers and for the client's trust.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vorna::testing {

class TestCA {
 public:
  // A new CA with a fresh P-256 key; ok() tells whether making it worked.
  explicit TestCA(const std::string& commonName) : key_(newKey()) {
    if (!key_) return;
    cert_ = makeCert(commonName, key_.get(), nullptr);
  }

  bool ok() const { return cert_ != nullptr; }

  // Writes the CA certificate to path as PEM.
  bool writeCert(const std::string& path) const { return writePem(path, cert_.get(), nullptr); }

  // The file name a certificate directory holds the CA certificate under ("<subject hash>.0").
  std::string hashedName() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08lx.0", X509_subject_name_hash(cert_.get()));
    return buf;
  }

  // Issues a server certificate valid for `names` (each "DNS:<name>" or "IP:<address>") and
  // writes it and its new key to the two paths as PEM.
  bool issue(const std::vector<std::string>& names, const std::string& certPath,
             const std::string& keyPath) const {
    Key key = newKey();
    if (!key) return false;
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
    Cert leaf = makeCert("server", key.get(), this, san);
    return leaf && writePem(certPath, leaf.get(), nullptr) && writePem(keyPath, nullptr, key.get());
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  static Key newKey() { return Key(EVP_EC_gen("P-256")); }

  // A certificate for key, signed by issuer (self-signed when null): a CA without SAN, a
  // server certificate with the given subject alternative names.
  static Cert makeCert(const std::string& cn, EVP_PKEY* key, const TestCA* issuer,
                       const std::string& san = "") {
    static long serial = 1;
    Cert cert(X509_new());
    if (!cert) return nullptr;
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* signerCert = issuer ? issuer->cert_.get() : x;
    EVP_PKEY* signerKey = issuer ? issuer->key_.get() : key;
    X509_set_issuer_name(x, X509_get_subject_name(signerCert));

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signerCert, x, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> exts;
    if (issuer) {
      exts = {{NID_basic_constraints, "critical,CA:FALSE"},
              {NID_key_usage, "critical,digitalSignature"},
              {NID_ext_key_usage, "serverAuth"},
              {NID_subject_key_identifier, "hash"},
              {NID_authority_key_identifier, "keyid:always"}};
      if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
    } else {
      exts = {{NID_basic_constraints, "critical,CA:TRUE"},
              {NID_key_usage, "critical,keyCertSign,cRLSign"},
              {NID_subject_key_identifier, "hash"}};
    }
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      if (!ext) return nullptr;
      const int added = X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
      if (!added) return nullptr;
    }
    if (X509_sign(x, signerKey, EVP_sha256()) == 0) return nullptr;
    return cert;
  }

  static bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
  }

  Key key_;
  Cert cert_;
};

}  // namespace vorna::testing
