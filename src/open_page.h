// `report --open`: the report's page handed to the desktop's opener,
// xdg-open, when there is a display to show it on.
#ifndef TAVRIN_OPEN_PAGE_H_
#define TAVRIN_OPEN_PAGE_H_

#include <functional>
#include <string>

#include "env.h"
#include "messages.h"

struct PageOpener {
  explicit PageOpener(Env* env) : env(env) {}

  Env* env;  // starts xdg-open, and its clock bounds the wait
  // The environment: DISPLAY, WAYLAND_DISPLAY and PATH are read through it.
  std::function<const char*(const char*)> getenv;
  // How long xdg-open is waited for, on `env`'s monotonic clock; past that
  // it is left running.
  double waitSeconds = 3;
};

// Opens `url` with xdg-open when DISPLAY or WAYLAND_DISPLAY is set and not
// empty: xdg-open found on PATH and started through the Env (no shell; its
// output goes to /dev/null, never among ours), then waited for at most
// `waitSeconds`. Returns the one line, without its line break, that tells
// what happened: opened, not opened and why (no display, no xdg-open, its
// exit status), or left running, in `lang`. Nothing else is reported.
std::string OpenPage(const std::string& url, const PageOpener& opener,
                     Language lang = Language::kZh);

#endif  // TAVRIN_OPEN_PAGE_H_
