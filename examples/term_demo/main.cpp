// A small full-screen program on the term layer: it shows the last key and mouse event, a text
// input and a ticking counter. Tab moves into and out of the input, q (outside it) or ctrl+c quits.
#include <cstdio>
#include <string>

#include "core/flags.h"
#include "term/program.h"
#include "term/style.h"
#include "term/text_input.h"

namespace {

// Init starts a one-second timer, Update turns each incoming message into changed fields, and View
// redraws the whole screen text from those fields alone. The timer is a chain: TickMsg carries no
// data, and Update answers each one with the next tick(). Keys pass through a fixed order of
// tests, so what a key does depends on whether the input has the focus. main only reads the flag,
// sets the options and runs the program.
struct TickMsg {};

term::Cmd tick() {
  return term::Tick(std::chrono::seconds(1), [](term::Clock::time_point) { return term::Msg(TickMsg{}); });
}

class Demo : public term::Model {
 public:
  Demo() {
    input_.placeholder = "type here";
    input_.charLimit = 40;
    input_.width = 20;
  }

  term::Cmd Init() override { return tick(); }

  term::Cmd Update(const term::Msg& msg) override {
    if (const auto* w = msg.As<term::WindowSizeMsg>()) {
      width_ = w->width;
      height_ = w->height;
    } else if (const auto* k = msg.As<term::KeyMsg>()) {
      lastKey_ = k->key;
      // Tested before the focus, so ctrl+c quits even while the user is typing.
      if (k->key == "ctrl+c") return term::Quit();
      // Handled here and not passed on, so a tab never reaches the input.
      if (k->key == "tab") {
        if (input_.Focused()) {
          input_.Blur();
        } else {
          input_.Focus();
        }
        return {};
      }
      // A focused input takes every other key; returning here is what lets q be typed instead of
      // quitting.
      if (input_.Focused()) return input_.Update(msg);
      if (k->key == "q") return term::Quit();
    } else if (const auto* m = msg.As<term::MouseMsg>()) {
      lastMouse_ = std::string(term::MouseButtonName(m->button)) + " " + term::MouseActionName(m->action) +
                   " at " + std::to_string(m->x) + "," + std::to_string(m->y);
    } else if (msg.Is<TickMsg>()) {
      ++ticks_;
      return tick();
    }
    return {};
  }

  std::string View() override {
    const term::Style title = term::Style().Foreground(231).Background(39).Bold().Padding(0, 1);
    const term::Style label = term::Style().Foreground(39).Bold();
    const term::Style hint = term::Style().Foreground(244).Italic();
    const term::Style box = term::Style().Border(term::BorderKind::Rounded, 241).Padding(0, 1).Width(44);
    std::string body = label.Render("last key:   ") + lastKey_ + "\n" + label.Render("last mouse: ") + lastMouse_ +
                       "\n" + label.Render("input:      ") + input_.View() + "\n" + label.Render("input value: ") +
                       input_.Value() + "\n" + label.Render("size:       ") + std::to_string(width_) + "x" +
                       std::to_string(height_) + "  ticks: " + std::to_string(ticks_);
    return term::JoinVertical({title.Render("term demo"), box.Render(body),
                               hint.Render("[tab] edit  [q] quit  [ctrl+c] quit")});
  }

 private:
  term::TextInput input_;
  std::string lastKey_ = "(none)";
  std::string lastMouse_ = "(none)";
  // The size shows as 0x0 until the first WindowSizeMsg arrives.
  int width_ = 0, height_ = 0, ticks_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  core::Flags flags("term_demo");
  // Held by reference because ParseOrExit runs after this line; a copy would keep the default.
  const bool& inline_ = flags.Bool("inline", false, "draw below the prompt instead of on the alternate screen");
  flags.ParseOrExit(argc, argv);

  Demo demo;
  term::Options opts;
  opts.altScreen = !inline_;
  opts.mouseCellMotion = true;
  term::Program program(demo, opts);
  if (auto r = program.Run(); !r) {
    std::fprintf(stderr, "term_demo error: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
