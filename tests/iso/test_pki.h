// A throw-away certificate authority for TLS tests, made when the test runs (nothing is kept in
// the source tree): CAs, server and client certificates with chosen names and validity, all
// written as PEM files (keys with mode 0600) into a fresh temporary folder removed afterwards.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace testpki {

struct KeyPair {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

class Pki {
 public:
  Pki() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "trelvik-pki-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("pki: mkdtemp failed");
    dir_ = tmpl;
  }
  ~Pki() {
    for (auto& k : made_) {
      X509_free(k.cert);
      EVP_PKEY_free(k.key);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A self-signed CA valid from an hour ago for a year.
  KeyPair ca(const std::string& cn) { return make(cn, nullptr, -3600, 365L * 86400, {}, true); }

  // A certificate signed by `issuer`, valid from `fromSecs` to `toSecs` (relative to now),
  // with the subject alternative names given ("IP:127.0.0.1", "DNS:localhost").
  KeyPair issue(const std::string& cn, const KeyPair& issuer, std::vector<std::string> sans, long fromSecs = -3600,
                long toSecs = 365L * 86400) {
    return make(cn, &issuer, fromSecs, toSecs, std::move(sans), false);
  }

  // Writes name.pem (the certificate, then the extra chain ones) and name.key (mode 0600).
  void write(const std::string& name, const KeyPair& kp, const std::vector<KeyPair>& chain = {}) {
    FILE* f = std::fopen(path(name + ".pem").c_str(), "w");
    if (f == nullptr) throw std::runtime_error("pki: cannot write");
    PEM_write_X509(f, kp.cert);
    for (const auto& c : chain) PEM_write_X509(f, c.cert);
    std::fclose(f);
    int fd = ::open(path(name + ".key").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (f == nullptr) throw std::runtime_error("pki: cannot write key");
    PEM_write_PrivateKey(f, kp.key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

 private:
  KeyPair make(const std::string& cn, const KeyPair* issuer, long fromSecs, long toSecs, std::vector<std::string> sans,
               bool isCa) {
    KeyPair kp;
    kp.key = EVP_EC_gen("P-256");
    kp.cert = X509_new();
    if (kp.key == nullptr || kp.cert == nullptr) throw std::runtime_error("pki: key generation failed");
    X509_set_version(kp.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(kp.cert), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(kp.cert), fromSecs);
    X509_gmtime_adj(X509_getm_notAfter(kp.cert), toSecs);
    X509_set_pubkey(kp.cert, kp.key);
    X509_NAME* name = X509_get_subject_name(kp.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Trelvik Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(kp.cert, issuer != nullptr ? X509_get_subject_name(issuer->cert) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->cert : kp.cert, kp.cert, nullptr, nullptr, 0);
    auto ext = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      if (e == nullptr) throw std::runtime_error("pki: bad extension " + value);
      X509_add_ext(kp.cert, e, -1);
      X509_EXTENSION_free(e);
    };
    ext(NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    ext(NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    ext(NID_subject_key_identifier, "hash");
    if (issuer != nullptr) ext(NID_authority_key_identifier, "keyid");
    if (!isCa) ext(NID_ext_key_usage, "serverAuth,clientAuth");
    if (!sans.empty()) {
      std::string v;
      for (const auto& s : sans) v += (v.empty() ? "" : ",") + s;
      ext(NID_subject_alt_name, v);
    }
    if (X509_sign(kp.cert, issuer != nullptr ? issuer->key : kp.key, EVP_sha256()) == 0)
      throw std::runtime_error("pki: signing failed");
    made_.push_back(kp);
    return kp;
  }

  std::string dir_;
  long serial_ = 0;
  std::vector<KeyPair> made_;
};

}  // namespace testpki
