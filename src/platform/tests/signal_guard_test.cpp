// What the agent never signals: a table over one /proc-like tree of a desktop session
// (the shell, the session bus, the portals and what they start, units of the user's
// own in session.slice, the login session's leader, setuid programs, the agent and its
// helpers, and lookalikes of each that may be stopped) with unit folders of its own,
// then the real /proc with children of this test, a real control group where the
// machine lets the test make one, a real setuid program where the test runs as root,
// and the Linux workspace refusing what the guard refuses.
#include "platform/workspace/signal_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/workspace/workspace.h"
#include "support/cgroup_hierarchy.h"
#include "support/temp_folder.h"

// The processes and units are written positionally, each naming what sets it apart.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 1000;
constexpr pid_t kAgent = 500;

// The cgroup line of a unit of the user manager (cgroup v2).
std::string userUnit(const std::string& path) {
  return "0::/user.slice/user-1000.slice/user@1000.service/" + path + "\n";
}
std::string sessionScope(int id) { return "0::/user.slice/user-1000.slice/session-" + std::to_string(id) + ".scope\n"; }

struct FakeProcess {
  pid_t pid;
  pid_t parent;
  pid_t session;
  std::string uids;    // the Uid: line's four numbers
  std::string cgroup;  // empty: no cgroup file
  std::string comm = "program";
  std::string exe;  // what its exe link names; empty: no link
};

// A /proc-like folder of status, stat and cgroup files, removed afterwards.
class Tree {
 public:
  Tree() : root_(testsupport::makeTemporaryFolder("signal-guard-proc")) {}
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove_all(folder("system-units"), ignored);
    fs::remove_all(folder("user-units"), ignored);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  void add(const FakeProcess& p) {
    const fs::path dir = root_ / std::to_string(p.pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << p.pid << " (" << p.comm << ") S " << p.parent << " " << p.session << " " << p.session
                                << " 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 1000 0 0\n";
    std::ofstream(dir / "status") << "Name:\t" << p.comm << "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" << p.uids
                                  << "\nGid:\t1000\t1000\t1000\t1000\n";
    if (!p.cgroup.empty()) std::ofstream(dir / "cgroup") << p.cgroup;
    if (!p.exe.empty()) fs::create_symlink(p.exe, dir / "exe");
  }
  void write(pid_t pid, const std::string& file, const std::string& text) {
    std::ofstream(root_ / std::to_string(pid) / file) << text;
  }
  std::string path() const { return root_.string(); }
  fs::path folder(const std::string& name) const {
    return root_.parent_path() / (root_.filename().string() + "-" + name);
  }

 private:
  fs::path root_;
};

const char* const kMine = "1000\t1000\t1000\t1000";
const char* const kRoot = "0\t0\t0\t0";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The unit folders of the tree's session: the system's units (the shell's template, the
// session bus, a portal, one run through env, one the user overrides, one the user
// changes through a drop-in) and the user's own.
UnitFolders addUnits(const Tree& tree) {
  const fs::path system = tree.folder("system-units");
  const fs::path user = tree.folder("user-units");
  writeFile(system / "org.gnome.Shell@.service",
            "[Unit]\nDescription=GNOME Shell\n[Service]\nType=notify\n"
            "ExecStart=/usr/bin/gnome-shell\nExecStopPost=-/usr/bin/true\n");
  writeFile(system / "dbus.service",
            "[Service]\nExecStart=/usr/bin/dbus-daemon --session --address=systemd: \\\n"
            "  --nofork --nopidfile --systemd-activation --syslog-only\nExecReload=/usr/bin/dbus-send --print-reply\n");
  writeFile(system / "xdg-desktop-portal.service", "[Service]\nExecStart=/usr/libexec/xdg-desktop-portal\n");
  writeFile(system / "x.service", "[Service]\nExecStart=/usr/bin/legacy\n");
  writeFile(system / "env-run.service", "[Service]\nExecStart=/usr/bin/env LANG=C.UTF-8 /usr/libexec/envprog -x\n");
  writeFile(system / "shadowed.service", "[Service]\nExecStart=/usr/bin/shadowed\n");
  writeFile(system / "changed.service", "[Service]\nExecStart=/usr/bin/changed\n");
  writeFile(system / "plasma-panel.service", "[Service]\nExecStart=/usr/bin/panel\n");
  writeFile(system / "plasma-panel.service.d" / "10-debian.conf", "[Service]\nExecStart=\nExecStart=/usr/bin/panel2\n");
  // A script the unit runs: its interpreter is what runs.
  const fs::path script = tree.folder("system-units") / "libexec" / "notifications";
  writeFile(script, "#!/usr/bin/gjs-console -m\nimport x from 'y';\n");
  writeFile(system / "org.gnome.Shell.Notifications.service", "[Service]\nExecStart=" + script.string() + "\n");
  writeFile(user / "shadowed.service", "[Service]\nExecStart=/usr/bin/shadowed\n");
  writeFile(user / "changed.service.d" / "override.conf", "[Service]\nExecStart=\nExecStart=/usr/games/game\n");
  writeFile(user / "game.service", "[Service]\nExecStart=/usr/games/game\n");
  return UnitFolders{.system = {system.string()}, .user = {user.string()}};
}

// One desktop session: GNOME on Wayland, logged in through a display manager, with the
// agent started by the session's autostart (so in the login session's scope).
void addDesktop(Tree& tree) {
  const std::vector<FakeProcess> processes = {
      {1, 0, 1, kRoot, "0::/init.scope\n", "systemd"},
      {390, 1, 390, kMine, userUnit("init.scope"), "systemd"},
      {300, 1, 300, kRoot, sessionScope(3), "gdm-session-wor"},
      {310, 300, 310, kMine, sessionScope(3), "gdm-wayland-ses"},
      {kAgent, 310, 310, kMine, sessionScope(3), "VelmorMopetAgen"},
      // The agent's helpers, what they run for it, and what it launched (in a session
      // of its own).
      {510, kAgent, 310, kMine, sessionScope(3), "zsh", "/usr/bin/zsh"},
      {511, 510, 310, kMine, sessionScope(3), "awk", "/usr/bin/awk"},
      {512, 510, 310, kMine, sessionScope(3), "game", "/usr/games/game"},
      {513, 512, 310, kMine, sessionScope(3), "awk", "/usr/bin/awk"},
      {514, 510, 310, kMine, sessionScope(3), "awk", "/home/u/bin/awk"},
      {515, 511, 310, kMine, sessionScope(3), "sh", "/bin/sh (deleted)"},
      {516, 510, 310, kMine, sessionScope(3), "xprop"},
      {520, kAgent, 520, kMine, sessionScope(3), "game"},
      {521, 520, 520, kMine, sessionScope(3), "game-engine"},
      // The desktop's own, in the user manager's session.slice, and what they start.
      {400, 390, 400, kMine, userUnit("session.slice/org.gnome.Shell@wayland.service"), "gnome-shell",
       "/usr/bin/gnome-shell"},
      {405, 400, 400, kMine, userUnit("session.slice/org.gnome.Shell@wayland.service"), "game", "/usr/games/game"},
      {401, 390, 401, kMine,
       "12:memory:/user.slice/user-1000.slice/user@1000.service\n"
       "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/session.slice/dbus.service\n"
       "0::/user.slice/user-1000.slice/user@1000.service/session.slice/dbus.service\n",
       "dbus-daemon", "/usr/bin/dbus-daemon"},
      {406, 401, 401, kMine, userUnit("session.slice/dbus.service"), "gnome-chess", "/usr/games/gnome-chess"},
      {407, 406, 401, kMine, userUnit("session.slice/dbus.service"), "hoichess", "/usr/games/hoichess"},
      {408, 390, 408, kMine, userUnit("session.slice/xdg-desktop-portal.service"), "xdg-desktop-por",
       "/usr/libexec/xdg-desktop-portal"},
      {409, 390, 409, kMine, userUnit("session.slice/env-run.service"), "envprog", "/usr/libexec/envprog"},
      {412, 390, 412, kMine, userUnit("session.slice/org.gnome.Shell@x11.service"), "gnome-shell",
       "/usr/bin/gnome-shell (deleted)"},
      {413, 390, 413, kMine, userUnit("session.slice/plasma-panel.service"), "panel2", "/usr/bin/panel2"},
      {414, 390, 414, kMine, userUnit("session.slice/org.gnome.Shell.Notifications.service"), "gjs",
       "/usr/bin/gjs-console"},
      {402, 390, 402, kMine, "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/session.slice/x.service\n",
       "legacy", "/usr/bin/legacy"},
      // The child's own units placed in session.slice, and lookalikes of its path.
      {450, 390, 450, kMine, userUnit("session.slice/run-r0123456789abcdef.scope"), "game", "/usr/games/game"},
      {451, 390, 451, kMine, userUnit("session.slice/game.service"), "game", "/usr/games/game"},
      {452, 390, 452, kMine, userUnit("session.slice/shadowed.service"), "shadowed", "/usr/bin/shadowed"},
      {453, 390, 453, kMine, userUnit("session.slice/changed.service"), "changed", "/usr/bin/changed"},
      {454, 390, 454, kMine, userUnit("app.slice/x.scope/user@1000.service/session.slice/dbus.service"), "dbus",
       "/usr/bin/dbus-daemon"},
      {455, 390, 455, kMine, userUnit("session.slice/more.slice/dbus.service"), "dbus", "/usr/bin/dbus-daemon"},
      {456, 390, 456, kMine, "0::/user.slice/user-1000.slice/user@1001.service/session.slice/dbus.service\n", "dbus",
       "/usr/bin/dbus-daemon"},
      {457, 390, 457, kMine, userUnit("session.slice/dbus.service"), "dbus"},
      {403, 390, 403, kMine, "0::/session.slice/not-the-user-manager.service\n", "lookalike", "/usr/bin/dbus-daemon"},
      {404, 390, 404, kMine, userUnit("app.slice/app-gnome-session.slice.game-404.scope"), "lookalike"},
      // Applications: a terminal's service, its shell, a game run from it.
      {410, 390, 410, kMine, userUnit("app.slice/app-org.gnome.Terminal.slice/gnome-terminal-server.service"),
       "gnome-terminal-"},
      {420, 410, 420, kMine, userUnit("app.slice/app-org.gnome.Terminal.slice/vte-spawn-1.scope"), "bash"},
      {430, 420, 420, kMine, userUnit("app.slice/app-org.gnome.Terminal.slice/vte-spawn-1.scope"), "game"},
      // Other users: setuid programs, another user's process.
      {440, 430, 420, "1000\t0\t0\t1000", userUnit("app.slice/x.scope"), "setuid"},
      {441, 430, 420, "1000\t1000\t0\t1000", userUnit("app.slice/x.scope"), "saved"},
      {442, 430, 420, "1000\t0\t1000\t1000", userUnit("app.slice/x.scope"), "effective"},
      {443, 1, 443, "1001\t1001\t1001\t1001", "0::/user.slice/user-1001.slice/session-9.scope\n", "other"},
      // An X session started from a text login: the terminal's shell leads a session,
      // in the login session's scope, but under the user's terminal.
      {600, 310, 310, kMine, sessionScope(3), "xterm"},
      {610, 600, 610, kMine, sessionScope(3), "bash"},
      {620, 1, 620, kMine, sessionScope(3), "daemonised"},
      // Leaders: an ssh login's shell; one whose parent is gone.
      {635, 1, 635, kRoot, sessionScope(7), "sshd"},
      {640, 635, 640, kMine, sessionScope(7), "bash"},
      {630, 999, 630, kMine, sessionScope(5), "leader"},
      // A command name that pretends, in the stat line, to be the agent's child.
      {650, 1, 650, kMine, "", "x) S 500 310 310 (y"},
      {680, 1, 680, kMine, userUnit("app.slice/x.scope"), "no-uid-line"},
  };
  for (const auto& p : processes) tree.add(p);
  tree.write(680, "status", "Name:\tno-uid-line\n");
}

TEST(SignalGuard, RefusesTheDesktopsTheAgentsAndOtherUsersProcessesOnly) {
  Tree tree;
  addDesktop(tree);
  const SignalGuard guard(
      SignalGuard::Options{.procRoot = tree.path(), .agent = kAgent, .user = kUser, .unitFolders = addUnits(tree)});
  struct Case {
    const char* what;
    pid_t pid;
    std::optional<SignalRefusal> expected;
  };
  const std::vector<Case> cases = {
      {"the agent itself", kAgent, SignalRefusal::agentItself},
      {"the agent's helper shell", 510, SignalRefusal::agentHelper},
      {"a tool it runs for the agent", 511, SignalRefusal::agentHelper},
      {"a shell that tool runs, its program replaced since", 515, SignalRefusal::agentHelper},
      {"a game the helper started (a start-up file's)", 512, std::nullopt},
      {"a tool that game runs", 513, std::nullopt},
      {"a tool of the same name outside the system's folders", 514, std::nullopt},
      {"a program of the helper's that is no tool of the agent's", 516, std::nullopt},
      {"what the agent launched, in a session of its own", 520, std::nullopt},
      {"and its child", 521, std::nullopt},
      {"the shell, a template's instance in session.slice", 400, SignalRefusal::desktopSession},
      {"what the shell runs in its unit", 405, std::nullopt},
      {"the session bus, hybrid layout", 401, SignalRefusal::desktopSession},
      {"an application the bus activated", 406, std::nullopt},
      {"its engine", 407, std::nullopt},
      {"a portal", 408, SignalRefusal::desktopSession},
      {"the program a unit runs through env", 409, SignalRefusal::desktopSession},
      {"the shell after an upgrade replaced its file", 412, SignalRefusal::desktopSession},
      {"the program a system drop-in names", 413, SignalRefusal::desktopSession},
      {"the interpreter of a script the unit runs", 414, SignalRefusal::desktopSession},
      {"legacy layout", 402, SignalRefusal::desktopSession},
      {"a transient scope placed in session.slice", 450, std::nullopt},
      {"the user's own unit there", 451, std::nullopt},
      {"a user unit named as the system's", 452, std::nullopt},
      {"a system unit the user's drop-in changes", 453, std::nullopt},
      {"session.slice deeper in another unit", 454, std::nullopt},
      {"a slice inside session.slice", 455, std::nullopt},
      {"another user's manager", 456, std::nullopt},
      {"the bus unit's process without an executable", 457, std::nullopt},
      {"a session.slice outside the user manager", 403, std::nullopt},
      {"an application whose unit name holds session.slice", 404, std::nullopt},
      {"a terminal's service, leading its own session", 410, std::nullopt},
      {"the terminal's shell", 420, std::nullopt},
      {"a game run from it", 430, std::nullopt},
      {"a setuid program", 440, SignalRefusal::otherUser},
      {"saved user another", 441, SignalRefusal::otherUser},
      {"effective user another", 442, SignalRefusal::otherUser},
      {"another user's process", 443, SignalRefusal::otherUser},
      {"the process holding the login session", 310, SignalRefusal::sessionLeader},
      {"logind's leader, root's", 300, SignalRefusal::otherUser},
      {"a terminal started in the login session", 600, std::nullopt},
      {"its shell, leading a session", 610, std::nullopt},
      {"a daemon in the session's scope, under init", 620, std::nullopt},
      {"an ssh login's shell", 640, SignalRefusal::sessionLeader},
      {"a leader whose parent is gone", 630, SignalRefusal::sessionLeader},
      {"a command name that fakes its parent", 650, std::nullopt},
      {"a status without its Uid line", 680, SignalRefusal::gone},
      {"a process /proc does not show", 777, SignalRefusal::gone},
      {"pid 0", 0, SignalRefusal::gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(guard.refusal(c.pid), c.expected);
  }
}

// The unit's definition is kept while its folders stay as they were: a drop-in the
// user adds later takes the exemption away.
TEST(SignalGuard, AUnitTheUserChangesLaterIsNoLongerTheSystems) {
  Tree tree;
  tree.add({401, 390, 401, kMine, userUnit("session.slice/dbus.service"), "dbus-daemon", "/usr/bin/dbus-daemon"});
  const auto folders = addUnits(tree);
  const SignalGuard guard(
      SignalGuard::Options{.procRoot = tree.path(), .agent = kAgent, .user = kUser, .unitFolders = folders});
  EXPECT_EQ(guard.refusal(401), SignalRefusal::desktopSession);
  fs::remove_all(folders.user.front());
  writeFile(fs::path(folders.user.front()) / "dbus.service.d" / "x.conf",
            "[Service]\nExecStart=/usr/bin/dbus-daemon\n");
  EXPECT_EQ(guard.refusal(401), std::nullopt);
}

TEST(SignalGuard, ADescendantIsAHelperEvenWhenTheAgentsOwnLineIsMissing) {
  Tree tree;
  tree.add({510, kAgent, 510, kMine, "", "sh"});
  const SignalGuard guard(SignalGuard::Options{.procRoot = tree.path(), .agent = kAgent, .user = kUser});
  EXPECT_EQ(guard.refusal(510), SignalRefusal::agentHelper);
}

// Children of this test, on the real /proc; each is killed at the end (only ever a
// process this test started).
class RealChildren : public ::testing::Test {
 protected:
  ~RealChildren() override {
    for (auto& child : children_) {
      if (child->sendSignal(SIGKILL)) child->waitUntilExit(5s);
    }
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Runs `program` with `arguments`; returns once `ready` holds of its /proc folder.
  Process& start(
      const std::string& program, std::vector<std::string> arguments, bool ownSession,
      const std::function<bool(const std::string&)>& ready = [](const std::string&) { return true; }) {
    auto child = std::make_unique<Process>();
    child->executablePath = program;
    child->arguments = std::move(arguments);
    child->standardInput = NullDevice{};
    child->startsNewSession = ownSession;
    EXPECT_TRUE(child->run().has_value());
    children_.push_back(std::move(child));
    const std::string proc = "/proc/" + std::to_string(children_.back()->processIdentifier());
    for (int i = 0; i < 500 && !ready(proc); ++i) std::this_thread::sleep_for(10ms);
    return *children_.back();
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool runsSleep(const std::string& proc) { return read(proc + "/comm") == "sleep\n"; }

  static int endingSignal(Process& process) {
    if (!process.waitUntilExit(5s)) return 0;
    return process.terminationReason() == TerminationReason::uncaughtSignal ? process.terminationStatus() : -1;
  }

  fs::path dir_;
  std::vector<std::unique_ptr<Process>> children_;
};

// The pid of the first child of a real process, waited for; 0 when none came.
pid_t firstChild(pid_t pid) {
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    children >> child;
    if (child == 0) std::this_thread::sleep_for(10ms);
  }
  return child;
}

TEST_F(RealChildren, TheAgentsOwnChildrenAreHelpersUnlessInASessionOfTheirOwn) {
  const SignalGuard guard("/proc");
  EXPECT_EQ(guard.refusal(::getpid()), SignalRefusal::agentItself);
  Process& helper = start("/bin/sleep", {"60"}, false, runsSleep);
  EXPECT_EQ(guard.refusal(helper.processIdentifier()), SignalRefusal::agentHelper);
  // A shell that runs a shell that runs sleep: the inner shell is one of the helper's
  // tools, the sleep it starts is not the agent's.
  Process& shell = start("/bin/sh", {"-c", "/bin/sh -c 'sleep 61; :' & wait"}, false);
  const pid_t inner = firstChild(shell.processIdentifier());
  ASSERT_NE(inner, 0);
  const pid_t sleeper = firstChild(inner);
  ASSERT_NE(sleeper, 0);
  // Forked, it is the shell still: wait for it to run sleep.
  const std::string sleeperProc = "/proc/" + std::to_string(sleeper);
  for (int i = 0; i < 500 && !runsSleep(sleeperProc); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(runsSleep(sleeperProc));
  EXPECT_EQ(guard.refusal(inner), SignalRefusal::agentHelper);
  EXPECT_EQ(guard.refusal(sleeper), std::nullopt);
  // The test's own grandchildren: ended here, since killing the outer shell would leave
  // them holding the test's output for a minute.
  ::kill(sleeper, SIGKILL);
  ::kill(inner, SIGKILL);
  // Launched as an application is: setsid, so the child's own program.
  Process& launched = start("/bin/sleep", {"60"}, true, runsSleep);
  EXPECT_EQ(guard.refusal(launched.processIdentifier()), std::nullopt);
}

std::pair<fs::path, std::string> systemdHierarchy() {
  return test_support::systemdHierarchy(test_support::PreferHierarchy::namedSystemd);
}

// A real control group shaped as the user manager's session.slice, below this test's
// own group, with a unit of the fixture's system folders: where the test's group is the
// root (a container, a root session), the unit's program there is the desktop's and a
// shell in the same unit is not; anywhere else the path merely contains those names and
// nothing there is exempt.
TEST_F(RealChildren, ARealSessionSliceGroupExemptsOnlyItsUnitsProgram) {
  const auto [mount, own] = systemdHierarchy();
  if (mount.empty()) GTEST_SKIP() << "no cgroup v2 or name=systemd hierarchy is mounted";
  const std::string uid = std::to_string(::getuid());
  const std::string unit = "mopet-guard-test-" + std::to_string(::getpid()) + ".service";
  const fs::path base = mount / fs::path(own).relative_path();
  std::vector<fs::path> made;
  struct Removal {
    std::vector<fs::path>& made;
    std::vector<std::unique_ptr<Process>>& children;
    ~Removal() {
      for (auto& child : children) {
        if (child->sendSignal(SIGKILL)) child->waitUntilExit(5s);
      }
      std::error_code ignored;
      for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, ignored);
    }
  } removal{made, children_};
  fs::path group = base;
  for (const std::string& part : std::vector<std::string>{"user.slice", "user-" + uid + ".slice",
                                                          "user@" + uid + ".service", "session.slice", unit}) {
    group /= part;
    std::error_code error;
    if (fs::create_directory(group, error)) made.push_back(group);
    if (error)
      GTEST_SKIP() << "this user may not make a control group here (" << group << ": " << error.message() << ")";
  }
  dir_ = testsupport::makeTemporaryFolder("signal-guard-units");
  writeFile(dir_ / "system" / unit, "[Service]\nExecStart=/bin/sleep 60\n");
  const SignalGuard guard(SignalGuard::Options{.unitFolders = {.system = {(dir_ / "system").string()}, .user = {}}});

  Process& program = start("/bin/sleep", {"60"}, true, runsSleep);
  Process& other = start("/bin/sh", {"-c", "sleep 61; :"}, true);
  for (Process* child : {&program, &other}) {
    std::ofstream procs(group / "cgroup.procs");
    procs << child->processIdentifier() << "\n" << std::flush;
    if (!procs) GTEST_SKIP() << "this user may not move a process into " << group;
  }
  const bool atTheRoot = own == "/";
  EXPECT_EQ(guard.refusal(program.processIdentifier()),
            atTheRoot ? std::optional(SignalRefusal::desktopSession) : std::nullopt);
  EXPECT_EQ(guard.refusal(other.processIdentifier()), std::nullopt);
  // The sleep that shell started, a grandchild of the test's: ended here.
  if (const pid_t sleeper = firstChild(other.processIdentifier()); sleeper != 0) ::kill(sleeper, SIGKILL);
}

// A setuid program of another user that this test runs: its effective and saved users
// are that user's, its real one this test's. Only root can make one.
TEST_F(RealChildren, ARealSetuidProgramIsNeverSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a setuid program of another user needs root";
  dir_ = testsupport::makeTemporaryFolder("signal-guard-setuid");
  struct statvfs mount {};
  if (::statvfs(dir_.c_str(), &mount) != 0 || (mount.f_flag & ST_NOSUID) != 0)
    GTEST_SKIP() << "the temporary folder's file system ignores setuid bits (nosuid)";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path program = dir_ / "setuid-sleep";
  fs::copy_file("/bin/sleep", program);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(program.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
  auto effectiveUserIsNobody = [](const std::string& proc) {
    return read(proc + "/status").find("Uid:\t0\t65534\t65534") != std::string::npos;
  };
  Process& child = start(program.string(), {"60"}, true, effectiveUserIsNobody);
  if (!effectiveUserIsNobody("/proc/" + std::to_string(child.processIdentifier())))
    GTEST_SKIP() << "exec did not take the setuid bit (no_new_privs or a sandbox)";

  const SignalGuard guard("/proc");
  EXPECT_EQ(guard.refusal(child.processIdentifier()), SignalRefusal::otherUser);
  WorkspaceOptions options;
  options.currentUserOnly = false;
  options.includeProcess = [&](pid_t pid) { return pid == child.processIdentifier(); };
  LinuxWorkspace workspace(options);
  EXPECT_FALSE(workspace.sendSignal(child.processIdentifier(), SIGTERM));
  auto app = workspace.application(child.processIdentifier());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->signalRefusal(), SignalRefusal::otherUser);
  EXPECT_FALSE(app->terminate());
  EXPECT_FALSE(app->forceTerminate());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(child.isRunning());
}

// The Linux workspace asks the guard before terminate(), forceTerminate() and
// sendSignal(): a real child of this test that ignores SIGTERM, seen through a
// /proc-like tree that says its effective user is root's, is never signalled; once the
// tree says it is the agent's user's, SIGKILL reaches it.
TEST_F(RealChildren, TheLinuxWorkspaceSignalsNothingTheGuardRefuses) {
  Process& stubborn = start("/bin/sh", {"-c", "trap '' TERM; exec sleep 60"}, true, runsSleep);
  const pid_t pid = stubborn.processIdentifier();
  dir_ = testsupport::makeTemporaryFolder("signal-guard-tree");
  const fs::path proc = dir_ / std::to_string(pid);
  fs::create_directories(proc);
  std::ofstream(proc / "stat") << pid << " (game) S 1 " << pid << " " << pid
                               << " 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 1000 0 0\n";
  auto writeUsers = [&](uid_t effective) {
    std::ofstream(proc / "status") << "Name:\tgame\nUid:\t" << ::getuid() << "\t" << effective << "\t" << effective
                                   << "\t" << ::getuid() << "\n";
  };
  writeUsers(::getuid() == 0 ? 65534 : 0);
  std::ofstream(proc / "comm") << "game\n";
  std::ofstream(proc / "cmdline", std::ios::binary) << std::string("/opt/game/bin/game\0", 19);
  fs::create_symlink("/opt/game/bin/game", proc / "exe");

  WorkspaceOptions options;
  options.procRoot = dir_.string();
  options.includeProcess = [pid](pid_t candidate) { return candidate == pid; };
  LinuxWorkspace workspace(options);
  auto app = workspace.application(pid);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->signalRefusal(), SignalRefusal::otherUser);
  EXPECT_FALSE(app->terminate());
  EXPECT_FALSE(app->forceTerminate());
  EXPECT_FALSE(workspace.sendSignal(pid, SIGKILL));
  EXPECT_FALSE(workspace.sendSignal(pid, SIGTERM));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stubborn.isRunning());

  writeUsers(::getuid());
  EXPECT_EQ(app->signalRefusal(), std::nullopt);
  EXPECT_TRUE(app->forceTerminate());
  EXPECT_EQ(endingSignal(stubborn), SIGKILL);
}

}  // namespace
}  // namespace platform
