#include "buildinfo/version.h"

#include <utf8proc.h>

#include <cstdio>

#ifdef TRELVIK_HAVE_OPENSSL
#include <openssl/crypto.h>
#endif

namespace buildinfo {

namespace {

std::string compiler() {
  char buf[64];
#if defined(__clang__)
  std::snprintf(buf, sizeof buf, "Clang %d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::snprintf(buf, sizeof buf, "GCC %d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  std::snprintf(buf, sizeof buf, "MSVC %d", _MSC_FULL_VER);
#else
  std::snprintf(buf, sizeof buf, "unknown");
#endif
  return buf;
}

}  // namespace

const char* Version() { return TRELVIK_VERSION; }

std::string VersionText(std::string_view program) {
  // The library versions are asked of the libraries themselves, so a shared library upgraded
  // after the build shows its own version.
  std::string libs = std::string("utf8proc ") + utf8proc_version();
#ifdef TRELVIK_HAVE_OPENSSL
  libs += std::string(", ") + OpenSSL_version(OPENSSL_VERSION);
#endif
  std::string out;
  out += std::string(program) + " " + Version() + "\n";
  out += std::string("commit:    ") + Commit() + "\n";
  out += std::string("built:     ") + Date() + "\n";
  out += "compiler:  " + compiler() + "\n";
  out += "libraries: " + libs + "\n";
  return out;
}

}  // namespace buildinfo
