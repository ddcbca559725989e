// Windows console I/O: virtual-terminal output in UTF-8, input records translated into the bytes
// a VT terminal sends (so the one decoder reads both), window-size records, a wake event, and
// Ctrl-Break and the console closing through a console control handler.
#include "term/tty.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "term/console_input.h"
#include "term/console_screen.h"

namespace term {

namespace {

// The control handler runs on a thread of its own and can reach only process-wide state. One
// loop at a time owns it.
std::atomic<bool> controlOwned{false};
std::atomic<int> controlSignal{0};
std::atomic<HANDLE> controlWake{nullptr};

// Windows has no SIGHUP; the console closing (and logoff, shutdown) ends the loop as SIGTERM does.
BOOL WINAPI onControl(DWORD type) {
  int sig = SIGTERM;
  if (type == CTRL_C_EVENT) sig = SIGINT;
  if (type == CTRL_BREAK_EVENT) sig = SIGBREAK;
  int none = 0;
  controlSignal.compare_exchange_strong(none, sig);
  if (HANDLE h = controlWake.load()) ::SetEvent(h);
  // The system ends the process as soon as the handler returns from these: give the loop time
  // to restore the console and return.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(3000);
  return TRUE;
}

// What an uncaught exception must undo before the process ends: the bytes that leave the
// alternate screen and show the cursor again, and the saved console modes.
char crashBytes[256];
std::atomic<size_t> crashLen{0};
std::atomic<HANDLE> crashOut{nullptr};
std::atomic<HANDLE> crashIn{nullptr};
DWORD crashInMode = 0, crashOutMode = 0;
std::atomic<bool> crashModesSet{false};
std::atomic<bool> crashing{false};
std::terminate_handler previousTerminate = nullptr;

void emergencyRestore() {
  if (crashing.exchange(true)) return;
  HANDLE out = crashOut.load();
  const size_t n = crashLen.load();
  DWORD written = 0;
  if (out != nullptr && n > 0) ::WriteFile(out, crashBytes, static_cast<DWORD>(n), &written, nullptr);
  if (crashModesSet.load()) {
    ::SetConsoleMode(crashIn.load(), crashInMode);
    ::SetConsoleMode(out, crashOutMode);
  }
}

void onTerminate() {
  emergencyRestore();
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

// The terminal layer stands on its own (no core): the system's words for the last error here.
std::string lastErrorText(const char* what) {
  const DWORD err = ::GetLastError();
  wchar_t buf[512];
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, buf,
                                   static_cast<DWORD>(std::size(buf)), nullptr);
  std::string text(static_cast<size_t>(n) * 3, '\0');
  text.resize(static_cast<size_t>(::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(),
                                                        static_cast<int>(text.size()), nullptr, nullptr)));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(err);
  return std::string(what) + ": " + text;
}

HANDLE handleOf(TermHandle h) {
  switch (h.kind()) {
    case TermHandle::Kind::StdIn: return ::GetStdHandle(STD_INPUT_HANDLE);
    case TermHandle::Kind::StdOut: return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case TermHandle::Kind::Native: break;
  }
  return reinterpret_cast<HANDLE>(h.native());
}

// Wine's console host draws into the Unix terminal from a screen buffer of its own and follows
// only part of the VT output (its cursor ignores cursor moves, unknown colours become cells):
// whole frames come out garbled. There, and where the console refuses VT output, frames are
// drawn as cells with the console's own calls.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

// The longest piece handed to one WriteFile on a console.
constexpr size_t kConsoleWrite = 1024;

struct Tty::Impl {
  HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
  HANDLE wake = nullptr;
  bool inConsole = false, outConsole = false;
  bool modesSet = false;
  DWORD savedIn = 0, savedOut = 0;
  UINT savedOutCP = 0, savedInCP = 0;
  bool controlSet = false;
  bool inputEnded = false;
  ConsoleInputTranslator translator;
  std::string pending;  // translated input not yet handed to Read
  std::optional<ConsoleScreen> cells;  // drawing as cells instead of VT output
  bool cursorShown = true;

  void startCells();
  std::optional<std::string> drawCells(std::string_view bytes);
};

void Tty::Impl::startCells() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(out, &info)) return;
  const SHORT w = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
  const SHORT h = static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1);
  cells.emplace(w, h);
  // What the window shows now, so that leaving the alternate screen puts it back.
  std::vector<CHAR_INFO> shown(static_cast<size_t>(w) * static_cast<size_t>(h));
  SMALL_RECT region = info.srWindow;
  if (::ReadConsoleOutputW(out, shown.data(), COORD{w, h}, COORD{0, 0}, &region)) {
    for (int y = 0; y < h; ++y) {
      std::vector<ConsoleCell> row(static_cast<size_t>(w));
      for (int x = 0; x < w; ++x) {
        const CHAR_INFO& c = shown[static_cast<size_t>(y * w + x)];
        row[static_cast<size_t>(x)] = ConsoleCell{static_cast<char16_t>(c.Char.UnicodeChar), c.Attributes};
      }
      cells->Load(y, row);
    }
  }
  cells->SetCursor(info.dwCursorPosition.X - info.srWindow.Left, info.dwCursorPosition.Y - info.srWindow.Top);
  CONSOLE_CURSOR_INFO cursor{};
  if (::GetConsoleCursorInfo(out, &cursor)) cursorShown = cursor.bVisible != 0;
}

std::optional<std::string> Tty::Impl::drawCells(std::string_view bytes) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(out, &info)) return lastErrorText("reading the console window");
  const int w = info.srWindow.Right - info.srWindow.Left + 1;
  const int h = info.srWindow.Bottom - info.srWindow.Top + 1;
  ConsoleScreen& screen = *cells;
  screen.Resize(w, h);
  screen.Feed(bytes);
  if (const auto rows = screen.TakeChanged()) {
    const int n = rows->second - rows->first + 1;
    std::vector<CHAR_INFO> buf(static_cast<size_t>(w) * static_cast<size_t>(n));
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < w; ++x) {
        const ConsoleCell& c = screen.At(x, rows->first + y);
        CHAR_INFO& ci = buf[static_cast<size_t>(y * w + x)];
        ci.Char.UnicodeChar = static_cast<WCHAR>(c.unit);
        ci.Attributes = c.attributes;
      }
    }
    SMALL_RECT region{info.srWindow.Left, static_cast<SHORT>(info.srWindow.Top + rows->first),
                      static_cast<SHORT>(info.srWindow.Left + w - 1), static_cast<SHORT>(info.srWindow.Top + rows->second)};
    if (!::WriteConsoleOutputW(out, buf.data(), COORD{static_cast<SHORT>(w), static_cast<SHORT>(n)}, COORD{0, 0}, &region))
      return lastErrorText("writing output");
  }
  ::SetConsoleCursorPosition(out, COORD{static_cast<SHORT>(info.srWindow.Left + screen.CursorX()),
                                        static_cast<SHORT>(info.srWindow.Top + screen.CursorY())});
  if (screen.CursorVisible() != cursorShown) {
    CONSOLE_CURSOR_INFO cursor{};
    if (::GetConsoleCursorInfo(out, &cursor)) {
      cursor.bVisible = screen.CursorVisible() ? TRUE : FALSE;
      ::SetConsoleCursorInfo(out, &cursor);
    }
    cursorShown = screen.CursorVisible();
  }
  return std::nullopt;
}

Tty::Tty(TermHandle input, TermHandle output) : impl_(new Impl) {
  impl_->in = handleOf(input);
  impl_->out = handleOf(output);
  impl_->inConsole = isConsole(impl_->in);
  impl_->outConsole = isConsole(impl_->out);
  impl_->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

Tty::~Tty() {
  Restore();
  if (impl_->wake != nullptr) ::CloseHandle(impl_->wake);
  delete impl_;
}

std::optional<std::string> Tty::Start(bool catchSignals) {
  if (impl_->wake == nullptr) return lastErrorText("creating wake event");
  if (impl_->inConsole || impl_->outConsole) {
    if (impl_->inConsole) {
      ::GetConsoleMode(impl_->in, &impl_->savedIn);
      // Keys (ctrl+c included: no processed input), the mouse and size changes as records; no
      // line editing, no echo, no quick-edit selection taking the mouse.
      const DWORD mode = ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT | ENABLE_EXTENDED_FLAGS;
      if (!::SetConsoleMode(impl_->in, mode)) return lastErrorText("setting console input mode");
      impl_->savedInCP = ::GetConsoleCP();
      ::SetConsoleCP(CP_UTF8);
    }
    if (impl_->outConsole) {
      ::GetConsoleMode(impl_->out, &impl_->savedOut);
      const DWORD mode = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
      const bool vt = !underWine() && (::SetConsoleMode(impl_->out, mode) ||
                                       ::SetConsoleMode(impl_->out, ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING));
      if (!vt) impl_->startCells();
      if (!vt && !impl_->cells) {
        const auto err = lastErrorText("enabling virtual terminal output");
        if (impl_->inConsole) ::SetConsoleMode(impl_->in, impl_->savedIn);
        return err;
      }
      impl_->savedOutCP = ::GetConsoleOutputCP();
      ::SetConsoleOutputCP(CP_UTF8);
    }
    impl_->modesSet = true;
  }
  if (catchSignals) {
    bool expected = false;
    if (!controlOwned.compare_exchange_strong(expected, true)) {
      Restore();
      return "another event loop is already running";
    }
    controlSignal.store(0);
    controlWake.store(impl_->wake);
    ::SetConsoleCtrlHandler(onControl, TRUE);
    if (impl_->modesSet) {
      crashInMode = impl_->savedIn;
      crashOutMode = impl_->savedOut;
      crashIn.store(impl_->in);
      crashModesSet.store(true);
    }
    crashOut.store(impl_->out);
    crashing.store(false);
    previousTerminate = std::set_terminate(onTerminate);
    impl_->controlSet = true;
  }
  return std::nullopt;
}

void Tty::SetCrashReset(std::string_view bytes) {
  const size_t n = std::min(bytes.size(), sizeof crashBytes);
  crashLen.store(0);
  std::memcpy(crashBytes, bytes.data(), n);
  crashLen.store(n);
}

void Tty::Restore() {
  if (impl_->modesSet) {
    if (impl_->inConsole) {
      ::SetConsoleMode(impl_->in, impl_->savedIn);
      if (impl_->savedInCP != 0) ::SetConsoleCP(impl_->savedInCP);
    }
    if (impl_->outConsole) {
      ::SetConsoleMode(impl_->out, impl_->savedOut);
      if (impl_->savedOutCP != 0) ::SetConsoleOutputCP(impl_->savedOutCP);
    }
    impl_->modesSet = false;
  }
  if (impl_->controlSet) {
    ::SetConsoleCtrlHandler(onControl, FALSE);
    std::set_terminate(previousTerminate);
    previousTerminate = nullptr;
    crashModesSet.store(false);
    crashOut.store(nullptr);
    crashLen.store(0);
    controlWake.store(nullptr);
    controlOwned.store(false);
    impl_->controlSet = false;
  }
}

std::optional<WindowSizeMsg> Tty::Size() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  for (HANDLE h : {impl_->out, impl_->in}) {
    if (::GetConsoleScreenBufferInfo(h, &info)) {
      const int w = info.srWindow.Right - info.srWindow.Left + 1;
      const int hgt = info.srWindow.Bottom - info.srWindow.Top + 1;
      if (w > 0 && hgt > 0) return WindowSizeMsg{w, hgt};
    }
  }
  return std::nullopt;
}

std::optional<std::string> Tty::Wait(std::optional<std::chrono::nanoseconds> timeout, bool watchInput, Events& ev) {
  ev = Events{};
  if (watchInput && (!impl_->pending.empty() || impl_->inputEnded)) {
    ev.input = true;
    return std::nullopt;
  }
  DWORD ms = INFINITE;
  if (timeout) {
    const auto t = std::max(std::chrono::nanoseconds(0), *timeout);
    ms = static_cast<DWORD>(std::min<long long>((t.count() + 999'999) / 1'000'000, 0x7fffffff));  // never early
  }
  // Input that is not a console (a file or a pipe) cannot be waited on: look at it in short
  // steps instead.
  const bool pollInput = watchInput && !impl_->inConsole;
  HANDLE handles[2] = {impl_->wake, impl_->in};
  const DWORD count = watchInput && impl_->inConsole ? 2 : 1;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    DWORD step = ms;
    if (pollInput) step = std::min<DWORD>(ms, 20);
    const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, step);
    if (r == WAIT_FAILED) return lastErrorText("waiting for input");
    if (const int sig = controlSignal.exchange(0); sig != 0) ev.terminate = sig;
    if (r == WAIT_OBJECT_0) ev.woken = true;
    if (r == WAIT_OBJECT_0 + 1) {
      // Take every record there is; keys and the mouse become bytes for Read.
      INPUT_RECORD recs[64];
      DWORD n = 0;
      if (::GetNumberOfConsoleInputEvents(impl_->in, &n) && n > 0 &&
          ::ReadConsoleInputW(impl_->in, recs, static_cast<DWORD>(std::size(recs)), &n)) {
        for (DWORD i = 0; i < n; ++i) {
          const INPUT_RECORD& rec = recs[i];
          if (rec.EventType == KEY_EVENT) {
            const KEY_EVENT_RECORD& k = rec.Event.KeyEvent;
            impl_->translator.Key(ConsoleKey{k.bKeyDown != 0, k.wRepeatCount, k.wVirtualKeyCode,
                                             static_cast<char16_t>(k.uChar.UnicodeChar), k.dwControlKeyState},
                                  impl_->pending);
          } else if (rec.EventType == MOUSE_EVENT) {
            const MOUSE_EVENT_RECORD& m = rec.Event.MouseEvent;
            CONSOLE_SCREEN_BUFFER_INFO info{};
            int top = 0, left = 0;
            if (::GetConsoleScreenBufferInfo(impl_->out, &info)) {
              top = info.srWindow.Top;
              left = info.srWindow.Left;
            }
            impl_->translator.Mouse(ConsoleMouse{m.dwMousePosition.X - left, m.dwMousePosition.Y - top,
                                                 m.dwButtonState, m.dwControlKeyState, m.dwEventFlags},
                                    impl_->pending);
          } else if (rec.EventType == WINDOW_BUFFER_SIZE_EVENT) {
            ev.resized = true;
          }
        }
      }
    }
    if (pollInput) {
      DWORD avail = 0;
      const bool pipe = ::GetFileType(impl_->in) == FILE_TYPE_PIPE;
      // A pipe with data, a closed pipe, or a file: Read has something (or the end) to give.
      if (!pipe || !::PeekNamedPipe(impl_->in, nullptr, 0, nullptr, &avail, nullptr) || avail > 0) ev.input = true;
    }
    if (!impl_->pending.empty()) ev.input = true;
    if (ev.input || ev.woken || ev.resized || ev.terminate != 0 || r == WAIT_OBJECT_0 + 1) return std::nullopt;
    const auto spent = std::chrono::steady_clock::now() - start;
    if (ms != INFINITE && spent >= std::chrono::milliseconds(ms)) return std::nullopt;
    if (ms != INFINITE) ms -= static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
  }
}

std::optional<std::string> Tty::Read(char* buf, size_t size, size_t& got) {
  if (impl_->inConsole) {
    if (impl_->pending.empty()) {
      got = static_cast<size_t>(-1);  // records that typed nothing
      return std::nullopt;
    }
    got = std::min(size, impl_->pending.size());
    std::memcpy(buf, impl_->pending.data(), got);
    impl_->pending.erase(0, got);
    return std::nullopt;
  }
  DWORD n = 0;
  if (!::ReadFile(impl_->in, buf, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &n, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
      got = 0;
      return std::nullopt;
    }
    return lastErrorText("reading input");
  }
  got = n;
  return std::nullopt;
}

std::optional<std::string> Tty::Write(std::string_view bytes) {
  if (impl_->cells) return impl_->drawCells(bytes);
  // The frame goes out in pieces that end just before an ESC (or between characters), so no
  // piece cuts an escape sequence or a character in two.
  while (!bytes.empty()) {
    DWORD n = 0;
    size_t cut = bytes.size();
    if (cut > kConsoleWrite) {
      cut = bytes.rfind('\x1b', kConsoleWrite);
      if (cut == 0 || cut == std::string_view::npos) {
        cut = kConsoleWrite;
        while (cut > 1 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;  // whole characters
      }
    }
    const DWORD chunk = static_cast<DWORD>(cut);
    if (!::WriteFile(impl_->out, bytes.data(), chunk, &n, nullptr)) return lastErrorText("writing output");
    bytes.remove_prefix(n);
  }
  return std::nullopt;
}

void Tty::Wake() {
  if (impl_->wake != nullptr) ::SetEvent(impl_->wake);
}

std::string Tty::SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGBREAK: return "SIGBREAK";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace term
