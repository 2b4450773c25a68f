// How the workspace names applications launched in every style: desktop entries as real
// packages write them, programs as small stand-ins of our own under the same shapes of
// path, and processes as a /proc-like fixture tree (their stat line, command line,
// environment, control groups, executable and working folder).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/fakes/capturing_log_sink.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/workspace/workspace.h"
#include "platform/workspace/workspace_index.h"
#include "platform/workspace/workspace_steam.h"
#include "platform/workspace/workspace_units.h"
#include "support/cgroup_hierarchy.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

// The processes are written with designated initializers, each naming only what sets
// it apart; every other member has its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::writeText;
using namespace std::string_literals;

// The names a control group's text gives, as the desktops and snapd name their units.
TEST(WorkspaceUnitsTest, UnitNamesCarryTheEntryIds) {
  struct Case {
    const char* what;
    std::string cgroup;
    std::vector<std::string> names;
  };
  const std::string user = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
  const std::vector<Case> cases = {
      {"GNOME Shell's scope", user + "app-gnome-org.gnome.Evince-4242.scope\n", {"org.gnome.Evince"}},
      {"an escaped dash", user + "app-gnome-firefox\\x2desr-4242.scope\n", {"firefox-esr"}},
      {"an unescaped dash after the launcher", user + "app-gnome-firefox-esr-4242.scope\n", {"firefox-esr"}},
      {"KDE's scope, no launcher", user + "app-org.kde.kpat-a1b2c3d4.scope\n", {"org.kde.kpat"}},
      {"a launcher's scope", user + "app-KDE-org.kde.okular-77.scope\n", {"org.kde.okular"}},
      {"GLib's service", user + "app-org.gnome.Nautilus@f00d.service\n", {"org.gnome.Nautilus"}},
      {"the older service scheme", user + "app-gnome-org.gnome.Evince-12345.service\n", {"org.gnome.Evince"}},
      {"a service without random", user + "app-org.kde.amarok.service\n", {"org.kde.amarok"}},
      {"Flatpak's scope", user + "app-flatpak-org.telegram.desktop-12.scope\n", {"org.telegram.desktop"}},
      {"an application's slice", user + "app-org.gnome.Terminal.slice/vte-spawn-1234.scope\n", {"org.gnome.Terminal"}},
      {"a unit below the application's", user + "app-gnome-org.example.Game-9.scope/worker\n", {"org.example.Game"}},
      {"the hybrid layout",
       "12:pids:/user.slice\n1:name=systemd:/user.slice/app-gnome-org.example.Hybrid-5.scope\n0::/\n",
       {"org.example.Hybrid"}},
      {"a controller's hierarchy is not the desktop's", "4:cpu:/app-gnome-org.example.Cpu-1.scope\n", {}},
      {"the session's own units", user + "../session.slice/org.gnome.Shell@x11.service\n", {}},
      {"app.slice alone", user + "dbus.service\n", {}},
      {"a snap's scope",
       user + "snap.firefox.firefox-2f4c9a8e-1b2c-4d5e-8f90-0a1b2c3d4e5f.scope\n",
       {"firefox", "firefox_firefox"}},
      {"a snap app with a dash",
       user + "snap.foo.my-app-2f4c9a8e-1b2c-4d5e-8f90-0a1b2c3d4e5f.scope\n",
       {"foo", "foo_my-app"}},
      {"a parallel snap's daemon",
       "0::/system.slice/snap.foo_beta.daemon.service\n",
       {"foo_beta", "foo", "foo+beta_daemon"}},
      {"a snap's hook", user + "snap.foo.hook.configure-2f4c9a8e-1b2c-4d5e-8f90-0a1b2c3d4e5f.scope\n", {"foo"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(workspace_detail::unitNames(test.cgroup).names, test.names) << test.what;
  }
  EXPECT_TRUE(workspace_detail::unitNames(user + "app-gnome-org.gnome.Evince-4242.scope\n").namesApplication);
  EXPECT_FALSE(workspace_detail::unitNames(user + "dbus.service\n").namesApplication);
}

// A /proc-like tree of processes of the current user.
class ProcTree {
 public:
  explicit ProcTree(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

  struct Process {
    pid_t pid = 0;
    pid_t parent = 1;
    fs::path exe;
    std::vector<std::string> commandLine;
    std::string environ;
    std::string cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
    fs::path cwd = "/";
    int startTime = 777;
  };

  void add(const Process& process) {
    const fs::path dir = root_ / std::to_string(process.pid);
    std::error_code ignored;
    fs::remove_all(dir, ignored);  // a process that takes the place of another
    const std::string comm = process.exe.filename().string().substr(0, 15);
    std::ostringstream stat;
    stat << process.pid << " (" << comm << ") S " << process.parent << " 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 "
         << process.startTime << " 1000 100 18446744073709551615 0 0 0";
    writeText(dir / "stat", stat.str());
    writeText(dir / "status", "Name:\t" + comm + "\nUid:\t" + std::to_string(::getuid()) + "\t0\t0\t0\n");
    writeText(dir / "comm", comm + "\n");
    writeText(dir / "environ", process.environ.empty() ? "HOME=/home/u\0"s : process.environ);
    writeText(dir / "cgroup", process.cgroup);
    std::string text;
    for (const auto& argument : process.commandLine) text += argument + '\0';
    writeText(dir / "cmdline", text);
    fs::create_symlink(process.exe, dir / "exe");
    fs::create_symlink(process.cwd, dir / "cwd");
  }
  void remove(pid_t pid) { fs::remove_all(root_ / std::to_string(pid)); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

class WorkspaceNamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::makeTemporaryFolder("workspace-naming");
    apps_ = dir_ / "applications";
    fs::create_directories(apps_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A program stand-in: a small executable file that is no ELF file and no script.
  fs::path program(const std::string& path) {
    writeText(dir_ / path, "stand-in for " + path + "\n", true);
    return dir_ / path;
  }
  fs::path shellScript(const std::string& path, const std::string& body) {
    writeText(dir_ / path, "#!/bin/sh\n" + body, true);
    return dir_ / path;
  }
  void entry(const std::string& relative, const std::string& exec, const std::string& extra = "") {
    writeText(apps_ / relative,
              "[Desktop Entry]\nType=Application\nName=" + relative + "\nExec=" + exec + "\n" + extra);
  }
  WorkspaceOptions options(const fs::path& procRoot) {
    WorkspaceOptions options;
    options.procRoot = procRoot.string();
    options.applicationFolders = {apps_.string()};
    options.childPath = (dir_ / "usr/games").string() + ":" + (dir_ / "usr/bin").string();
    return options;
  }
  LinuxWorkspace workspace(const fs::path& procRoot) { return LinuxWorkspace(options(procRoot)); }
  static std::vector<std::string> namesOf(const RunningApplications& apps, pid_t pid) {
    for (const auto& app : apps) {
      if (app->processIdentifier() == pid) return app->names();
    }
    return {"(not listed)"};
  }

  fs::path dir_;
  fs::path apps_;
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(WorkspaceNamingTest, EveryLaunchStyleIsNamedByItsEntry) {
  const std::string d = dir_.string();
  // Wrappers: one that runs its game as a child, one that execs a VM with its jar, one
  // that execs the engine; a GOG-style start.sh with blanks in its folder.
  const auto zeroAd = shellScript("usr/games/0ad", "\"" + d + "/usr/games/pyrogenesis\" \"$@\"\n");
  const auto pyrogenesis = program("usr/games/pyrogenesis");
  const auto jar = program("usr/share/games/freecol/FreeCol.jar");
  shellScript("usr/games/freecol",
              "cd /usr/share/games/freecol\nexec java -Xmx512M -jar " + jar.string() + " \"$@\"\n");
  const auto java = program("usr/bin/java");
  const auto sauerClient = program("usr/lib/games/sauerbraten/sauer_client");
  shellScript("usr/games/sauerbraten", "exec " + sauerClient.string() + " -q$HOME/.sauerbraten \"$@\"  # engine\n");
  const auto gog = shellScript("home/u/GOG Games/X/start.sh", "./game/x86_64 \"$@\"\n");
  const auto gogGame = program("home/u/GOG Games/X/game/x86_64");
  entry("0ad.desktop", "0ad %F");
  entry("freecol.desktop", "freecol");
  entry("sauerbraten.desktop", "sauerbraten");
  entry("gog_x.desktop", "\"" + gog.string() + "\" \"\"");
  // Steam, a snap, a KDE entry, Wine's subfolder, runtimes and a fixed script.
  const auto steam = program("usr/games/steam");
  const auto dota = program("home/u/.steam/steamapps/common/dota 2 beta/game/bin/linuxsteamrt64/dota2");
  entry("steam_app_570.desktop", "steam steam://rungameid/570");
  const auto snap = program("usr/bin/snap");
  fs::create_directories(dir_ / "snap/bin");
  fs::create_symlink(snap, dir_ / "snap/bin/firefox");
  entry("firefox_firefox.desktop",
        "env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/firefox_firefox.desktop " + d +
            "/snap/bin/firefox %u");
  const auto kpat = program("usr/games/kpat");
  entry("org.kde.kpat.desktop", "kpat -qwindowtitle %c %u");
  const auto wineGame = program("home/u/.wine/drive_c/Game/game.exe");
  entry("wine/Programs/Game.desktop", "env WINEPREFIX=/home/u/.wine " + wineGame.string());
  const auto python = program("usr/bin/python3.11");
  const auto love = program("usr/bin/love");
  entry("org.python.Python.desktop", python.string(), "NoDisplay=true\n");
  entry("org.love2d.love.desktop", love.string() + " %f");
  const auto runGame = program("usr/share/games/pygame/run_game.py");
  entry("org.example.PyGame.desktop", "python3.11 " + runGame.string() + " %f");
  // Scripts run from their own folder, behind options that take a value.
  const auto perl = program("usr/bin/perl");
  const auto bash = program("usr/bin/bash");
  const auto node = program("usr/bin/node");
  writeText(dir_ / "usr/share/games/plgame/game.pl", "#!/usr/bin/perl\n", true);
  writeText(dir_ / "usr/share/games/shgame/game.sh", "#!/bin/bash\n", true);
  writeText(dir_ / "usr/share/games/jsgame/game.js", "#!/usr/bin/node\n", true);
  entry("plgame.desktop", (dir_ / "usr/share/games/plgame/game.pl").string());
  entry("shgame.desktop", (dir_ / "usr/share/games/shgame/game.sh").string());
  entry("jsgame.desktop", (dir_ / "usr/share/games/jsgame/game.js").string());
  // A chain of five "#!" scripts, as deep as the kernel goes.
  fs::path last = "/bin/sh";
  std::vector<std::string> chain;
  for (int level = 5; level >= 1; --level) {
    const auto file = dir_ / ("usr/games/chain" + std::to_string(level));
    writeText(file, "#!" + last.string() + "\n", true);
    last = file;
    chain.push_back(file.string());
  }
  entry("chain.desktop", last.string());  // chain1, whose "#!" names chain2, ...

  ProcTree proc(dir_ / "proc");
  const std::string unit = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
  // 0ad from a terminal: the wrapper shell, the game it started, and the game's helper.
  proc.add({.pid = 100, .exe = "/bin/sh", .commandLine = {"/bin/sh", zeroAd.string()}});
  proc.add({.pid = 101, .parent = 100, .exe = pyrogenesis, .commandLine = {pyrogenesis.string()}});
  proc.add({.pid = 102, .parent = 101, .exe = pyrogenesis, .commandLine = {"pyrogenesis", "--helper"}});
  // A child that the desktop put in an application's unit of its own: names only add.
  proc.add({.pid = 103,
            .parent = 100,
            .exe = kpat,
            .commandLine = {"kpat"},
            .cgroup = unit + "app-gnome-org.example.Other-7.scope\n"});
  // FreeCol after its wrapper's exec: the VM with the jar.
  proc.add({.pid = 110, .exe = java, .commandLine = {"java", "-Xmx512M", "-jar", jar.string()}});
  proc.add({.pid = 111, .exe = java, .commandLine = {"java", "-jar", "/home/u/homework.jar"}});
  proc.add({.pid = 112, .exe = sauerClient, .commandLine = {sauerClient.string(), "-q/home/u/.sauerbraten"}});
  // The GOG game, as its start.sh runs it from its folder.
  proc.add({.pid = 120, .exe = "/bin/sh", .commandLine = {"/bin/sh", gog.string(), ""}, .cwd = gog.parent_path()});
  proc.add({.pid = 121, .parent = 120, .exe = gogGame, .commandLine = {"./game/x86_64", ""}, .cwd = gog.parent_path()});
  // Steam's client, and the game it runs.
  proc.add({.pid = 130, .exe = steam, .commandLine = {"steam", "steam://rungameid/570"}});
  proc.add({.pid = 131,
            .parent = 130,
            .exe = dota,
            .commandLine = {dota.string()},
            .environ = "SteamAppId=570\0SteamGameId=570\0"s});
  proc.add({.pid = 132, .exe = dota, .commandLine = {dota.string()}, .environ = "SteamGameId=570\0"s});
  // The snap's session helper, and the snap's application in its unit.
  proc.add({.pid = 140, .exe = snap, .commandLine = {"/usr/bin/snap", "userd"}});
  proc.add({.pid = 141,
            .exe = program("snap/firefox/4242/usr/lib/firefox/firefox"),
            .commandLine = {"firefox"},
            .cgroup = unit + "snap.firefox.firefox-2f4c9a8e-1b2c-4d5e-8f90-0a1b2c3d4e5f.scope\n"});
  // kpat started plainly; Wine's game; the runtimes.
  proc.add({.pid = 150, .exe = kpat, .commandLine = {"kpat"}});
  proc.add({.pid = 151, .exe = wineGame, .commandLine = {wineGame.string()}});
  proc.add({.pid = 152, .exe = python, .commandLine = {"python3.11", "/home/u/homework.py"}});
  proc.add({.pid = 153, .exe = love, .commandLine = {"love", "/home/u/mygame.love"}});
  proc.add({.pid = 154,
            .exe = python,
            .commandLine = {"python3.11", "-X", "dev", "-W", "ignore", "run_game.py"},
            .cwd = runGame.parent_path()});
  // Scripts run from their folders, options with values before them.
  proc.add({.pid = 160,
            .exe = perl,
            .commandLine = {"perl", "-I", "lib", "game.pl"},
            .cwd = dir_ / "usr/share/games/plgame"});
  proc.add({.pid = 161,
            .exe = bash,
            .commandLine = {"bash", "--rcfile", "/dev/null", "game.sh"},
            .cwd = dir_ / "usr/share/games/shgame"});
  proc.add({.pid = 162,
            .exe = node,
            .commandLine = {"node", "--require", "m", "game.js"},
            .cwd = dir_ / "usr/share/games/jsgame"});
  // The chain: the kernel ran /bin/sh with the scripts, the last one first.
  std::vector<std::string> chainLine = {"/bin/sh"};
  chainLine.insert(chainLine.end(), chain.begin(), chain.end());
  proc.add({.pid = 170, .exe = "/bin/sh", .commandLine = chainLine});

  auto apps = workspace(proc.root()).runningApplications();

  struct Row {
    const char* what;
    pid_t pid;
    std::vector<std::string> named;
    std::vector<std::string> notNamed;
  };
  const std::vector<Row> rows = {
      {"a wrapper script", 100, {"0ad"}, {}},
      {"the game the wrapper started", 101, {"0ad", "pyrogenesis"}, {}},
      {"what the game started in turn", 102, {"0ad"}, {}},
      {"a child in a unit of its own", 103, {"org.example.Other", "0ad"}, {}},
      {"a wrapper's exec of a VM with its jar", 110, {"freecol"}, {}},
      {"the same VM with another jar", 111, {}, {"freecol"}},
      {"a wrapper's exec of the engine", 112, {"sauerbraten"}, {}},
      {"a GOG start.sh", 120, {"gog_x"}, {}},
      {"the GOG game it started", 121, {"gog_x"}, {}},
      {"the Steam client", 130, {"steam"}, {"steam_app_570"}},
      {"the Steam game", 131, {"steam_app_570"}, {}},
      {"the Steam game by SteamGameId", 132, {"steam_app_570"}, {}},
      {"snap's own helper", 140, {"snap"}, {"firefox_firefox"}},
      {"the snap's application", 141, {"firefox", "firefox_firefox"}, {}},
      {"a KDE entry's program started plainly", 150, {"org.kde.kpat"}, {}},
      {"Wine's entry in a subfolder", 151, {"wine-Programs-Game"}, {}},
      {"a runtime's own entry", 152, {"python3.11"}, {"org.python.Python"}},
      {"a runtime's entry with a file code", 153, {"love"}, {"org.love2d.love"}},
      {"a fixed script run from its folder", 154, {"org.example.PyGame"}, {}},
      {"perl -I lib", 160, {"plgame"}, {}},
      {"bash --rcfile", 161, {"shgame"}, {}},
      {"node --require", 162, {"jsgame"}, {}},
      {"five levels of #!", 170, {"chain", "chain1"}, {}},
  };
  for (const auto& row : rows) {
    const auto names = namesOf(apps, row.pid);
    for (const auto& name : row.named) EXPECT_TRUE(contains(names, name)) << row.what << ": no " << name;
    for (const auto& name : row.notNamed) EXPECT_FALSE(contains(names, name)) << row.what << ": " << name;
  }
}

TEST_F(WorkspaceNamingTest, ACopyOfAProgramIsThatProgramByItsBuildId) {
  // A real ELF program with a build-id note, copied under the entry's path and again
  // under another name; a script has none, so its copy stays another program.
  const fs::path elf = fs::canonical("/bin/sleep");
  fs::create_directories(dir_ / "usr/games");
  fs::copy_file(elf, dir_ / "usr/games/supertux2");
  fs::copy_file(elf, dir_ / "st");
  const auto script = shellScript("usr/games/scripted", "exit 0\n");
  fs::copy_file(script, dir_ / "scripted-copy");
  entry("supertux2.desktop", "supertux2");
  entry("scripted.desktop", "scripted");

  ProcTree proc(dir_ / "proc");
  proc.add({.pid = 200, .exe = dir_ / "st", .commandLine = {"./st"}});
  proc.add({.pid = 201, .exe = "/bin/sh", .commandLine = {"/bin/sh", (dir_ / "scripted-copy").string()}});
  auto apps = workspace(proc.root()).runningApplications();

  EXPECT_TRUE(contains(namesOf(apps, 200), "supertux2"));
  EXPECT_FALSE(contains(namesOf(apps, 201), "scripted"));
}

TEST_F(WorkspaceNamingTest, AFolderBeyondItsLimitsIsReadInPartWithALine) {
  for (int i = 0; i < 30; ++i) entry("many/e" + std::to_string(i) + ".desktop", "true", std::string(1000, '#') + "\n");
  CapturedOutput printed;

  auto byCount = workspace_detail::indexDesktopEntries({apps_.string()}, "/bin", {.entriesPerFolder = 10});
  auto byBytes = workspace_detail::indexDesktopEntries({apps_.string()}, "/bin", {.bytesPerFolder = 5000});
  auto whole = workspace_detail::indexDesktopEntries({apps_.string()}, "/bin");

  auto claims = [](const workspace_detail::EntryIndex& index) {
    std::size_t count = 0;
    for (const auto& [file, names] : index.byFile) count += names.size();
    return count;
  };
  EXPECT_EQ(claims(byCount), 10u);
  EXPECT_EQ(claims(byBytes), 4u);
  EXPECT_EQ(claims(whole), 30u);
  const auto lines = printed.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Desktop entries: " + apps_.string() +
                          " holds more than is read; only its first 10 entries "
                          "name applications");
  EXPECT_EQ(lines[1], "Desktop entries: " + apps_.string() +
                          " holds more than is read; only its first 4 entries "
                          "name applications");
}

// One row of a naming table: a process, the names it must bear and those it must not.
struct NamingRow {
  const char* what;
  pid_t pid;
  std::vector<std::string> named;
  std::vector<std::string> notNamed;
};

void expectRows(const RunningApplications& apps, const std::vector<NamingRow>& rows, const char* when = "") {
  for (const auto& row : rows) {
    std::vector<std::string> names;
    for (const auto& app : apps) {
      if (app->processIdentifier() == row.pid) names = app->names();
    }
    for (const auto& name : row.named) EXPECT_TRUE(contains(names, name)) << when << row.what << ": no " << name;
    for (const auto& name : row.notNamed) EXPECT_FALSE(contains(names, name)) << when << row.what << ": " << name;
  }
}

// A wrapper game started from a terminal application, which puts each tab in a unit of
// its own: the game bears the wrapper's entry id as well as the terminal's, and keeps
// it after the wrapper has ended; what it starts later does too.
TEST_F(WorkspaceNamingTest, AWrappersIdPassesThroughAnyUnitAndOutlivesTheWrapper) {
  const auto start = shellScript("home/u/Games/X/start.sh", "./game/x86_64 \"$@\"\n");
  const auto game = program("home/u/Games/X/game/x86_64");
  const auto bash = program("usr/bin/bash");
  entry("gog_x.desktop", start.string());
  const std::string tab =
      "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/vte-spawn-1a2b.scope\n";
  ProcTree proc(dir_ / "proc");
  proc.add({.pid = 300, .exe = bash, .commandLine = {"bash"}, .cgroup = tab});
  proc.add({.pid = 301, .parent = 300, .exe = "/bin/sh", .commandLine = {"/bin/sh", start.string()}, .cgroup = tab});
  proc.add({.pid = 302, .parent = 301, .exe = game, .commandLine = {"./game/x86_64"}, .cgroup = tab});
  proc.add({.pid = 303, .parent = 302, .exe = game, .commandLine = {"x86_64", "--worker"}, .cgroup = tab});
  proc.add({.pid = 305, .parent = 300, .exe = bash, .commandLine = {"bash", "homework.sh"}, .cgroup = tab});
  auto workspace = this->workspace(proc.root());

  const std::vector<NamingRow> running = {
      {"the terminal's shell", 300, {"org.gnome.Terminal"}, {"gog_x"}},
      {"the wrapper", 301, {"gog_x", "org.gnome.Terminal"}, {}},
      {"the game in the terminal's unit", 302, {"gog_x", "org.gnome.Terminal", "x86_64"}, {}},
      {"what the game started", 303, {"gog_x"}, {}},
      {"another command of the tab", 305, {"org.gnome.Terminal"}, {"gog_x"}},
  };
  expectRows(workspace.runningApplications(), running, "wrapper running: ");

  // The wrapper ends: its game is handed to the user's manager; the game starts
  // another program in its place and a new helper; pid 303 is reused by another program.
  proc.remove(301);
  proc.add({.pid = 302, .parent = 1, .exe = game, .commandLine = {"./game/x86_64", "--level", "2"}, .cgroup = tab});
  proc.add({.pid = 304, .parent = 302, .exe = game, .commandLine = {"x86_64", "--worker"}, .cgroup = tab});
  proc.add({.pid = 303, .parent = 300, .exe = bash, .commandLine = {"bash"}, .cgroup = tab, .startTime = 900});
  const std::vector<NamingRow> ended = {
      {"the game after its wrapper", 302, {"gog_x"}, {}},
      {"a helper started after the wrapper ended", 304, {"gog_x"}, {}},
      {"a recycled pid", 303, {"org.gnome.Terminal"}, {"gog_x"}},
      {"the terminal's shell", 300, {}, {"gog_x"}},
  };
  expectRows(workspace.runningApplications(), ended, "wrapper ended: ");
}

// Runtimes on an entry script's `exec` line, reached through links and alternatives,
// are never the entry's program; what they run is, and a runtime's own entry names
// nothing. Debian's Mono runs as mono-sgen behind /usr/bin/cli and /usr/bin/mono.
TEST_F(WorkspaceNamingTest, ARuntimeIsNeverAnEntrysProgramWhatItRunsIs) {
  const std::string d = dir_.string();
  const auto monoSgen = program("usr/bin/mono-sgen");
  fs::create_directories(dir_ / "etc/alternatives");
  fs::create_symlink(monoSgen, dir_ / "etc/alternatives/cli");
  fs::create_symlink(dir_ / "etc/alternatives/cli", dir_ / "usr/bin/cli");
  fs::create_symlink(monoSgen, dir_ / "usr/bin/mono");
  const auto keepass = program("usr/lib/keepass2/KeePass.exe");
  shellScript("usr/bin/keepass2", "exec " + d + "/usr/bin/cli " + keepass.string() + " \"$@\"\n");
  entry("keepass2.desktop", "keepass2");
  const auto gbrainy = program("usr/lib/gbrainy/gbrainy.exe");
  shellScript("usr/games/gbrainy", "MONO_EXE=\"" + gbrainy.string() +
                                       "\"\nexport MONO_OPTIONS=${MONO_OPTIONS:-}\n"
                                       "exec -a gbrainy mono $MONO_OPTIONS $MONO_EXE \"$@\"\n");
  entry("gbrainy.desktop", "gbrainy");
  const auto python = program("usr/bin/python3.11");
  fs::create_symlink(python, dir_ / "usr/bin/python3");
  const auto env = program("usr/bin/env");
  const auto runPy = program("usr/share/pyquest/run.py");
  shellScript("usr/games/pyquest", "exec " + env.string() + " " + d + "/usr/bin/python3 " + runPy.string() + "\n");
  entry("pyquest.desktop", "pyquest");
  entry("python3.11.desktop", python.string(), "NoDisplay=true\n");

  ProcTree proc(dir_ / "proc");
  const std::string own = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-gbrainy-9.scope\n";
  proc.add({.pid = 400, .exe = monoSgen, .commandLine = {d + "/usr/bin/cli", keepass.string()}});
  proc.add({.pid = 401, .exe = monoSgen, .commandLine = {"gbrainy", gbrainy.string()}});
  proc.add({.pid = 402, .exe = monoSgen, .commandLine = {"mono", "--debug", "/home/u/other.exe"}});
  proc.add({.pid = 403, .exe = monoSgen, .commandLine = {"gbrainy", gbrainy.string()}, .cgroup = own});
  proc.add({.pid = 404, .exe = python, .commandLine = {"python3.11", "/home/u/homework.py"}});
  proc.add({.pid = 405, .exe = python, .commandLine = {"python3", runPy.string()}});
  proc.add({.pid = 406, .exe = "/bin/sh", .commandLine = {"/bin/sh", (dir_ / "usr/bin/keepass2").string()}});

  const std::vector<NamingRow> rows = {
      {"KeePass through cli", 400, {"keepass2", "KeePass.exe"}, {"gbrainy"}},
      {"gbrainy as its script's exec -a runs it", 401, {"gbrainy", "gbrainy.exe"}, {"keepass2"}},
      {"another Mono program", 402, {"mono-sgen"}, {"keepass2", "gbrainy", "cli", "mono"}},
      {"gbrainy in its own GNOME scope", 403, {"gbrainy"}, {"keepass2"}},
      {"a homework script under the runtime of a runtime's entry", 404, {}, {"python3.11", "pyquest"}},
      {"the script env and python3 run", 405, {"pyquest", "run.py"}, {"python3.11"}},
      {"KeePass's wrapper", 406, {"keepass2"}, {}},
  };
  expectRows(workspace(proc.root()).runningApplications(), rows);
}

// Steam's libraries as Steam lays them out: the root with its libraryfolders.vdf, and a
// second library on another disk.
struct SteamLayout {
  fs::path root;     // ~/.local/share/Steam
  fs::path link;     // ~/.steam/steam, a link to it
  fs::path library;  // /mnt/games/SteamLibrary
};

SteamLayout makeSteam(const fs::path& dir) {
  SteamLayout steam{dir / "home/u/.local/share/Steam", dir / "home/u/.steam/steam", dir / "mnt/games/SteamLibrary"};
  fs::create_directories(steam.link.parent_path());
  fs::create_directories(steam.root);
  fs::create_symlink(steam.root, steam.link);
  writeText(steam.root / "steamapps/libraryfolders.vdf",
            "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.root.string() +
                "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"620\"\t\t\"123\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                steam.library.string() + "\"\n\t\t\"label\"\t\t\"\"\n\t}\n}\n");
  writeText(
      steam.library / "steamapps/appmanifest_570.acf",
      "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota 2\"\n\t\"installdir\"\t\t\"dota 2 beta\"\n}\n");
  writeText(steam.root / "steamapps/appmanifest_620.acf",
            "// written by Steam\n\"AppState\" { \"appid\" \"620\" \"InstallDir\" \"Portal 2\" }\n");
  writeText(steam.root / "steamapps/appmanifest_666.acf", "\"AppState\" { \"installdir\" \"../../..\" }\n");
  return steam;
}

TEST_F(WorkspaceNamingTest, ASteamGameIsNamedByItsInstallFolder) {
  const auto steam = makeSteam(dir_);
  entry("Dota 2.desktop", "steam steam://rungameid/570");
  entry("Portal 2.desktop", "steam steam://rungameid/620");
  entry("Evil.desktop", "steam steam://rungameid/666");
  const auto common = steam.library / "steamapps/common";
  const auto dota = program(fs::relative(common / "dota 2 beta/game/bin/linuxsteamrt64/dota2", dir_).string());
  const auto lookalike = program(fs::relative(common / "dota 2 beta2/dota2", dir_).string());
  const auto client = program(fs::relative(steam.root / "ubuntu12_32/steam", dir_).string());
  const auto preloader =
      program(fs::relative(steam.root / "steamapps/common/Proton 8.0/files/bin/wine64-preloader", dir_).string());
  const std::string portalExe = "Z:" + (steam.root / "steamapps/common/Portal 2/portal2.exe").string();
  std::string windowsPath = portalExe;
  std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');

  ProcTree proc(dir_ / "proc");
  // The game's launch options changed its SteamAppId; the Steam client itself.
  proc.add({.pid = 500, .exe = dota, .commandLine = {dota.string()}, .environ = "SteamAppId=999\0"s});
  proc.add({.pid = 501, .exe = client, .commandLine = {client.string(), "steam://rungameid/570"}});
  proc.add({.pid = 502, .exe = preloader, .commandLine = {windowsPath}, .environ = "SteamAppId=0\0"s});
  proc.add({.pid = 503, .exe = lookalike, .commandLine = {lookalike.string()}});
  proc.add({.pid = 504, .exe = "/bin/sh", .commandLine = {"/bin/sh"}, .cwd = common / "dota 2 beta"});
  auto options = this->options(proc.root());
  options.steamRoots = {steam.link.string(), steam.root.string()};
  LinuxWorkspace workspace(std::move(options));

  const std::vector<NamingRow> rows = {
      {"a game whose SteamAppId was changed", 500, {"Dota 2"}, {"Portal 2"}},
      {"the Steam client", 501, {}, {"Dota 2", "Portal 2", "Evil"}},
      {"a Proton game named by its Windows path", 502, {"Portal 2"}, {"Dota 2"}},
      {"a folder that merely starts like the game's", 503, {}, {"Dota 2"}},
      {"a shell whose working folder is the game's", 504, {}, {"Dota 2", "Evil"}},
  };
  expectRows(workspace.runningApplications(), rows);
}

TEST(WorkspaceSteamTest, KeyValuesAreReadRobustlyAndBounded) {
  using workspace_detail::parseKeyValues;
  struct Case {
    const char* what;
    std::string text;
    std::string path;  // keys separated by '/'
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"nested groups", "\"a\" { \"b\" { \"c\" \"x\" } }", "a/b/c", "x"},
      {"keys without case", "\"AppState\" { \"InstallDir\" \"y\" }", "appstate/installdir", "y"},
      {"escapes and comments", "// c\n\"a\" { \"b\" \"q\\\"\\\\\" } // end", "a/b", "q\"\\"},
      {"bare words", "a { b c }", "a/b", "c"},
      {"an open quote ends the text", "\"a\" { \"b\" \"c", "a/b", std::nullopt},
      {"what came before a broken part stays", "\"a\" { \"b\" \"1\" } }}} \"z\" ", "a/b", "1"},
      {"a group too deep", std::string(40, '{'), "a", std::nullopt},
      {"a value that is a group", "\"a\" { \"b\" { } }", "a/b", ""},
  };
  for (const auto& c : cases) {
    const auto root = parseKeyValues(c.text);
    const workspace_detail::KeyValues* node = &root;
    std::istringstream keys(c.path);
    for (std::string key; node != nullptr && std::getline(keys, key, '/');) node = node->find(key);
    if (!c.value) {
      EXPECT_EQ(node, nullptr) << c.what;
    } else {
      ASSERT_NE(node, nullptr) << c.what;
      EXPECT_EQ(node->text, *c.value) << c.what;
    }
  }
  // Limits: a text of many nodes is read up to the bound.
  std::string many = "\"a\" {";
  for (int i = 0; i < 100; ++i) many += " \"k" + std::to_string(i) + "\" \"v\"";
  many += " }";
  const auto bounded = parseKeyValues(many, {.nodes = 10});
  ASSERT_NE(bounded.find("a"), nullptr);
  EXPECT_LE(bounded.find("a")->children.size(), 10u);
}

// A blocked identifier stays bound to what its entry named: after the entry is edited
// or deleted, and after a restart of the agent (a new workspace over the same file).
TEST_F(WorkspaceNamingTest, ABlockedIdStaysBoundAcrossEntryEditsDeletionsAndRestarts) {
  const auto steam = makeSteam(dir_);
  const auto wineGame = program("home/u/.wine/drive_c/Game/game.exe");
  const auto start = shellScript("home/u/Games/X/start.sh", "exec ./game/x86_64 \"$@\"\n");
  const auto gogGame = program("home/u/Games/X/game/x86_64");
  const auto freecolJar = program("usr/share/games/freecol/FreeCol.jar");
  const auto java = program("usr/bin/java");
  shellScript("usr/games/freecol", "exec java -jar " + freecolJar.string() + "\n");
  entry("wine/Programs/Game.desktop", "env WINEPREFIX=/home/u/.wine " + wineGame.string());
  entry("Dota 2.desktop", "steam steam://rungameid/570");
  entry("gog_x.desktop", "\"" + start.string() + "\"");
  entry("freecol.desktop", "freecol");
  const auto dota = program(
      fs::relative(steam.library / "steamapps/common/dota 2 beta/game/bin/linuxsteamrt64/dota2", dir_).string());
  const auto other = program("usr/games/other");
  const auto edited = program("usr/games/freecol-edited");

  ProcTree proc(dir_ / "proc");
  proc.add({.pid = 606, .exe = edited, .commandLine = {"freecol-edited"}});
  proc.add({.pid = 600, .exe = wineGame, .commandLine = {wineGame.string()}});
  proc.add({.pid = 601, .exe = dota, .commandLine = {dota.string()}, .environ = "SteamAppId=42\0"s});
  proc.add({.pid = 602, .exe = other, .commandLine = {"other"}, .environ = "SteamAppId=570\0"s});
  proc.add({.pid = 603, .exe = "/bin/sh", .commandLine = {"/bin/sh", start.string()}});
  proc.add({.pid = 604, .exe = java, .commandLine = {"java", "-jar", freecolJar.string()}});
  proc.add({.pid = 605, .exe = other, .commandLine = {"other", "--homework"}});
  auto options = this->options(proc.root());
  options.steamRoots = {steam.root.string()};
  options.bindingsFile = (dir_ / "state/Application Support/agent/application-bindings").string();
  const std::set<std::string> blocked = {"wine-Programs-Game", "Dota 2", "gog_x", "freecol", "not-an-entry"};
  const std::vector<NamingRow> bound = {
      {"Wine's game", 600, {"wine-Programs-Game"}, {}},
      {"the Steam game in its folder", 601, {"Dota 2"}, {}},
      {"the Steam game by its id", 602, {"Dota 2"}, {}},
      {"the GOG wrapper", 603, {"gog_x"}, {}},
      {"the VM with FreeCol's jar", 604, {"freecol"}, {}},
      {"an unrelated program", 605, {}, {"wine-Programs-Game", "Dota 2", "gog_x", "freecol"}},
  };
  {
    LinuxWorkspace first(options);
    expectRows(first.runningApplications(), bound, "before: ");
    first.bindIdentifiers(blocked);
  }
  // The child deletes the entries and edits one to run something else.
  fs::remove(apps_ / "wine/Programs/Game.desktop");
  fs::remove(apps_ / "gog_x.desktop");
  fs::remove(steam.library / "steamapps/appmanifest_570.acf");
  entry("Dota 2.desktop", "steam steam://rungameid/999");
  entry("freecol.desktop", edited.string());
  {
    LinuxWorkspace restarted(options);
    expectRows(restarted.runningApplications(), bound, "after a restart: ");
    // The edited entry's new program is its too (names only add).
    EXPECT_TRUE(contains(namesOf(restarted.runningApplications(), 606), "freecol"));
    // No rules known yet (an empty set) keeps every binding; then the rules drop gog_x.
    restarted.bindIdentifiers({});
    restarted.bindIdentifiers({"wine-Programs-Game", "Dota 2", "freecol"});
  }
  LinuxWorkspace again(options);
  const auto apps = again.runningApplications();
  expectRows(apps, {bound[0], bound[1], bound[2], bound[4]}, "after the rules changed: ");
  EXPECT_FALSE(contains(namesOf(apps, 603), "gog_x"));
}

// An entry deleted before any rule named it, but seen by an earlier index of this run:
// the rule that comes later still binds its identifier to what it named.
TEST_F(WorkspaceNamingTest, ARuleAfterTheEntryWasDeletedBindsWhatItLastNamed) {
  using workspace_detail::indexDesktopEntries;
  const auto game = program("usr/games/supertux2");
  const auto kept = program("usr/games/kept");
  entry("supertux2.desktop", game.string());
  entry("kept.desktop", kept.string());
  const auto seen = indexDesktopEntries({apps_.string()}, "/bin");
  fs::remove(apps_ / "supertux2.desktop");
  auto later = indexDesktopEntries({apps_.string()}, "/bin");
  workspace_detail::carryVanished(seen, later);
  EXPECT_TRUE(later.vanished.contains("supertux2"));
  EXPECT_FALSE(later.vanished.contains("kept"));

  workspace_detail::Bindings bindings("");
  bindings.bind({"supertux2"}, &later);
  const auto next = indexDesktopEntries({apps_.string()}, "/bin", {}, {{}, &bindings});
  const auto claims = next.byFile.find(*workspace_detail::identityOf(game.string()));
  ASSERT_NE(claims, next.byFile.end());
  EXPECT_EQ(claims->second.front().id, "supertux2");
  // Carried on by each index after, but never past its bound.
  auto third = indexDesktopEntries({apps_.string()}, "/bin");
  workspace_detail::carryVanished(later, third);
  EXPECT_TRUE(third.vanished.contains("supertux2"));
}

TEST_F(WorkspaceNamingTest, BindingsAreBoundedAndABrokenFileIsNone) {
  const auto game = program("usr/games/game");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < workspace_detail::Bindings::kMaxIds + 20; ++i) {
    entry("g" + std::to_string(i) + ".desktop", game.string() + " --level " + std::to_string(i));
    ids.insert("g" + std::to_string(i));
  }
  const std::string file = (dir_ / "state/bindings").string();
  {
    workspace_detail::Bindings bindings(file);
    auto index = workspace_detail::indexDesktopEntries({apps_.string()}, "/bin", {}, {{}, &bindings});
    bindings.bind(ids, &index);
    EXPECT_EQ(bindings.bound().size(), workspace_detail::Bindings::kMaxIds);
  }
  EXPECT_EQ(workspace_detail::Bindings(file).bound().size(), workspace_detail::Bindings::kMaxIds);
  for (const std::string text : {"", "another layout\nid\tx\n", "mopet-application-bindings 1\nprogram\t/x\t\t0\n"}) {
    writeText(file, text);
    EXPECT_TRUE(workspace_detail::Bindings(file).bound().empty()) << text;
  }
}

std::pair<fs::path, std::string> systemdHierarchy() {
  return test_support::systemdHierarchy(test_support::PreferHierarchy::unified);
}

TEST_F(WorkspaceNamingTest, AProcessInARealDesktopUnitCarriesItsEntryId) {
  const auto [mount, own] = systemdHierarchy();
  if (mount.empty()) GTEST_SKIP() << "no cgroup v2 or name=systemd hierarchy is mounted";
  const fs::path unit = mount / fs::path(own).relative_path() /
                        ("app-gnome-org.example.RealUnit-" + std::to_string(::getpid()) + ".scope");
  std::error_code error;
  if (!fs::create_directory(unit, error)) {
    GTEST_SKIP() << "this user may not make a control group here (" << unit << ": " << error.message() << ")";
  }
  struct Cleanup {
    fs::path unit;
    Process child;
    ~Cleanup() {
      if (child.isRunning() && child.sendSignal(SIGKILL)) child.waitUntilExit();
      std::error_code ignored;
      fs::remove(unit, ignored);
    }
  } made{unit, {}};
  Process& child = made.child;
  child.executablePath = "/bin/sleep";
  child.arguments = {"30"};
  child.standardInput = NullDevice{};
  ASSERT_TRUE(child.run());
  const pid_t pid = child.processIdentifier();
  std::ofstream procs(unit / "cgroup.procs");
  procs << pid << "\n" << std::flush;
  if (!procs) GTEST_SKIP() << "this user may not move a process into " << unit;
  WorkspaceOptions options;
  options.applicationFolders = {apps_.string()};
  options.includeProcess = [pid](pid_t candidate) { return candidate == pid; };
  LinuxWorkspace workspace(std::move(options));
  const auto names = namesOf(workspace.runningApplications(), pid);

  EXPECT_TRUE(contains(names, "org.example.RealUnit")) << ::testing::PrintToString(names);
}

}  // namespace
}  // namespace platform
