#include "shell/linux/clipboard_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>
#include <vector>

namespace mwk::shell {
namespace {

struct Atoms {
  Atom clipboard, targets, timestamp, png, incr, multiple, atom_pair, manager, save_targets, stamp_property;
  explicit Atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        timestamp(XInternAtom(d, "TIMESTAMP", False)),
        png(XInternAtom(d, "image/png", False)),
        incr(XInternAtom(d, "INCR", False)),
        multiple(XInternAtom(d, "MULTIPLE", False)),
        atom_pair(XInternAtom(d, "ATOM_PAIR", False)),
        manager(XInternAtom(d, "CLIPBOARD_MANAGER", False)),
        save_targets(XInternAtom(d, "SAVE_TARGETS", False)),
        stamp_property(XInternAtom(d, "MWK_CLIPBOARD_STAMP", False)) {}
};

// A requestor reading the picture in increments: the next piece goes out when it deletes the
// property.
struct Transfer {
  std::size_t offset = 0;
  bool finished_data = false;
};

// The requestor may go away in the middle of a transfer; its errors are no reason to stop serving.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// A server time stamp, from a change of a property of our own window.
Time server_time(Display* d, Window w, Atom property) {
  XChangeProperty(d, w, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  XWindowEvent(d, w, PropertyChangeMask, &event);
  return event.xproperty.time;
}

class Server {
 public:
  Server(Display* d, const std::string& png) : d_(d), atoms_(d), png_(png) {
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    long max_units = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    chunk_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(max_units) * 4 - 1024);
  }

  bool take(int attempts, std::chrono::milliseconds interval) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (attempt) std::this_thread::sleep_for(interval);
      owned_since_ = server_time(d_, window_, atoms_.stamp_property);
      XSetSelectionOwner(d_, atoms_.clipboard, window_, owned_since_);
      if (XGetSelectionOwner(d_, atoms_.clipboard) == window_) return true;
    }
    return false;
  }

  // Serves until the clipboard passes to another program or the time is up.
  void serve(std::chrono::seconds limit) {
    // A clipboard manager keeps the content after we are gone: ask it to save it now.
    if (XGetSelectionOwner(d_, atoms_.manager) != None) {
      XConvertSelection(d_, atoms_.manager, atoms_.save_targets, atoms_.stamp_property, window_, owned_since_);
    }
    XFlush(d_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (XPending(d_)) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == SelectionRequest) {
          answer(event.xselectionrequest);
        } else if (event.type == SelectionClear && event.xselectionclear.selection == atoms_.clipboard) {
          return;
        } else if (event.type == SelectionNotify && event.xselection.selection == atoms_.manager) {
          if (event.xselection.property != None) return;  // saved: the manager serves it from now on
        } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
          continue_transfer(event.xproperty.window, event.xproperty.atom);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (n < 0 && errno != EINTR) return;
      if (p.revents & (POLLERR | POLLHUP)) return;
    }
  }

 private:
  // Writes one target into the requestor's property; false when we do not offer the target.
  bool provide(Window requestor, Atom target, Atom property) {
    if (target == atoms_.targets) {
      Atom offered[] = {atoms_.targets, atoms_.timestamp, atoms_.multiple, atoms_.png};
      XChangeProperty(d_, requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(offered), 4);
      return true;
    }
    if (target == atoms_.timestamp) {
      long stamp = static_cast<long>(owned_since_);
      XChangeProperty(d_, requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&stamp), 1);
      return true;
    }
    if (target == atoms_.png) {
      if (png_.size() <= chunk_) {
        XChangeProperty(d_, requestor, property, atoms_.png, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(png_.data()), static_cast<int>(png_.size()));
        return true;
      }
      XSelectInput(d_, requestor, PropertyChangeMask);
      long size = static_cast<long>(png_.size());
      XChangeProperty(d_, requestor, property, atoms_.incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
      transfers_[{requestor, property}] = Transfer{};
      return true;
    }
    return false;
  }

  void answer(const XSelectionRequestEvent& request) {
    // Clients from before the current conventions name no property: the target's name is used.
    Atom property = request.property == None ? request.target : request.property;
    bool provided = false;
    if (request.selection == atoms_.clipboard && request.target == atoms_.multiple && request.property != None) {
      provided = answer_multiple(request.requestor, request.property);
    } else if (request.selection == atoms_.clipboard) {
      provided = provide(request.requestor, request.target, property);
    }
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = provided ? property : None;
    reply.time = request.time;
    XSendEvent(d_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  // MULTIPLE: a list of (target, property) pairs; those we cannot give get their property set to None.
  bool answer_multiple(Window requestor, Atom list_property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, requestor, list_property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success ||
        format != 32 || !data) {
      if (data) XFree(data);
      return false;
    }
    std::vector<Atom> pairs(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    XFree(data);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (!provide(requestor, pairs[i], pairs[i + 1])) pairs[i + 1] = None;
    }
    XChangeProperty(d_, requestor, list_property, atoms_.atom_pair, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
  }

  void continue_transfer(Window requestor, Atom property) {
    auto it = transfers_.find({requestor, property});
    if (it == transfers_.end()) return;
    auto& transfer = it->second;
    std::size_t n = std::min(chunk_, png_.size() - transfer.offset);
    XChangeProperty(d_, requestor, property, atoms_.png, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(png_.data() + transfer.offset), static_cast<int>(n));
    transfer.offset += n;
    // The empty piece after the last one ends the transfer.
    if (n == 0) {
      XSelectInput(d_, requestor, NoEventMask);
      transfers_.erase(it);
    }
    XFlush(d_);
  }

  Display* d_;
  Atoms atoms_;
  const std::string& png_;
  Window window_ = 0;
  Time owned_since_ = CurrentTime;
  std::size_t chunk_ = 0;
  std::map<std::pair<Window, Atom>, Transfer> transfers_;
};

void write_byte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Runs in the background process: takes the clipboard, says whether it did on `status_fd`, then
// serves.
int serve_in_background(const std::string& png, const ClipboardOwnerOptions& options, int status_fd) {
  Display* d = XOpenDisplay(options.display.c_str());
  if (!d) {
    write_byte(status_fd, 'n');
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  Server server(d, png);
  bool taken = server.take(options.attempts, options.retry_interval);
  write_byte(status_fd, taken ? 'y' : 'n');
  ::close(status_fd);
  if (!taken) return 1;
  server.serve(options.serve_for);
  XCloseDisplay(d);
  return 0;
}

}  // namespace

bool put_png_on_clipboard(const std::string& png, const ClipboardOwnerOptions& options) {
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) return false;
  pid_t first = fork();
  if (first < 0) {
    ::close(status[0]);
    ::close(status[1]);
    return false;
  }
  if (first == 0) {
    // Twice removed, in a session of its own: the server outlives us and is nobody's zombie. It
    // keeps no descriptor of ours (a parent waiting for our output would wait for it too).
    setsid();
    pid_t server = fork();
    if (server != 0) _exit(server < 0 ? 1 : 0);
    dup2(status[1], 3);
    int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(null_fd, fd);
    close_range(4, ~0U, 0);
    _exit(serve_in_background(png, options, 3));
  }
  ::close(status[1]);
  int child_status = 0;
  while (waitpid(first, &child_status, 0) < 0 && errno == EINTR) {
  }
  char answer = 'n';
  pollfd p{status[0], POLLIN, 0};
  // Opening the display and the attempts take well under this.
  if (::poll(&p, 1, 10000) > 0) {
    if (::read(status[0], &answer, 1) != 1) answer = 'n';
  }
  ::close(status[0]);
  return answer == 'y';
}

}  // namespace mwk::shell
