// The X11 side of USER32: with a display configured, every window gets an override-redirect X
// window (a borderless popup without a window-manager frame) on a 32-bit TrueColor visual, and
// every layered frame is put there. The premultiplied BGRA surface is X's 32-bit ARGB on a
// little-endian machine, so it goes over unchanged: a compositing manager shows the per-pixel
// alpha, without one the colours appear over black. Without a 32-bit visual a 24-bit one shows
// the surface over black. Pointer and key events come back as input through a thread that only
// collects them; message retrieval turns them into messages, so the display thread never waits
// for the window manager's lock.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/user32/user32_internal.h"

namespace platform::user32 {

struct X11Peer {
    ::Window window = 0;
    GC gc = nullptr;
    Visual* visual = nullptr;
    int depth = 0;
    Colormap colormap = 0;
    bool mapped = false;
    bool grabbed = false;
    RECT placed{};  // where the X window was last put
};

namespace display {

namespace {

// How often the display thread looks for events and a stop request when it has no nudge signal
// (only when the signal could not be made; otherwise it waits without limit).
constexpr int kEventPollMs = 20;

struct PendingEvent {
    enum Kind { kMouse, kKey, kExpose } kind = kMouse;
    MouseEvent mouse = MouseEvent::Move;
    int x = 0;
    int y = 0;
    UINT vk = 0;
    bool down = false;
    ::Window window = 0;
};

struct Connection {
    Display* display = nullptr;
    std::string name;
    int refs = 0;
    std::thread events;
    std::atomic<bool> stop{false};
    // Wakes the display thread: a stop request, or another thread's call that may have read
    // events into Xlib's queue, where the connection's socket no longer shows them.
    int nudge = -1;
    std::map<::Window, HWND> windows;  // guarded by the manager's lock
};

Connection* g_connection = nullptr;  // guarded by the manager's lock

std::mutex g_pendingLock;
std::vector<PendingEvent> g_pending;
std::atomic<bool> g_hasPending{false};

std::string DisplayName() {
    const char* env = std::getenv("DISPLAY");
    return platform::world::Value("user32.display", env ? env : "");
}

void InitThreadsOnce() {
    static const bool done = [] { return XInitThreads() != 0; }();
    (void)done;
}

UINT VirtualKey(KeySym sym) {
    switch (sym) {
        case XK_Return:
        case XK_KP_Enter:
            return VK_RETURN;
        case XK_Escape:
            return VK_ESCAPE;
        case XK_space:
            return VK_SPACE;
        case XK_Tab:
            return VK_TAB;
        case XK_BackSpace:
            return VK_BACK;
        case XK_Left:
            return VK_LEFT;
        case XK_Right:
            return VK_RIGHT;
        case XK_Up:
            return VK_UP;
        case XK_Down:
            return VK_DOWN;
        case XK_F4:
            return VK_F4;
        default:
            if (sym >= XK_a && sym <= XK_z) return UINT('A' + (sym - XK_a));
            if (sym >= XK_A && sym <= XK_Z) return UINT(sym);
            if (sym >= XK_0 && sym <= XK_9) return UINT(sym);
            return 0;
    }
}

void Nudge(Connection* c) {
    if (!c || c->nudge < 0) return;
    const uint64_t one = 1;
    ssize_t n = ::write(c->nudge, &one, sizeof one);
    (void)n;  // a full counter is already raised
}

void Collect(Connection* c) {
    while (!c->stop.load()) {
        // The thread sleeps until the server sends something or it is nudged; events that another
        // thread's round trip already read are in Xlib's queue and are taken without waiting.
        if (XEventsQueued(c->display, QueuedAlready) == 0) {
            pollfd p[2] = {{ConnectionNumber(c->display), POLLIN, 0}, {c->nudge, POLLIN, 0}};
            ::poll(p, 2, c->nudge < 0 ? kEventPollMs : -1);
            if (p[1].revents & POLLIN) {
                uint64_t value = 0;
                ssize_t n = ::read(c->nudge, &value, sizeof value);
                (void)n;
            }
        }
        std::vector<PendingEvent> got;
        while (!c->stop.load() && XPending(c->display) > 0) {
            XEvent e;
            XNextEvent(c->display, &e);
            PendingEvent pe;
            switch (e.type) {
                case ButtonPress:
                case ButtonRelease:
                    if (e.xbutton.button != Button1) continue;
                    pe.mouse = e.type == ButtonPress ? MouseEvent::LeftDown : MouseEvent::LeftUp;
                    pe.x = e.xbutton.x_root;
                    pe.y = e.xbutton.y_root;
                    break;
                case MotionNotify:
                    pe.x = e.xmotion.x_root;
                    pe.y = e.xmotion.y_root;
                    break;
                case KeyPress:
                case KeyRelease:
                    pe.kind = PendingEvent::kKey;
                    pe.vk = VirtualKey(XLookupKeysym(&e.xkey, 0));
                    pe.down = e.type == KeyPress;
                    pe.window = e.xkey.window;
                    if (!pe.vk) continue;
                    break;
                case Expose:
                    if (e.xexpose.count != 0) continue;
                    pe.kind = PendingEvent::kExpose;
                    pe.window = e.xexpose.window;
                    break;
                default:
                    continue;
            }
            got.push_back(pe);
        }
        if (!got.empty()) {
            std::lock_guard<std::mutex> guard(g_pendingLock);
            g_pending.insert(g_pending.end(), got.begin(), got.end());
            g_hasPending = true;
        }
        // Without the manager's lock (a disconnect joins this thread while holding it): the
        // input signal needs none and wakes the threads that wait for messages.
        if (!got.empty()) SignalInput();
    }
}

Connection* ConnectLocked() {
    std::string name = DisplayName();
    if (g_connection && g_connection->name == name) return g_connection;
    if (g_connection) return nullptr;  // windows of another display are still open
    InitThreadsOnce();
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return nullptr;
    g_connection = new Connection();
    g_connection->display = d;
    g_connection->name = name;
    g_connection->nudge = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    g_connection->events = std::thread(Collect, g_connection);
    return g_connection;
}

void DisconnectLocked() {
    Connection* c = g_connection;
    g_connection = nullptr;
    c->stop = true;
    Nudge(c);
    c->events.join();  // the display thread never takes the manager's lock
    XCloseDisplay(c->display);
    if (c->nudge >= 0) ::close(c->nudge);
    delete c;
    std::lock_guard<std::mutex> guard(g_pendingLock);
    g_pending.clear();
    g_hasPending = false;
}

void PutSurface(Connection* c, X11Peer* p, Window& w) {
    int width = std::min<int>(w.surfaceWidth, std::max<LONG>(1, w.rect.right - w.rect.left));
    int height = std::min<int>(w.surfaceHeight, std::max<LONG>(1, w.rect.bottom - w.rect.top));
    if (width <= 0 || height <= 0 || w.surface.empty()) return;
    XImage* image = XCreateImage(c->display, p->visual, unsigned(p->depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(w.surface.data()), unsigned(width), unsigned(height), 32,
                                 w.surfaceWidth * 4);
    if (!image) return;
    XPutImage(c->display, p->window, p->gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
    image->data = nullptr;  // the surface stays the window's
    XDestroyImage(image);
    XFlush(c->display);
    Nudge(c);
}

}  // namespace

bool Wanted() {
    if (DisplayName().empty()) return false;
    return platform::world::Flag("user32.x11", true);
}

void Attach(Window& w) {
    Connection* c = ConnectLocked();
    if (!c) return;
    Display* d = c->display;
    int screen = DefaultScreen(d);
    ::Window root = RootWindow(d, screen);
    XVisualInfo info{};
    auto* p = new X11Peer();
    if (XMatchVisualInfo(d, screen, 32, TrueColor, &info)) {
        p->visual = info.visual;
        p->depth = 32;
    } else {
        p->visual = DefaultVisual(d, screen);
        p->depth = DefaultDepth(d, screen);
    }
    p->colormap = XCreateColormap(d, root, p->visual, AllocNone);
    XSetWindowAttributes a{};
    a.colormap = p->colormap;
    a.border_pixel = 0;
    a.background_pixel = 0;
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask |
                   ExposureMask;
    int width = std::max<LONG>(1, w.rect.right - w.rect.left);
    int height = std::max<LONG>(1, w.rect.bottom - w.rect.top);
    p->window = XCreateWindow(d, root, w.rect.left, w.rect.top, unsigned(width), unsigned(height), 0, p->depth,
                              InputOutput, p->visual,
                              CWColormap | CWBorderPixel | CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
    p->gc = XCreateGC(d, p->window, 0, nullptr);
    p->placed = w.rect;
    c->windows[p->window] = w.hwnd;
    c->refs++;
    w.x11 = p;
    SetTitle(w);
    XFlush(d);
    Nudge(c);
}

void Detach(Window& w) {
    X11Peer* p = w.x11;
    if (!p || !g_connection) return;
    Display* d = g_connection->display;
    if (p->grabbed) XUngrabPointer(d, CurrentTime);
    XFreeGC(d, p->gc);
    XDestroyWindow(d, p->window);
    XFreeColormap(d, p->colormap);
    XSync(d, False);
    g_connection->windows.erase(p->window);
    delete p;
    w.x11 = nullptr;
    if (--g_connection->refs == 0)
        DisconnectLocked();
    else
        Nudge(g_connection);
}

void Configure(Window& w) {
    X11Peer* p = w.x11;
    if (!p || !g_connection) return;
    Display* d = g_connection->display;
    RECT r = w.rect;
    if (r.left != p->placed.left || r.top != p->placed.top || r.right != p->placed.right ||
        r.bottom != p->placed.bottom) {
        XMoveResizeWindow(d, p->window, r.left, r.top, unsigned(std::max<LONG>(1, r.right - r.left)),
                          unsigned(std::max<LONG>(1, r.bottom - r.top)));
        p->placed = r;
    }
    // An override-redirect window has no window manager to minimize it: minimized means unmapped.
    bool show = w.visible && !w.iconic && !w.destroying;
    if (show && !p->mapped) {
        XMapRaised(d, p->window);
        p->mapped = true;
        if (w.frames) PutSurface(g_connection, p, w);
    } else if (!show && p->mapped) {
        XUnmapWindow(d, p->window);
        p->mapped = false;
    }
    XFlush(d);
    Nudge(g_connection);
}

void Present(Window& w) {
    X11Peer* p = w.x11;
    if (!p || !g_connection) return;
    Configure(w);
    if (p->mapped) PutSurface(g_connection, p, w);
}

unsigned long NativeWindowId(Window& w) { return w.x11 ? static_cast<unsigned long>(w.x11->window) : 0; }

void SetTitle(Window& w) {
    X11Peer* p = w.x11;
    if (!p || !g_connection) return;
    Display* d = g_connection->display;
    std::string title = platform::WideToUtf8(w.title);
    Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, p->window, name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    int(title.size()));
    Nudge(g_connection);  // the atoms' round trips may have read events
}

void Grab(Window& w, bool grab) {
    X11Peer* p = w.x11;
    if (!p || !g_connection || p->grabbed == grab) return;
    Display* d = g_connection->display;
    if (grab) {
        p->grabbed = XGrabPointer(d, p->window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                  GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    } else {
        XUngrabPointer(d, CurrentTime);
        p->grabbed = false;
    }
    XFlush(d);
    Nudge(g_connection);
}

bool ScreenSize(int& width, int& height) {
    Display* d = g_connection ? g_connection->display : nullptr;
    if (!d) {
        if (!Wanted()) return false;
        // One connection, kept for the process, answers every question about the screen: a
        // connection per question cost a round of X setup each time, and a question that found
        // the display busy fell back to the default size for one of the two dimensions only.
        // It carries no windows and no events; it is opened again only for another display.
        static Display* metrics = nullptr;
        static std::string metricsName;
        static bool metricsFailed = false;
        const std::string name = DisplayName();
        if (name != metricsName) {
            if (metrics) XCloseDisplay(metrics);
            metrics = nullptr;
            metricsName = name;
            metricsFailed = false;
        }
        if (!metrics && !metricsFailed) {
            InitThreadsOnce();
            metrics = XOpenDisplay(name.c_str());
            metricsFailed = metrics == nullptr;
        }
        d = metrics;
    }
    if (!d) return false;
    const int s = DefaultScreen(d);
    width = DisplayWidth(d, s);
    height = DisplayHeight(d, s);
    return true;
}

void Sync() {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    if (!g_connection) return;
    XSync(g_connection->display, False);
    Nudge(g_connection);
}

void DrainEventsLocked() {
    if (!g_hasPending.load()) return;
    std::vector<PendingEvent> events;
    {
        std::lock_guard<std::mutex> guard(g_pendingLock);
        events.swap(g_pending);
        g_hasPending = false;
    }
    for (const PendingEvent& e : events) {
        switch (e.kind) {
            case PendingEvent::kMouse:
                InjectMouseLocked(e.mouse, e.x, e.y);
                break;
            case PendingEvent::kKey: {
                HWND target = nullptr;
                if (g_connection) {
                    auto it = g_connection->windows.find(e.window);
                    if (it != g_connection->windows.end()) target = it->second;
                }
                InjectKeyLocked(e.vk, e.down, target);
                break;
            }
            case PendingEvent::kExpose:
                if (g_connection) {
                    auto it = g_connection->windows.find(e.window);
                    if (it != g_connection->windows.end()) {
                        if (Window* w = FindLocked(it->second); w && w->x11 && w->frames) {
                            PutSurface(g_connection, w->x11, *w);
                        }
                    }
                }
                break;
        }
    }
}

}  // namespace display

}  // namespace platform::user32
