// The terminal in the window against the terminals people use, measured side by side on one X
// display with one method, in rounds whose order rotates so that each terminal meets the
// machine's load at every position:
// - output: the shell's own timestamps ($EPOCHREALTIME) around `cat` of a 20 MB log, and around
//   `cat` of a redraw script of 600 full-screen frames in 256 colours (the alternate screen, every
//   cell rewritten each frame); then how long the terminal's processes kept working after the
//   shell was done (until their CPU use first stays under 5 % of a core for 300 ms) and the CPU
//   they used in the 6 s after that (a second burst shows here);
// - key echo: a key pressed through XTest, then the screen image of the terminal's window polled
//   (XShm, every 0.25 ms) until it changes: the echoed glyph and the moved cursor;
// - at rest, after the rest: CPU of every process of the terminal over 10 s, and each one's
//   resident and private memory (Private_Clean + Private_Dirty of smaps_rollup).
// Each terminal runs the same driver script (bash) that takes its commands from a FIFO; its
// processes are the terminal's own, not the driver's. For this window they are this process (the
// native side, with the benchmark's few extra pieces) and its WebKit processes; the local
// hosted service it signs in to stands in for a remote one and is left out.
//
// It installs nothing: it measures whichever of xterm, alacritty, kitty and xfce4-terminal are
// on PATH. On Debian 12 they come from
//   sudo apt-get install --no-install-recommends xterm alacritty kitty xfce4-terminal
// Every peer gets the window's grid, DejaVu Sans Mono at 13 px (9.75 pt at the 96 dpi this
// benchmark sets in Xft.dpi for the run), no scroll bar and its own default scrollback (xterm
// 1,024 lines, alacritty 10,000, kitty 2,000, xfce4-terminal 1,000; the window 1,000). Programs
// that draw with GL (alacritty, kitty, and WebKit where it composites with GL) get Mesa's software
// renderer, as everything does under Xvfb.
//
// Needs a display of its own (no window manager; Xvfb 1600x1000x24 is what the figures in the
// README came from), a session bus with an unlocked keyring (the window's device key) and node
// (the local service); scripts/test's environment has all three:
//   build/release/bench/terminal_peers_bench
// Environment: QUILLSPAN_PEER_ROUNDS (default 5), QUILLSPAN_PEER_KEYS (keys per round, default
// 40), QUILLSPAN_PEERS (a comma list that narrows the peers), QUILLSPAN_PEER_PAGE (the page's
// query string, e.g. "renderer=dom"), QUILLSPAN_PEER_WEBKIT (WebKit features for the window's
// view, e.g. "AcceleratedDrawing=0,policy=always"), QUILLSPAN_PEER_WINDOWS (a comma list of
// variants of the window measured side by side in the same run: "webgl" or "dom", each with
// "-unpaced" for floods drawn as they come and "+noac" for WebKit's compositing off or "+cpu"
// for its layers painted on the CPU, e.g. "dom+noac,webgl"), QUILLSPAN_PEER_BUILDS (other builds
// of the program measured in the same run, each "name=program", e.g.
// "before=../old/build/release/src/quillspan": a development build whose compiled-in service is
// http://localhost:8787, which the benchmark answers with the local service, so that port must be
// free; its page is driven through bench/window_probe.cpp, which GTK loads into it).
// QUILLSPAN_PEER_MEASURE (a comma list that narrows the measurements: cat, redraw, keys, rest).
// Each terminal's figures are printed as its round ends; the table of medians comes at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "platform/native_window.h"
#include "terminal_support.h"
#include "window_terminal.h"

// Xlib's macros (Status, None, Bool) come last, after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace fs = std::filesystem;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs the main loop (the window's, which this process hosts) for `seconds`, sleeping until a
// source is due, as the application does.
void rest(double seconds) {
  bool done = false;
  g_timeout_add(
      static_cast<guint>(seconds * 1000),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

// ---- Processes -------------------------------------------------------------------------------

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
};

std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    out.push_back({std::stoi(name), parent, line.substr(open + 1, close - open - 1)});
  }
  return out;
}

// `root` and its descendants, leaving out the subtrees of the processes `skip` picks.
template <typename Skip>
std::vector<ProcessInfo> process_tree(pid_t root, Skip skip) {
  const auto processes = all_processes();
  std::vector<ProcessInfo> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (const auto& p : processes) {
      if (p.pid != pid || skip(p)) continue;
      out.push_back(p);
      for (const auto& c : processes)
        if (c.parent == pid) todo.push_back(c.pid);
    }
  }
  return out;
}

// CPU seconds each live thread of the processes has run, from its schedstat nanoseconds (clock
// ticks are too coarse for a process at rest).
using ThreadTimes = std::map<std::pair<pid_t, pid_t>, double>;

ThreadTimes thread_times(const std::vector<ProcessInfo>& processes) {
  ThreadTimes out;
  for (const auto& p : processes) {
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(p.pid) + "/task", ec)) {
      std::ifstream in(task.path() / "schedstat");
      double ns = 0;
      if (in >> ns) out[{p.pid, std::stoi(task.path().filename())}] = ns / 1e9;
    }
  }
  return out;
}

// CPU seconds used between two readings by the threads alive at the second (a thread that ended
// in between is lost; at rest threads rarely come and go).
double cpu_between(const ThreadTimes& before, const ThreadTimes& after) {
  double total = 0;
  for (const auto& [task, seconds] : after) {
    const auto it = before.find(task);
    total += seconds - (it == before.end() ? 0 : it->second);
  }
  return total;
}

struct Memory {
  double rss_mb = 0;
  double pss_mb = 0;
  double private_mb = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    double kb = 0;
    if (!(fields >> key >> kb)) continue;
    if (key == "Rss:") m.rss_mb += kb / 1024;
    if (key == "Pss:") m.pss_mb += kb / 1024;
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_mb += kb / 1024;
  }
  return m;
}

// Private memory (MB) of a process's mappings, by what they map: a file's name, or [heap],
// [anon] and the like; the largest first.
std::vector<std::pair<std::string, double>> private_by_mapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> by;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, device, inode, path;
      fields >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, path);
      name = path.empty() ? "[anon]" : fs::path(path).filename().string();
      if (name.starts_with("memfd:")) name = "[memfd]";
      continue;
    }
    double kb = 0;
    if ((first == "Private_Clean:" || first == "Private_Dirty:") && (fields >> kb))
      by[name] += kb / 1024;
  }
  std::vector<std::pair<std::string, double>> out(by.begin(), by.end());
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return out;
}

std::string thread_name(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// ---- The display -----------------------------------------------------------------------------

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// One Xlib connection of the measuring side: windows, focus, XTest keys and XShm images of the
// screen. Used by one thread at a time.
class Display {
 public:
  Display() : display_(XOpenDisplay(nullptr)) {}
  ~Display() {
    release_image();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool ok() const {
    int major = 0, minor = 0, event = 0, error = 0;
    Bool pixmaps = False;
    return display_ != nullptr && XShmQueryVersion(display_, &major, &minor, &pixmaps) &&
           XTestQueryExtension(display_, &event, &error, &major, &minor);
  }

  Rect screen() const {
    return {0, 0, DisplayWidth(display_, DefaultScreen(display_)),
            DisplayHeight(display_, DefaultScreen(display_))};
  }

  // The mapped windows at the top of the tree (this display has no window manager).
  std::set<::Window> top_levels() {
    std::set<::Window> out;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
      return out;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable &&
          a.width >= 200 && a.height >= 200) {
        out.insert(children[i]);
      }
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  // A top-level window that was not among `before`, once one appears within `limit` (0 if none).
  ::Window new_top_level(const std::set<::Window>& before, std::chrono::seconds limit) {
    ::Window found = 0;
    platform::run_main_loop_until(
        [&] {
          for (::Window w : top_levels())
            if (!before.contains(w)) found = w;
          return found != 0;
        },
        limit);
    return found;
  }

  std::optional<Rect> rect(::Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, w, &a)) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    const int sw = DisplayWidth(display_, DefaultScreen(display_));
    const int sh = DisplayHeight(display_, DefaultScreen(display_));
    Rect r{std::max(0, x), std::max(0, y), 0, 0};
    r.width = std::min(a.width, sw - r.x);
    r.height = std::min(a.height, sh - r.y);
    return r;
  }

  // Raises the window, gives it the keyboard and puts the pointer in it.
  void focus(::Window w) {
    XRaiseWindow(display_, w);
    XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
    if (auto r = rect(w)) {
      XTestFakeMotionEvent(display_, -1, r->x + r->width / 2, r->y + r->height / 2, CurrentTime);
    }
    XSync(display_, False);
  }

  void key(char c, bool press) {
    const char name[2] = {c, 0};
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
    XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
    XFlush(display_);
  }

  // Sets (or, with an empty text, restores) the resource string that Xft-based programs read
  // their dpi from.
  void set_resources(const std::string& text) {
    const Atom atom = XInternAtom(display_, "RESOURCE_MANAGER", False);
    if (!saved_resources_) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      saved_resources_ = "";
      if (XGetWindowProperty(display_, DefaultRootWindow(display_), atom, 0, 1 << 20, False,
                             XA_STRING, &type, &format, &items, &after, &data) == Success &&
          data != nullptr) {
        saved_resources_ = std::string(reinterpret_cast<char*>(data), items);
        XFree(data);
      }
    }
    const std::string value = text.empty() ? *saved_resources_ : *saved_resources_ + text;
    if (value.empty()) {
      XDeleteProperty(display_, DefaultRootWindow(display_), atom);
    } else {
      XChangeProperty(display_, DefaultRootWindow(display_), atom, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(value.data()),
                      static_cast<int>(value.size()));
    }
    XSync(display_, False);
  }

  // Screen images of one rectangle, compared as bytes.
  bool watch(Rect r) {
    release_image();
    const int screen = DefaultScreen(display_);
    image_ =
        XShmCreateImage(display_, DefaultVisual(display_, screen),
                        static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, nullptr,
                        &shm_, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
    if (image_ == nullptr) return false;
    shm_.shmid =
        shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    shm_.readOnly = False;
    if (!XShmAttach(display_, &shm_)) return false;
    XSync(display_, False);
    rect_ = r;
    size_ = std::size_t(image_->bytes_per_line) * image_->height;
    return true;
  }

  // The image taken last, and the first and last of its rows that differ from `before` (an
  // image of the same rectangle).
  const std::vector<char>& image() const { return last_; }
  std::optional<std::pair<int, int>> changed_rows(const std::vector<char>& before) const {
    if (before.size() != last_.size() || image_ == nullptr) return std::nullopt;
    const std::size_t line = std::size_t(image_->bytes_per_line);
    std::optional<std::pair<int, int>> rows;
    for (int y = 0; y < rect_.height; ++y) {
      if (std::memcmp(before.data() + y * line, last_.data() + y * line, line) == 0) continue;
      if (!rows) rows = std::pair{y, y};
      rows->second = y;
    }
    return rows;
  }
  const Rect& watched() const { return rect_; }
  std::size_t picture() const {
    return std::hash<std::string_view>{}(std::string_view(last_.data(), last_.size()));
  }

  // Takes the current image; true when it differs from the one taken before.
  bool grab_changed() {
    XShmGetImage(display_, DefaultRootWindow(display_), image_, rect_.x, rect_.y, AllPlanes);
    const bool changed = last_.size() != size_ || std::memcmp(last_.data(), image_->data, size_);
    last_.assign(image_->data, image_->data + size_);
    return changed;
  }

 private:
  void release_image() {
    if (image_ == nullptr) return;
    XShmDetach(display_, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    image_ = nullptr;
    last_.clear();
  }

  ::Display* display_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  Rect rect_;
  std::size_t size_ = 0;
  std::vector<char> last_;
  std::optional<std::string> saved_resources_;
};

// ---- The material ----------------------------------------------------------------------------

// A server log: timestamped lines of 40 to 220 characters (some wrap), plain text.
void write_log(const fs::path& file, std::size_t size) {
  static const char* kLevels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"};
  static const char* kWords[] = {"request",        "GET",          "POST",          "/api/v1/items",
                                 "user=4312",      "status=200",   "status=404",    "took=12ms",
                                 "cache=miss",     "retry=0",      "upstream=db-2", "bytes=18342",
                                 "session=7f3a9c", "queue=orders", "worker-3",      "commit",
                                 "rollback",       "lock"};
  std::mt19937 rng(11);
  std::ofstream out(file, std::ios::binary);
  std::size_t written = 0;
  char stamp[64];
  for (unsigned n = 0; written < size; ++n) {
    std::snprintf(stamp, sizeof stamp, "2025-03-14T09:%02u:%02u.%03uZ %s [t-%02u] ", n / 60000 % 60,
                  n / 1000 % 60, n % 1000, kLevels[rng() % 6], unsigned(rng() % 16));
    std::string line = stamp;
    const std::size_t length = 40 + rng() % 180;
    while (line.size() < length) {
      line += kWords[rng() % std::size(kWords)];
      line += ' ';
    }
    line += '\n';
    out << line;
    written += line.size();
  }
}

// 600 full-screen frames on the alternate screen: every row repainted in runs of ten cells, each
// run with its own 256-colour foreground and background.
void write_frames(const fs::path& file, int cols, int rows) {
  std::ofstream out(file, std::ios::binary);
  out << "\x1b[?1049h\x1b[?25l";
  char buf[64];
  for (int f = 0; f < 600; ++f) {
    std::string frame;
    for (int r = 0; r < rows; ++r) {
      std::snprintf(buf, sizeof buf, "\x1b[%d;1H", r + 1);
      frame += buf;
      for (int c = 0; c < cols; c += 10) {
        std::snprintf(buf, sizeof buf, "\x1b[38;5;%dm\x1b[48;5;%dm", (f + r + c) % 256,
                      (f * 7 + r * 3 + c / 10) % 256);
        frame += buf;
        for (int i = c; i < std::min(cols, c + 10); ++i)
          frame.push_back(static_cast<char>('!' + (f + r + i) % 94));
      }
    }
    frame += "\x1b[0m";
    out << frame;
  }
  out << "\x1b[0m\x1b[?25h\x1b[?1049l";
}

// Runs inside each terminal: takes commands from the FIFO, appends results to the file.
constexpr const char* kDriver = R"(# $1: command FIFO, $2: results file
exec 3<>"$1"
printf '\033[H\033[2J'
echo "ready $$" >>"$2"
while read -r cmd arg <&3; do
  case $cmd in
    cat) t0=$EPOCHREALTIME; cat -- "$arg"; t1=$EPOCHREALTIME; echo "done $t0 $t1" >>"$2" ;;
    clear) printf '\033[0m\033[H\033[2J'; echo "done" >>"$2" ;;
    quit) exit 0 ;;
  esac
done
)";

// ---- Terminals -------------------------------------------------------------------------------

struct Figures {
  std::vector<double> cat_s, cat_busy_s, cat_later_cpu_s;
  std::vector<double> redraw_s, redraw_busy_s, redraw_later_cpu_s;
  std::vector<double> keys_ms;
  int keys_lost = 0;
  std::vector<double> rest_cpu_pct, rss_mb, private_mb;
  std::map<std::string, std::vector<double>> private_by_process, rss_by_process;
  // The last round's: threads that used the most CPU at rest (process/thread, % of a core), and
  // each process's largest private mappings.
  std::vector<std::pair<std::string, double>> rest_threads;
  std::map<std::string, std::vector<std::pair<std::string, double>>> mappings;
  // Key echo stages where the terminal reports them (the window: key press to the page's
  // keydown, to the echo parsed, to the renderer's drawing, to the screen), in ms.
  std::map<std::string, std::vector<double>> key_stages;
  // The window: pictures its cells showed in the 4 s after the peer covering it went away.
  std::vector<double> uncovered_pictures;
};

// Where a page's terminal cells are in its view: [left, top, width, height].
constexpr const char* kCellsScript =
    "const r = document.querySelector('#terminal .xterm-screen').getBoundingClientRect();\n"
    "return [r.left, r.top, r.width, r.height];";

class Terminal {
 public:
  Terminal(std::string name, fs::path dir) : name_(std::move(name)), dir_(std::move(dir)) {}
  virtual ~Terminal() = default;
  const std::string& name() const { return name_; }
  Figures figures;

  // Starts the terminal (a peer) or its driver (the window) for one round.
  virtual bool begin(int round) = 0;
  virtual void end() = 0;
  virtual ::Window window() = 0;
  // The terminal's own processes (its driver's left out).
  virtual std::vector<ProcessInfo> processes() = 0;
  // Called before keys are pressed (the window focuses its renderer and starts timing its
  // stages) and after, with each key's press and screen-change wall times.
  virtual void before_keys() {}
  virtual void after_keys(const std::vector<std::pair<double, double>>& /*press_and_seen*/) {}
  // Programs this process started that stay for the whole run (other builds of the program):
  // not this window's processes.
  static inline std::set<pid_t> others;
  // The part of the window (screen coordinates) where the terminal's cells are; empty: all of it.
  virtual std::optional<Rect> cells() { return std::nullopt; }

  // Sends a driver command and waits (running the main loop) for its result line.
  std::optional<std::string> command(const std::string& line, double timeout_s = 300) {
    const std::size_t before = results().size();
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::string text = line + "\n";
    const bool sent = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    if (!sent) return std::nullopt;
    std::optional<std::string> got;
    platform::run_main_loop_until(
        [&] {
          auto lines = results();
          if (lines.size() > before) got = lines[before];
          return got.has_value();
        },
        std::chrono::milliseconds(static_cast<long>(timeout_s * 1000)));
    return got;
  }

 protected:
  // A fresh FIFO and results file, and the command line that runs the driver with them.
  std::vector<std::string> prepare_driver(int round) {
    fifo_ = dir_ / (name_ + "-" + std::to_string(round) + ".fifo");
    results_ = dir_ / (name_ + "-" + std::to_string(round) + ".out");
    fs::remove(fifo_);
    ::mkfifo(fifo_.c_str(), 0600);
    std::ofstream(results_).close();
    return {"/bin/bash",    "--noprofile",    "--norc", (dir_ / "driver.sh").string(),
            fifo_.string(), results_.string()};
  }

  // Starts `argv` (looked up on PATH) in a process group of its own, with this process's
  // environment plus `extra_env`, its output to <name>.log; the pid, or 0.
  pid_t spawn(const std::vector<std::string>& argv_text, std::vector<std::string> env_text) {
    std::vector<char*> argv;
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return spawned == 0 ? pid : 0;
  }
  std::string log() const { return (dir_ / (name_ + ".log")).string(); }

  // For a terminal that stays from round to round (this window, another build): the line that
  // starts the round's driver in its shell, ^U first, since the keys pressed in the last round
  // still wait, unread, in the shell's line.
  std::string driver_line(int round) {
    std::string line;
    for (const auto& a : prepare_driver(round)) line += (line.empty() ? "'" : " '") + a + "'";
    return Json("\x15" + line + "\n").dump();
  }

  // The driver typed in with driver_line: true once it is ready.
  bool driver_started() {
    driver_ = wait_ready(30);
    rest(1);
    return driver_ != 0;
  }

  // Ends the driver; the terminal's shell stays for the next round.
  void end_driver() {
    if (driver_ == 0) return;
    (void)command("quit", 0.2);
    const pid_t driver = driver_;
    platform::run_main_loop_until([&] { return ::kill(driver, 0) != 0; }, std::chrono::seconds(5));
    driver_ = 0;
  }

  std::vector<std::string> results() const {
    std::ifstream in(results_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Waits for the driver's "ready <pid>" line; its pid, or 0.
  pid_t wait_ready(double timeout_s) {
    pid_t pid = 0;
    platform::run_main_loop_until(
        [&] {
          const auto lines = results();
          if (!lines.empty() && lines[0].starts_with("ready ")) pid = std::stoi(lines[0].substr(6));
          return pid != 0;
        },
        std::chrono::milliseconds(static_cast<long>(timeout_s * 1000)));
    return pid;
  }

  std::string name_;
  fs::path dir_;
  fs::path fifo_;
  fs::path results_;
  pid_t driver_ = 0;
};

// A peer: started for each round with the driver as its program, closed after it.
class Peer final : public Terminal {
 public:
  using Arguments = std::function<std::vector<std::string>(const std::vector<std::string>& driver)>;
  Peer(std::string name, fs::path dir, Display& x, Arguments arguments)
      : Terminal(std::move(name), std::move(dir)), x_(x), arguments_(std::move(arguments)) {}

  bool begin(int round) override {
    const auto before = x_.top_levels();
    const auto argv_text = arguments_(prepare_driver(round));
    // Earlier entries win: Mesa's software renderer for every peer that draws with GL.
    pid_ = spawn(argv_text, {"LIBGL_ALWAYS_SOFTWARE=1"});
    if (pid_ == 0) return false;
    const std::string log = this->log();
    driver_ = wait_ready(30);
    window_ = x_.new_top_level(before, std::chrono::seconds(20));
    if (driver_ == 0 || window_ == 0) {
      std::fprintf(stderr, "peers: %s did not start (see %s)\n", name_.c_str(), log.c_str());
      end();
      return false;
    }
    rest(1);
    return true;
  }

  void end() override {
    if (pid_ <= 0) return;
    (void)command("quit", 0.2);
    int status = 0;
    const auto gone = [&](double seconds) {
      return platform::run_main_loop_until(
          [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
          std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    };
    if (!gone(5)) {
      ::kill(-pid_, SIGTERM);
      if (!gone(2)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = 0;
    window_ = 0;
  }

  ::Window window() override { return window_; }

  std::vector<ProcessInfo> processes() override {
    return process_tree(pid_, [&](const ProcessInfo& p) { return p.pid == driver_; });
  }

 private:
  Display& x_;
  Arguments arguments_;
  pid_t pid_ = 0;
  ::Window window_ = 0;
};

// This window: one page for the whole run; each round starts a new driver in its terminal.
class ThisWindow final : public Terminal {
 public:
  // `variant`: empty for the page as it is, or "webgl", "dom", "webgl-unpaced" or
  // "dom-unpaced": the renderer and whether floods are drawn a frame at a time, switched in the
  // page before each round, so that variants compare in one run.
  ThisWindow(fs::path dir, WindowTerminal& page, std::string variant)
      : Terminal(variant.empty() ? "window" : "window-" + variant, std::move(dir)),
        page_(page),
        variant_(std::move(variant)) {}

  bool begin(int round) override {
    // The peer before this turn covered the window and has just gone: how many different
    // pictures the terminal's cells show in the next four seconds (one when nothing is drawn
    // again).
    if (round > 0 || !first_) {
      const auto area = cells();
      std::atomic<bool> done{false};
      int pictures = 0;
      std::thread look([&] {
        Display x;
        if (area && x.ok() && x.watch(*area)) {
          const auto start = Clock::now();
          while (since(start) < 4) {
            if (x.grab_changed()) ++pictures;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
        done = true;
      });
      platform::run_main_loop_until([&] { return done.load(); }, std::chrono::seconds(10));
      look.join();
      figures.uncovered_pictures.push_back(pictures);
    }
    first_ = false;
    if (!variant_.empty()) {
      // "+noac": WebKit's accelerated compositing off; "+cpu": its layers painted on the CPU.
      auto native = page_.host().window()->calling_window().native().lock();
      WebKitSettings* settings =
          webkit_web_view_get_settings(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(native->window))));
      webkit_settings_set_hardware_acceleration_policy(
          settings, variant_.contains("+noac") ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                               : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
      WebKitFeatureList* all = webkit_settings_get_all_features();
      for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* f = webkit_feature_list_get(all, i);
        if (std::string_view(webkit_feature_get_identifier(f)) == "AcceleratedDrawing")
          webkit_settings_set_feature_enabled(settings, f, !variant_.contains("+cpu"));
      }
      webkit_feature_list_unref(all);
      const bool webgl = variant_.starts_with("webgl");
      // The program offers WebGL only with a GPU; a WebGL variant has it regardless.
      webkit_settings_set_enable_webgl(settings, webgl);
      rest(2);
      const bool paced = !variant_.contains("-unpaced");
      const auto kind = page_.eval(
          "const m = await import('/assets/terminal.js');\n"
          "m.useRenderer(P.terminal.renderer, '" +
          std::string(webgl ? "webgl" : "dom") +
          "');\n"
          "P.terminal.paced = " +
          (paced ? "true" : "false") +
          ";\n"
          "return P.terminal.renderer.kind;");
      if (!kind || *kind != (webgl ? "webgl" : "dom")) return false;
    }
    return page_.eval("await P.terminal.write(new TextEncoder().encode(" + driver_line(round) +
                      ")); return true;") &&
           driver_started();
  }

  void end() override { end_driver(); }

  ::Window window() override {
    auto native = page_.host().window()->calling_window().native().lock();
    if (!native || native->window == nullptr) return 0;
    return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(native->window)));
  }

  std::vector<ProcessInfo> processes() override {
    // The native side and its WebKit processes; the local service and the shell are not the
    // window's.
    return process_tree(::getpid(), [&](const ProcessInfo& p) {
      return p.pid == driver_ || p.name == "node" || p.name == "sh" || p.name == "bash" ||
             others.contains(p.pid);
    });
  }

  void before_keys() override {
    (void)page_.eval(
        "const wall = () => performance.timeOrigin + performance.now();\n"
        "if (!window.__echo) {\n"
        "  const e = window.__echo = { down: [], parsed: [], drawn: [] };\n"
        "  document.addEventListener('keydown', () => { e.down.push(wall()); e.typed = true; },"
        " true);\n"
        "  P.terminal.term.onWriteParsed(() => { if (e.typed) { e.typed = false;"
        " e.parsed.push(wall()); e.parsedLast = true; } });\n"
        "  P.terminal.term.onRender(() => { if (e.parsedLast) { e.parsedLast = false;"
        " e.drawn.push(wall()); } });\n"
        "}\n"
        "Object.assign(window.__echo, { down: [], parsed: [], drawn: [] });\n"
        "P.terminal.term.focus(); return true;");
    auto native = page_.host().window()->calling_window().native().lock();
    if (native && native->window != nullptr) {
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(native->window));
      gtk_widget_grab_focus(view);
      // When the view draws what the web process sent it, in this (the window's) process.
      view_draws_.clear();
      if (draw_handler_ == 0) {
        draw_handler_ = g_signal_connect_after(
            view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer self) -> gboolean {
              static_cast<ThisWindow*>(self)->view_draws_.push_back(wall_now());
              return FALSE;
            }),
            this);
      }
    }
  }

  // The renderer's screen element: the page's own scroll bar and controls change on their own.
  std::optional<Rect> cells() override {
    auto native = page_.host().window()->calling_window().native().lock();
    const auto r = page_.eval(kCellsScript);
    if (!native || !r || !r->is_array()) return std::nullopt;
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(native->window));
    int vx = 0, vy = 0, wx = 0, wy = 0;
    gtk_widget_translate_coordinates(view, GTK_WIDGET(native->window), 0, 0, &vx, &vy);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(native->window)), &wx, &wy);
    return Rect{wx + vx + int((*r)[0].get<double>()), wy + vy + int((*r)[1].get<double>()),
                int((*r)[2].get<double>()), int((*r)[3].get<double>())};
  }

  void after_keys(const std::vector<std::pair<double, double>>& walls) override {
    const auto stages = page_.eval("return window.__echo;");
    if (!stages || !stages->is_object()) return;
    const auto times = [&](const char* name) {
      std::vector<double> v;
      for (const auto& t : (*stages)[name]) v.push_back(t.get<double>() / 1000);
      return v;
    };
    const auto down = times("down"), parsed = times("parsed"), drawn = times("drawn");
    // The first of `v` at or after `t`.
    const auto next = [](const std::vector<double>& v, double t) -> std::optional<double> {
      for (double x : v)
        if (x >= t) return x;
      return std::nullopt;
    };
    for (const auto& [pressed, seen] : walls) {
      const auto d = next(down, pressed - 0.001);
      if (!d || *d > seen) continue;
      const auto p = next(parsed, *d);
      const auto r = p ? next(drawn, *p) : std::nullopt;
      if (!p || !r || *r > seen + 0.001) continue;
      figures.key_stages["press to keydown"].push_back(1000 * (*d - pressed));
      figures.key_stages["keydown to parsed"].push_back(1000 * (*p - *d));
      figures.key_stages["parsed to drawn"].push_back(1000 * (*r - *p));
      figures.key_stages["drawn to screen"].push_back(1000 * (seen - *r));
      // The view's last draw before the screen changed: what the web process painted reaching
      // this process, then this process's picture reaching the screen.
      std::optional<double> v;
      for (double t : view_draws_)
        if (t >= *r && t <= seen + 0.001) v = t;
      if (v) {
        figures.key_stages["drawn to view draw"].push_back(1000 * (*v - *r));
        figures.key_stages["view draw to screen"].push_back(1000 * (seen - *v));
      }
    }
  }

 private:
  WindowTerminal& page_;
  std::string variant_;
  bool first_ = true;
  gulong draw_handler_ = 0;
  std::vector<double> view_draws_;
};

// Another build of the program (an older one, to compare against), started once for the whole
// run as a person starts it: its own process, its compiled-in service address (a development
// build's http://localhost:8787, answered here by the local service on that port) and the
// session's keyring. Its page is driven through the window probe (bench/window_probe.cpp), which
// GTK loads into it; each round starts a new driver in its terminal, as for this window.
class OtherBuild final : public Terminal {
 public:
  OtherBuild(std::string name, fs::path dir, Display& x, fs::path program)
      : Terminal(std::move(name), std::move(dir)), x_(x), program_(std::move(program)) {}
  ~OtherBuild() override { stop(); }

  // Starts the program and its service, signs in and starts its terminal; empty when ready, else
  // why not.
  std::string start(int cols, int rows) {
    socket_ = dir_ / (name_ + ".probe");
    if (!start_service()) return "the local service did not start on port 8787";
    const auto before = x_.top_levels();
    const std::string program = program_.string();
    pid_ = spawn({program}, {std::string("GTK_MODULES=") + QUILLSPAN_WINDOW_PROBE,
                             "QUILLSPAN_WINDOW_PROBE=" + socket_.string()});
    if (pid_ == 0) return "could not start " + program;
    const std::string log = this->log();
    others.insert(pid_);
    window_ = x_.new_top_level(before, std::chrono::seconds(30));
    if (window_ == 0) return "no window (see " + log + ")";
    std::optional<Json> loaded;
    platform::run_main_loop_until(
        [&] {
          auto r = eval("return document.documentElement.dataset.ready ?? null;", 5);
          if (r && *r == "app") loaded = r;
          if (!loaded) rest(0.2);
          return loaded.has_value();
        },
        std::chrono::seconds(60));
    if (!loaded) return "its page did not load (see " + log + ")";
    (void)eval("#fill", 5, false);
    const auto ready = eval(
        WindowTerminal::kHelpers +
            "document.getElementById('tenant').value = 'bench-' + Date.now();\n"
            "document.getElementById('email').value = 'ada@example.test';\n"
            "document.getElementById('password').value = 'correct horse battery';\n"
            "for (const [name, id] of [['signIn', 'sign-in-password'], ['enroll', 'enroll'],"
            " ['register', 'register'], ['terminalStart', 'terminal-start']]) {"
            " const o = await act(name, id); if (!o.ok) return name + ': ' + o.error; }\n"
            // An older page may lay the terminal out smaller: its element gets the whole view
            // and the session this window's grid, so that both draw the same cells.
            "const t = P.terminal, size = { cols: " +
            std::to_string(cols) + ", rows: " + std::to_string(rows) +
            " };\n"
            "const el = document.getElementById('terminal');\n"
            "Object.assign(el.style, { position: 'fixed', left: '0', top: '0', zIndex: '1000' });\n"
            "const cell = t.term._core._renderService.dimensions.css.cell;\n"
            "let w = el.getBoundingClientRect().width, h = el.getBoundingClientRect().height;\n"
            "for (let i = 0; i < 6 && (t.size.cols !== size.cols || t.size.rows !== size.rows);"
            " i++) {\n"
            "  w += (size.cols - t.size.cols) * cell.width + 0.5;"
            " h += (size.rows - t.size.rows) * cell.height + 0.5;\n"
            "  const was = t.size;\n"
            "  el.style.width = w + 'px'; el.style.height = h + 'px';\n"
            // Each step from the size the page has taken: a busy page refits late.
            "  await until(() => t.size.cols !== was.cols || t.size.rows !== was.rows, 3000)"
            ".catch(() => {});\n"
            "}\n"
            "await until(() => t.sentSize && t.sentSize.cols === t.size.cols"
            " && t.sentSize.rows === t.size.rows, 10000).catch(() => {});\n"
            "return { cols: t.term.cols, rows: t.term.rows };",
        120);
    if (!ready || !ready->is_object()) return ready ? ready->dump() : std::string("no answer");
    std::fprintf(stderr, "peers: %s started, grid %dx%d\n", name_.c_str(),
                 (*ready)["cols"].get<int>(), (*ready)["rows"].get<int>());
    return "";
  }

  bool begin(int round) override {
    if (pid_ == 0) return false;
    return eval("await window.quillspanPage.terminal.write(new TextEncoder().encode(" +
                driver_line(round) + ")); return true;")
               .has_value() &&
           driver_started();
  }

  void end() override { end_driver(); }

  ::Window window() override { return window_; }

  std::vector<ProcessInfo> processes() override {
    return process_tree(pid_, [&](const ProcessInfo& p) {
      return p.pid == driver_ || p.name == "sh" || p.name == "bash";
    });
  }

  void before_keys() override {
    (void)eval("window.quillspanPage.terminal.term.focus(); return true;");
  }

  std::optional<Rect> cells() override {
    const auto r = eval(kCellsScript);
    const auto w = x_.rect(window_);
    if (!r || !r->is_array() || !w) return std::nullopt;
    return Rect{w->x + int((*r)[0].get<double>()), w->y + int((*r)[1].get<double>()),
                int((*r)[2].get<double>()), int((*r)[3].get<double>())};
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      if (!platform::run_main_loop_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                         std::chrono::seconds(5))) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = 0;
    }
    if (service_stdin_ >= 0) ::close(service_stdin_);  // the service ends with its input
    service_stdin_ = -1;
    if (service_ > 0) {
      int status = 0;
      ::waitpid(service_, &status, 0);
      service_ = 0;
    }
  }

 private:
  bool start_service() {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string script = std::string(QUILLSPAN_SOURCE_DIR) + "/tests/service/server.js";
    const char* argv[] = {"node", script.c_str(), "--port", "8787", "--exit-on-stdin-close",
                          nullptr};
    const bool ok =
        posix_spawnp(&service_, "node", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    service_stdin_ = in[1];
    if (!ok) return false;
    return platform::run_main_loop_until(
        [] {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(8787);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          return up;
        },
        std::chrono::seconds(20));
  }

  // Runs `body` as an async function in the program's page, through the probe, with `until(f,
  // ms)` in scope as the window's host gives it.
  // `script` "#fill" asks the probe to make the window fill the screen.
  std::optional<Json> eval(const std::string& script, double timeout_s = 120, bool js = true) {
    const std::string body =
        !js ? script
            : "const until = async (f, ms = 20000) => { const end = Date.now() + ms;"
              " while (!f()) { if (Date.now() > end) throw 'timed out waiting';"
              " await new Promise(r => setTimeout(r, 10)); } };\n" +
                  script;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    std::size_t sent = 0;
    while (sent < body.size()) {
      const ssize_t n = ::write(fd, body.data() + sent, body.size() - sent);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    bool done = false;
    platform::run_main_loop_until(
        [&] {
          char buffer[4096];
          for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
              answer.append(buffer, std::size_t(n));
              continue;
            }
            if (n == 0) done = true;
            break;
          }
          return done;
        },
        std::chrono::milliseconds(static_cast<long>(timeout_s * 1000)));
    ::close(fd);
    if (!done || answer.empty() || answer[0] == '!') {
      if (!answer.empty()) std::fprintf(stderr, "peers: %s: %s\n", name_.c_str(), answer.c_str());
      return std::nullopt;
    }
    try {
      return Json::parse(answer);
    } catch (...) {
      return std::nullopt;
    }
  }

  Display& x_;
  fs::path program_;
  fs::path socket_;
  pid_t pid_ = 0;
  pid_t service_ = 0;
  int service_stdin_ = -1;
  ::Window window_ = 0;
};

// ---- Measurements ----------------------------------------------------------------------------

// After a command the shell finished at wall time `t1`: seconds until the terminal's processes
// first use under 5 % of a core for 300 ms, and the CPU seconds they use in the 6 s after that.
std::pair<double, double> settle(Terminal& t, double t1) {
  const auto processes = t.processes();
  std::vector<std::pair<double, ThreadTimes>> samples;  // (wall time, thread times)
  const auto start = Clock::now();
  double quiet_at = -1;
  while (since(start) < 30) {
    samples.emplace_back(wall_now(), thread_times(processes));
    if (samples.size() >= 4) {
      const auto& a = samples[samples.size() - 4];
      const auto& b = samples.back();
      const double span = b.first - a.first;
      if (span >= 0.28 && cpu_between(a.second, b.second) / span < 0.05) {
        quiet_at = a.first;
        break;
      }
    }
    platform::run_main_loop_until([] { return false; }, std::chrono::milliseconds(100));
  }
  if (quiet_at < 0) quiet_at = wall_now();
  const ThreadTimes then = thread_times(processes);
  rest(6);
  return {std::max(0.0, quiet_at - t1), cpu_between(then, thread_times(processes))};
}

std::optional<double> timed_cat(Terminal& t, const fs::path& file, double& busy, double& later) {
  const auto r = t.command("cat " + file.string());
  if (!r || !r->starts_with("done ")) return std::nullopt;
  std::istringstream in(r->substr(5));
  double t0 = 0, t1 = 0;
  in >> t0 >> t1;
  std::tie(busy, later) = settle(t, t1);
  return t1 - t0;
}

// Presses `count` keys in the terminal's window, each once the window's image has stood still,
// and returns the milliseconds from each press to the first changed image. A first key, not
// counted, finds the rows the echo changes; the later keys watch only that band of the window,
// so that each look at the screen is cheap for the display server.
std::vector<double> key_echoes(Terminal& t, int count, int& lost,
                               std::vector<std::pair<double, double>>& walls) {
  std::vector<double> samples;
  const ::Window w = t.window();
  std::atomic<bool> done{false};
  const auto area = t.cells();
  std::thread measure([&] {
    Display x;
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    const auto r = area ? area : x.rect(w);
    if (!x.ok() || !r || !x.watch(*r)) {
      done = true;
      return;
    }
    x.focus(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still: two images 30 ms apart that are the same (at most 1.5 s of waiting).
    const auto still = [&] {
      x.grab_changed();
      const auto wait = Clock::now();
      do std::this_thread::sleep_for(std::chrono::milliseconds(30));
      while (x.grab_changed() && since(wait) < 1.5);
    };
    // Presses and releases one key; the milliseconds until the window showed the picture it
    // settles on (the echo; a change before it that the picture does not keep, such as a scroll
    // bar flashing, is not the echo), if it changed at all.
    const auto press = [&](char c) -> std::optional<double> {
      const double wall = wall_now();
      const auto pressed = Clock::now();
      x.key(c, true);
      std::vector<std::pair<double, std::size_t>> changes;  // (ms after the press, picture)
      auto last_change = Clock::now();
      while (since(pressed) < 3) {
        if (x.grab_changed()) {
          changes.emplace_back(since(pressed) * 1000, x.picture());
          last_change = Clock::now();
        } else if (!changes.empty() && since(last_change) > 0.06) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
      x.key(c, false);
      if (changes.empty()) return std::nullopt;
      double ms = changes.back().first;
      for (const auto& [at, picture] : changes) {
        if (picture == changes.back().second) {
          ms = at;
          break;
        }
      }
      walls.emplace_back(wall, wall + ms / 1000);
      return ms;
    };
    still();
    const std::vector<char> before = x.image();
    if (press('z')) {
      still();
      if (const auto rows = x.changed_rows(before)) {
        constexpr int kMargin = 24;
        const int top = std::max(0, rows->first - kMargin);
        const int bottom = std::min(r->height, rows->second + 1 + kMargin);
        (void)x.watch({r->x, r->y + top, r->width, bottom - top});
      }
    }
    for (int i = 0; i < count; ++i) {
      still();
      if (const auto ms = press(static_cast<char>('a' + i % 26))) {
        samples.push_back(*ms);
      } else {
        ++lost;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 50));
    }
    done = true;
  });
  platform::run_main_loop_until([&] { return done.load(); }, std::chrono::minutes(10));
  measure.join();
  return samples;
}

// `parts`: which measurements run ("cat", "redraw", "keys", "rest"); empty: all.
void measure(Terminal& t, const fs::path& log, const fs::path& frames, int keys,
             const std::set<std::string>& parts) {
  auto& f = t.figures;
  const auto wanted = [&](const char* part) { return parts.empty() || parts.contains(part); };
  {
    Display x;
    x.focus(t.window());
  }
  double busy = 0, later = 0;
  if (wanted("cat")) {
    if (auto s = timed_cat(t, log, busy, later)) {
      f.cat_s.push_back(*s);
      f.cat_busy_s.push_back(busy);
      f.cat_later_cpu_s.push_back(later);
    }
  }
  if (wanted("redraw")) {
    if (auto s = timed_cat(t, frames, busy, later)) {
      f.redraw_s.push_back(*s);
      f.redraw_busy_s.push_back(busy);
      f.redraw_later_cpu_s.push_back(later);
    }
  }
  if (wanted("keys")) {
    (void)t.command("clear");
    t.before_keys();
    std::vector<std::pair<double, double>> walls;
    auto k = key_echoes(t, keys, f.keys_lost, walls);
    f.keys_ms.insert(f.keys_ms.end(), k.begin(), k.end());
    t.after_keys(walls);
  }
  if (!wanted("rest")) return;
  // At rest.
  rest(3);
  const auto processes = t.processes();
  const ThreadTimes cpu_before = thread_times(processes);
  const auto start = Clock::now();
  rest(10);
  const ThreadTimes cpu_after = thread_times(processes);
  const double wall = since(start);
  f.rest_cpu_pct.push_back(100 * cpu_between(cpu_before, cpu_after) / wall);
  f.rest_threads.clear();
  for (const auto& [task, seconds] : cpu_after) {
    const auto it = cpu_before.find(task);
    const double pct = 100 * (seconds - (it == cpu_before.end() ? 0 : it->second)) / wall;
    std::string name;
    for (const auto& p : processes)
      if (p.pid == task.first) name = p.name;
    if (pct >= 0.01)
      f.rest_threads.emplace_back(name + "/" + thread_name(task.first, task.second), pct);
  }
  std::sort(f.rest_threads.begin(), f.rest_threads.end(),
            [](auto& a, auto& b) { return a.second > b.second; });
  f.mappings.clear();
  for (const auto& p : processes) {
    auto m = private_by_mapping(p.pid);
    if (m.size() > 8) m.resize(8);
    f.mappings[p.name] = std::move(m);
  }
  Memory total;
  std::map<std::string, Memory> by_name;
  for (const auto& p : processes) {
    const Memory m = memory_of(p.pid);
    total.rss_mb += m.rss_mb;
    total.private_mb += m.private_mb;
    by_name[p.name].rss_mb += m.rss_mb;
    by_name[p.name].private_mb += m.private_mb;
  }
  f.rss_mb.push_back(total.rss_mb);
  f.private_mb.push_back(total.private_mb);
  for (const auto& [name, m] : by_name) {
    f.private_by_process[name].push_back(m.private_mb);
    f.rss_by_process[name].push_back(m.rss_mb);
  }
}

double median(std::vector<double> v) { return percentile(v, 0.5); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// One terminal's figures of the round it has just finished, printed at once, so that a long run
// shows its progress and a run cut short still leaves what it measured.
void print_round(Terminal& t, int round, const Figures& before) {
  const Figures& f = t.figures;
  // This round's figure (-1 where it has none).
  const auto last = [](const std::vector<double>& now, const std::vector<double>& was) {
    return now.size() > was.size() ? now.back() : -1.0;
  };
  std::vector<double> keys(f.keys_ms.begin() + std::ptrdiff_t(before.keys_ms.size()),
                           f.keys_ms.end());
  std::printf(
      "round %d %-18s cat %7.2f s  redraw %6.2f s  key echo %6.1f / %6.1f ms (%zu)  CPU at rest "
      "%5.2f %%  private %6.1f MB  RSS %6.1f MB  load %s\n",
      round, t.name().c_str(), last(f.cat_s, before.cat_s), last(f.redraw_s, before.redraw_s),
      keys.empty() ? -1.0 : percentile(keys, 0.5), keys.empty() ? -1.0 : percentile(keys, 0.9),
      keys.size(), last(f.rest_cpu_pct, before.rest_cpu_pct), last(f.private_mb, before.private_mb),
      last(f.rss_mb, before.rss_mb), load_average().c_str());
  std::fflush(stdout);
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (::access((fs::path(d) / program).c_str(), X_OK) == 0) return true;
  return false;
}

void BM_TerminalPeers(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    return state.SkipWithError("needs a display and a session bus with an unlocked keyring");
  }
  Display x;
  if (!x.ok()) return state.SkipWithError("the display has no XShm or XTest");
  const char* query = std::getenv("QUILLSPAN_PEER_PAGE");
  // QUILLSPAN_PEER_WEBKIT: WebKit features to set on the window's view for the run, e.g.
  // "AcceleratedDrawing=0,policy=never", to compare settings against the same peers.
  std::function<void(GtkWindow*)> configure;
  if (const char* features = std::getenv("QUILLSPAN_PEER_WEBKIT"); features && *features) {
    configure = [list = std::string(features)](GtkWindow* window) {
      WebKitSettings* settings =
          webkit_web_view_get_settings(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))));
      WebKitFeatureList* all = webkit_settings_get_all_features();
      std::istringstream in(list);
      for (std::string item; std::getline(in, item, ',');) {
        const auto eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const bool on = eq != std::string::npos && item.substr(eq + 1) != "0";
        if (name == "policy") {
          webkit_settings_set_hardware_acceleration_policy(
              settings, item.substr(eq + 1) == "never"
                            ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                            : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
          continue;
        }
        bool found = false;
        for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
          WebKitFeature* f = webkit_feature_list_get(all, i);
          if (name == webkit_feature_get_identifier(f)) {
            webkit_settings_set_feature_enabled(settings, f, on);
            found = true;
          }
        }
        if (!found) std::fprintf(stderr, "peers: no WebKit feature %s\n", name.c_str());
      }
      webkit_feature_list_unref(all);
    };
  }
  WindowTerminal page(query != nullptr ? query : "", configure);
  if (!page.ok()) return state.SkipWithError(page.why().c_str());
  // The window fills the screen, as a person working in it has it; the peers get its grid.
  if (auto native = page.host().window()->calling_window().native().lock()) {
    const Rect screen = x.screen();
    gtk_window_move(native->window, 0, 0);
    gtk_window_resize(native->window, screen.width, screen.height);
  }
  const auto size = page.eval(
      "await until(() => P.terminal.size.cols > " + std::to_string(page.cols()) +
      " && P.terminal.sentSize && P.terminal.sentSize.cols === P.terminal.size.cols, 10000)"
      ".catch(() => {});\n"
      "return { ...P.terminal.size, renderer: P.terminal.renderer?.kind ?? 'dom' };");
  if (!size || !size->is_object()) return state.SkipWithError("the terminal did not follow");
  const std::string renderer = (*size)["renderer"];
  const int cols = (*size)["cols"], rows = (*size)["rows"];
  char pattern[] = "/tmp/quillspan-peers-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  // Other builds of the program, each "name=program", started before the rest below.
  std::vector<std::unique_ptr<OtherBuild>> builds;
  if (const char* list = std::getenv("QUILLSPAN_PEER_BUILDS"); list != nullptr && *list != 0) {
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
      const auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      auto build = std::make_unique<OtherBuild>(item.substr(0, eq), dir, x, item.substr(eq + 1));
      if (const std::string why = build->start(cols, rows); !why.empty()) {
        return state.SkipWithError((item.substr(0, eq) + ": " + why).c_str());
      }
      builds.push_back(std::move(build));
    }
  }
  // A new page spends its first twenty seconds or so on WebKit's own start-up work.
  rest(25);
  const int rounds = env_int("QUILLSPAN_PEER_ROUNDS", 5);
  const int keys = env_int("QUILLSPAN_PEER_KEYS", 40);

  std::ofstream(dir / "driver.sh") << kDriver;
  const fs::path log = dir / "server.log", frames = dir / "frames.txt";
  write_log(log, 20'000'000);
  write_frames(frames, cols, rows);
  x.set_resources("Xft.dpi:\t96\n");

  const std::string grid = std::to_string(cols) + "x" + std::to_string(rows);
  const std::string font = "DejaVu Sans Mono";
  using Args = std::vector<std::string>;
  const auto with = [](Args head, const Args& driver) {
    head.insert(head.end(), driver.begin(), driver.end());
    return head;
  };
  std::map<std::string, Peer::Arguments> known = {
      {"xterm",
       [&](const Args& d) {
         return with({"xterm", "-geometry", grid + "+0+0", "-fa", font, "-fs", "9.75", "+sb", "-bg",
                      "black", "-fg", "white", "-e"},
                     d);
       }},
      {"alacritty",
       [&](const Args& d) {
         return with({"alacritty", "--config-file", "/dev/null", "-o",
                      "window.dimensions.columns=" + std::to_string(cols), "-o",
                      "window.dimensions.lines=" + std::to_string(rows), "-o",
                      "window.position.x=0", "-o", "window.position.y=0", "-o",
                      "font.normal.family=" + font, "-o", "font.size=9.75", "-e"},
                     d);
       }},
      {"kitty",
       [&](const Args& d) {
         return with({"kitty",
                      "--config",
                      "NONE",
                      "-o",
                      "font_family=" + font,
                      "-o",
                      "font_size=9.75",
                      "-o",
                      "initial_window_width=" + std::to_string(cols) + "c",
                      "-o",
                      "initial_window_height=" + std::to_string(rows) + "c",
                      "-o",
                      "remember_window_size=no",
                      "-o",
                      "cursor_blink_interval=0",
                      "-o",
                      "window_padding_width=0",
                      "-o",
                      "placement_strategy=top-left",
                      "-o",
                      "enable_audio_bell=no",
                      "-o",
                      "linux_display_server=x11",
                      "-o",
                      "update_check_interval=0"},
                     d);
       }},
      {"xfce4-terminal",
       [&](const Args& d) {
         return with({"xfce4-terminal", "--disable-server", "--geometry=" + grid + "+0+0",
                      "--font=" + font + " 9.75", "--hide-menubar", "--hide-toolbar",
                      "--hide-scrollbar", "-x"},
                     d);
       }},
  };
  std::set<std::string> wanted;
  if (const char* list = std::getenv("QUILLSPAN_PEERS"); list != nullptr && *list != 0) {
    std::istringstream in(list);
    for (std::string n; std::getline(in, n, ',');) wanted.insert(n);
  }
  std::vector<std::unique_ptr<Terminal>> terminals;
  std::size_t windows = 0;
  {
    const char* list = std::getenv("QUILLSPAN_PEER_WINDOWS");
    std::istringstream in(list != nullptr ? list : "");
    for (std::string v; std::getline(in, v, ',');) {
      terminals.push_back(std::make_unique<ThisWindow>(dir, page, v));
      ++windows;
    }
    if (windows == 0) {
      terminals.push_back(std::make_unique<ThisWindow>(dir, page, ""));
      windows = 1;
    }
  }
  const std::size_t variants = windows;
  for (auto& b : builds) {
    terminals.push_back(std::move(b));
    ++windows;
  }
  std::string missing;
  for (const char* name : {"xterm", "alacritty", "kitty", "xfce4-terminal"}) {
    if (!wanted.empty() && !wanted.contains(name)) continue;
    if (!on_path(name)) {
      missing += std::string(missing.empty() ? "" : ", ") + name;
      continue;
    }
    terminals.push_back(std::make_unique<Peer>(name, dir, x, known[name]));
  }

  std::set<std::string> parts;
  if (const char* list = std::getenv("QUILLSPAN_PEER_MEASURE"); list != nullptr && *list != 0) {
    std::istringstream in(list);
    for (std::string n; std::getline(in, n, ',');) parts.insert(n);
  }
  const std::string load_before = load_average();
  const auto started = Clock::now();
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < terminals.size(); ++i) {
        Terminal& t = *terminals[(i + std::size_t(round)) % terminals.size()];
        std::fprintf(stderr, "peers: round %d, %s\n", round + 1, t.name().c_str());
        if (!t.begin(round)) {
          std::fprintf(stderr, "peers: %s did not begin round %d\n", t.name().c_str(), round + 1);
          continue;
        }
        const Figures before = t.figures;
        measure(t, log, frames, keys, parts);
        t.end();
        print_round(t, round + 1, before);
      }
    }
    state.SetIterationTime(since(started));
  }
  x.set_resources("");
  const std::string load_after = load_average();

  // The table: each figure's median over the rounds, then this window's figure over each peer's.
  struct Row {
    const char* label;
    const char* counter;  // for this window over each peer; empty: not a counter
    std::function<double(Figures&)> value;
  };
  const std::vector<Row> table = {
      {"cat 20 MB log (s)", "cat", [](Figures& f) { return median(f.cat_s); }},
      {"  busy after the shell (s)", "", [](Figures& f) { return median(f.cat_busy_s); }},
      {"  CPU in the 6 s after (s)", "", [](Figures& f) { return median(f.cat_later_cpu_s); }},
      {"redraw 600 frames (s)", "redraw", [](Figures& f) { return median(f.redraw_s); }},
      {"  busy after the shell (s)", "", [](Figures& f) { return median(f.redraw_busy_s); }},
      {"  CPU in the 6 s after (s)", "", [](Figures& f) { return median(f.redraw_later_cpu_s); }},
      {"key echo median (ms)", "key_p50", [](Figures& f) { return percentile(f.keys_ms, 0.5); }},
      {"key echo p90 (ms)", "key_p90", [](Figures& f) { return percentile(f.keys_ms, 0.9); }},
      {"CPU at rest (% of a core)", "rest_cpu", [](Figures& f) { return median(f.rest_cpu_pct); }},
      {"RSS at rest, all processes (MB)", "rss", [](Figures& f) { return median(f.rss_mb); }},
      {"private at rest, all processes (MB)", "private",
       [](Figures& f) { return median(f.private_mb); }},
  };
  std::printf(
      "\nTerminal peers: grid %dx%d, %s 13 px, the window's renderer %s, %d rounds, %d "
      "keys a round; load %s before, %s after; %.0f s\n",
      cols, rows, font.c_str(), renderer.c_str(), rounds, keys, load_before.c_str(),
      load_after.c_str(), since(started));
  if (!missing.empty()) std::printf("Not installed, not measured: %s\n", missing.c_str());
  std::printf("%-38s", "");
  for (auto& t : terminals) std::printf("%19s", t->name().c_str());
  std::printf("\n");
  for (const auto& row : table) {
    std::printf("%-38s", row.label);
    for (auto& t : terminals) std::printf("%19.3f", row.value(t->figures));
    std::printf("\n");
  }
  std::printf("%-38s", "keys lost (no change within 3 s)");
  for (auto& t : terminals) std::printf("%19d", t->figures.keys_lost);
  std::printf("\n");
  for (std::size_t w = 0; w < windows; ++w) {
    std::printf("\n%s over each peer (same run; below 1 is better than the peer)\n",
                terminals[w]->name().c_str());
    std::printf("%-38s", "");
    for (std::size_t i = windows; i < terminals.size(); ++i)
      std::printf("%19s", terminals[i]->name().c_str());
    std::printf("\n");
    Figures& mine = terminals[w]->figures;
    for (const auto& row : table) {
      std::printf("%-38s", row.label);
      const double a = row.value(mine);
      for (std::size_t i = windows; i < terminals.size(); ++i) {
        const double b = row.value(terminals[i]->figures);
        if (b > 0) {
          std::printf("%19.2f", a / b);
        } else {
          std::printf("%19s", "-");
        }
        if (w == 0 && *row.counter != 0 && b > 0) {
          state.counters[std::string(row.counter) + "_vs_" + terminals[i]->name()] = a / b;
        }
      }
      std::printf("\n");
    }
  }
  if (windows > variants) {
    std::printf("\nEach variant of this window over each other build (same run)\n");
    std::printf("%-38s", "");
    for (std::size_t b = variants; b < windows; ++b)
      for (std::size_t w = 0; w < variants; ++w)
        std::printf("%24s", (terminals[w]->name() + "/" + terminals[b]->name()).c_str());
    std::printf("\n");
    for (const auto& row : table) {
      std::printf("%-38s", row.label);
      for (std::size_t b = variants; b < windows; ++b) {
        const double base = row.value(terminals[b]->figures);
        for (std::size_t w = 0; w < variants; ++w) {
          if (base > 0) {
            std::printf("%24.2f", row.value(terminals[w]->figures) / base);
          } else {
            std::printf("%24s", "-");
          }
        }
      }
      std::printf("\n");
    }
  }
  std::printf("\nEach process at rest (median MB, RSS / private)\n");
  for (auto& t : terminals) {
    std::printf("  %s:", t->name().c_str());
    for (auto& [name, v] : t->figures.private_by_process) {
      std::printf("  %s %.1f / %.1f", name.c_str(), median(t->figures.rss_by_process[name]),
                  median(v));
    }
    std::printf("\n");
  }
  for (auto& t : terminals) {
    auto& f = t->figures;
    if (!f.uncovered_pictures.empty()) {
      std::printf("\n%s: pictures in the 4 s after being uncovered, each turn:", t->name().c_str());
      for (double n : f.uncovered_pictures) std::printf(" %.0f", n);
      std::printf("\n");
    }
    if (!f.key_stages.empty()) {
      std::printf("\n%s key echo stages (median ms):", t->name().c_str());
      for (auto& [stage, v] : f.key_stages) std::printf("  %s %.1f", stage.c_str(), median(v));
      std::printf("\n");
    }
  }
  std::printf("\nThreads at rest, last round (%% of a core)\n");
  for (auto& t : terminals) {
    std::printf("  %s:", t->name().c_str());
    for (std::size_t i = 0; i < t->figures.rest_threads.size() && i < 6; ++i)
      std::printf("  %s %.2f", t->figures.rest_threads[i].first.c_str(),
                  t->figures.rest_threads[i].second);
    std::printf("\n");
  }
  std::printf("\nLargest private mappings at rest, last round (MB)\n");
  for (auto& t : terminals) {
    for (auto& [process, mappings] : t->figures.mappings) {
      std::printf("  %s %s:", t->name().c_str(), process.c_str());
      for (auto& [name, mb] : mappings) std::printf("  %s %.1f", name.c_str(), mb);
      std::printf("\n");
    }
  }
  std::fflush(stdout);
  Figures& mine = terminals[0]->figures;
  state.counters["cat_s"] = median(mine.cat_s);
  state.counters["redraw_s"] = median(mine.redraw_s);
  state.counters["key_p50_ms"] = percentile(mine.keys_ms, 0.5);
  state.counters["private_MB"] = median(mine.private_mb);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_TerminalPeers)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
