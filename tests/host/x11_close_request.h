// The window manager's close request for the tests that run the real program in a private X
// server: the player's click on a window's close button.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <string>

#undef Bool
#undef None
#undef Status
#undef Success

namespace x11_close_request {

// The window manager's close request (WM_DELETE_WINDOW) to every window of the X server
// `display` that asks for it: the player's click on the title bar's close button.
inline int close_windows(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return -1;
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", 0), del = XInternAtom(d, "WM_DELETE_WINDOW", 0);
  int sent = 0;
  std::function<void(Window)> walk = [&](Window w) {
    Atom* list = nullptr;
    int n = 0;
    if (XGetWMProtocols(d, w, &list, &n)) {
      for (int i = 0; i < n; ++i)
        if (list[i] == del) {
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = w;
          e.xclient.message_type = protocols;
          e.xclient.format = 32;
          e.xclient.data.l[0] = (long)del;
          e.xclient.data.l[1] = CurrentTime;
          XSendEvent(d, w, 0, NoEventMask, &e);
          ++sent;
        }
      XFree(list);
    }
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &count)) {
      for (unsigned i = 0; i < count; ++i) walk(kids[i]);
      if (kids) XFree(kids);
    }
  };
  walk(DefaultRootWindow(d));
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

}  // namespace x11_close_request
