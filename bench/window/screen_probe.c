// Watches an X display for the start-up benchmark and prints, in nanoseconds of the monotonic
// clock (the clock of process.hrtime), when a top-level window named TITLE is first viewable
// ("mapped <ns>") and when the pixel at the centre of the screen first has the colour R G B
// ("shown <ns>"). It polls every millisecond: the X server answers such small requests in a few
// microseconds, so the probe costs the programs under test next to nothing. Gives up after
// TIMEOUT_MS, exiting 1.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int named(Display* dpy, Window w, const char* title) {
  char* name = NULL;
  int match = 0;
  if (XFetchName(dpy, w, &name) && name) {
    match = strcmp(name, title) == 0;
    XFree(name);
  }
  return match;
}

static int title_viewable(Display* dpy, const char* title) {
  Window root_ret, parent;
  Window* children = NULL;
  unsigned int count = 0;
  int found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
        named(dpy, children[i], title)) {
      found = 1;
    }
  }
  if (children) XFree(children);
  return found;
}

static int centre_is(Display* dpy, unsigned long r, unsigned long g, unsigned long b) {
  Screen* screen = DefaultScreenOfDisplay(dpy);
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), WidthOfScreen(screen) / 2,
                            HeightOfScreen(screen) / 2, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return ((pixel >> 16) & 0xff) == r && ((pixel >> 8) & 0xff) == g && (pixel & 0xff) == b;
}

static int ignore_errors(Display* dpy, XErrorEvent* event) {
  (void)dpy;
  (void)event;
  return 0;  // a window that went between the listing and the question
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s TITLE R G B TIMEOUT_MS\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "screen_probe: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const unsigned long r = strtoul(argv[2], NULL, 0), g = strtoul(argv[3], NULL, 0),
                      b = strtoul(argv[4], NULL, 0);
  const long long end = now_ns() + atoll(argv[5]) * 1000000LL;
  int mapped = 0;
  setvbuf(stdout, NULL, _IOLBF, 0);
  while (now_ns() < end) {
    if (!mapped && title_viewable(dpy, argv[1])) {
      mapped = 1;
      printf("mapped %lld\n", now_ns());
    }
    if (mapped && centre_is(dpy, r, g, b)) {
      printf("shown %lld\n", now_ns());
      XCloseDisplay(dpy);
      return 0;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  XCloseDisplay(dpy);
  return 1;
}
