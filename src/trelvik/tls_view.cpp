#include "trelvik/tls_view.h"

#include "trelvik/styles.h"
#include "trelvik/tree.h"

namespace trelvik {

std::string tlsHeaderMark(const iso::TlsSessionInfo& info) {
  return okStyle.Render("TLS " + displayText(iso::tlsShortText(info), 80));
}

std::vector<std::string> tlsDetailLines(const iso::TlsSessionInfo& info, std::time_t now) {
  std::vector<std::string> out;
  out.push_back(labelStyle.Render("Secured link (TLS)"));
  for (const auto& l : iso::tlsSessionLines(info, now)) {
    // Certificate names are the peer's text: shown made safe for the terminal.
    const std::string safe = displayText(l, 400);
    out.push_back(l.rfind("WARNING", 0) == 0 ? errorStyle.Render(safe) : safe);
  }
  return out;
}

}  // namespace trelvik
