// The status item, its menu, the preferences window and the prompt on a real desktop:
// an X server (Xvfb) and a session bus of the test's own, with a stand-in for the
// panel's status-item host (python-dbusmock as org.kde.StatusNotifierWatcher). The
// test calls the item as a panel does (gdbus), and looks at the windows through GTK.
// And the executable with no display and no bus: headless, with one line saying so.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/app_delegate.h"
#include "agent/date_time_view.h"
#include "agent/preferences.h"
#include "agent/tests/support/agent_fixture.h"
#include "platform/desktop/desktop_presenter.h"
#include "platform/process.h"
#include "platform/ui/ui_nib.h"
#include "support/system_probes.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn's environment

#if defined(__SANITIZE_THREAD__)
// GLib, GIO (its bus thread), the toolkit above them and the X and font libraries it
// uses are not built with the thread sanitizer: their own locks and atomics are invisible to it, so what they do inside
// themselves reads as races. Our side stays checked: none of our code runs on their
// threads.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgtk-3.so.0\n"
         "called_from_lib:libgdk-3.so.0\n"
         "called_from_lib:libayatana-appindicator3.so.1\n"
         "called_from_lib:libdbusmenu-glib.so.4\n"
         "called_from_lib:libdbusmenu-gtk3.so.4\n"
         "called_from_lib:libgdk_pixbuf-2.0.so.0\n"
         "called_from_lib:libpango-1.0.so.0\n"
         "called_from_lib:libpangoft2-1.0.so.0\n"
         "called_from_lib:libpangocairo-1.0.so.0\n"
         "called_from_lib:libcairo.so.2\n"
         "called_from_lib:libatk-1.0.so.0\n"
         "called_from_lib:libatk-bridge-2.0.so.0\n"
         "called_from_lib:libX11.so.6\n"
         "called_from_lib:libXext.so.6\n"
         "called_from_lib:libXi.so.6\n"
         "called_from_lib:libXfixes.so.3\n"
         "called_from_lib:libXcursor.so.1\n"
         "called_from_lib:libXdamage.so.1\n"
         "called_from_lib:libXcomposite.so.1\n"
         "called_from_lib:libXrandr.so.2\n"
         "called_from_lib:libXinerama.so.1\n"
         "called_from_lib:libXrender.so.1\n"
         "called_from_lib:libxcb.so.1\n"
         "called_from_lib:libGLX.so.0\n"
         "called_from_lib:libGLX_mesa.so.0\n"
         "called_from_lib:libepoxy.so.0\n"
         "called_from_lib:libharfbuzz.so.0\n"
         "called_from_lib:libfreetype.so.6\n"
         "called_from_lib:libfontconfig.so.1\n";
}
#endif

namespace {

using agenttest::AgentFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/Velmor_Mopet_Agent";
constexpr const char* kMenuPath = "/so/velmorhome/mopet/agent/Menu";

using test_support::dbusmockPython;
using test_support::onPath;

// A command's standard output.
std::string run(const std::string& command) { return test_support::commandOutput(command, true); }

pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, int extraFd = -1, int asFd = -1) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, asFd);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// The test program's own desktop: one X server and one session bus for all its tests
// (GTK opens one display per process). Started on first use; a missing tool skips.
class PrivateDesktop {
 public:
  static PrivateDesktop& get() {
    static auto* desktop = new PrivateDesktop();  // its processes end with the program
    return *desktop;
  }
  const std::string& missing() const { return missing_; }
  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }
  const std::string& python() const { return python_; }
  const fs::path& folder() const { return folder_; }

 private:
  PrivateDesktop() {
    for (const char* tool : {"Xvfb", "dbus-daemon", "gdbus"}) {
      if (!onPath(tool)) missing_ = std::string(tool) + " is not installed (scripts/install-deps test installs it)";
    }
    auto python = dbusmockPython();
    if (!python) missing_ = "python3-dbusmock is not installed (scripts/install-deps test installs it)";
    if (!missing_.empty()) return;
    python_ = *python;
    folder_ = fs::temp_directory_path() / ("mopet-desktop-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    startX();
    bus_ = "unix:path=" + (folder_ / "bus").string();
    bin_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_}, folder_ / "bus.log");
    for (int i = 0; i < 500 && !fs::exists(folder_ / "bus"); ++i) std::this_thread::sleep_for(10ms);
    // GLib and GTK find the desktop through these (the presenter is handed the same);
    // GTK's accessibility bridge would start a bus of its own on ours.
    // NOLINTBEGIN(concurrency-mt-unsafe): before the tests' threads
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // NOLINTEND(concurrency-mt-unsafe)
    std::atexit([] { get().shutDown(); });
  }

  // Xvfb picks a free display and writes its number to the descriptor it is given.
  void startX() {
    std::array<int, 2> fds{};
    if (::pipe(fds.data()) != 0) return;
    x_ = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, folder_ / "xvfb.log",
               fds[1], 3);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) missing_ = "Xvfb did not start (see " + (folder_ / "xvfb.log").string() + ")";
    display_ = ":" + number;
  }

  void shutDown() {
    stop(x_);
    stop(bin_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string missing_, display_, bus_, python_;
  fs::path folder_;
  pid_t x_ = -1;
  pid_t bin_ = -1;
};

// Runs the command on a helper thread while this (the main) thread runs the main run
// loop, which serves the item's bus calls; returns its output.
std::string whileLooping(const std::string& command) {
  auto result = std::async(std::launch::async, [command] { return run(command); });
  platform::RunLoop::main().runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
  return result.get();
}

// Runs the loop until the condition holds; false after ten seconds.
bool loopUntil(const std::function<bool()>& condition) { return platform::RunLoop::main().runUntil(condition, 10s); }

// The items of a GetLayout answer, in order: a separator as "--", a disabled item with
// " (disabled)".
std::vector<std::string> layoutItems(const std::string& layout) {
  std::vector<std::string> items;
  static const std::regex item(R"(<\((\d+), \{([^}]*)\}, @av \[\]\)>)");
  static const std::regex label(R"('label': <'([^']*)'>)");
  for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it) {
    std::string properties = (*it)[2];
    if (properties.find("'separator'") != std::string::npos) {
      items.emplace_back("--");
      continue;
    }
    std::smatch m;
    std::string text = std::regex_search(properties, m, label) ? m[1].str() : "";
    if (properties.find("'enabled': <false>") != std::string::npos) text += " (disabled)";
    items.push_back(text);
  }
  return items;
}

// The dbusmenu id of the item titled `title`; -1 when there is none.
int itemId(const std::string& layout, const std::string& title) {
  static const std::regex item(R"(<\((\d+), \{([^}]*)\}, @av \[\]\)>)");
  for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it) {
    if ((*it)[2].str().find("'label': <'" + title + "'>") != std::string::npos) return std::stoi((*it)[1]);
  }
  return -1;
}

// GTK's top-level windows titled `title`.
std::vector<GtkWindow*> gtkWindows(const std::string& title) {
  std::vector<GtkWindow*> found;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* window = GTK_WINDOW(l->data);
    const gchar* t = gtk_window_get_title(window);
    if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(window))) found.push_back(window);
  }
  g_list_free(list);
  return found;
}

// The first widget of type `type` in the widget's tree.
GtkWidget* findWidget(GtkWidget* widget, GType type, const std::string& label = "") {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) {
    if (label.empty()) return widget;
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) != nullptr &&
        label == gtk_button_get_label(GTK_BUTTON(widget))) {
      return widget;
    }
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
    found = findWidget(GTK_WIDGET(l->data), type, label);
  }
  g_list_free(children);
  return found;
}

class Desktop : public AgentFixture {
 protected:
  void SetUp() override {
    auto& desktop = PrivateDesktop::get();
    if (!desktop.missing().empty()) GTEST_SKIP() << desktop.missing();
    agent::registerInterfaceClasses();
  }

  void TearDown() override {
    presenter_.reset();
    platform::ui::ClassRegistry::remove("AppDelegate");
    platform::ui::Application::shared().reset();
    scene_.reset();
    delegate_.reset();
    stop(watcher_);
  }

  // The host's stand-in: it takes registrations and records them.
  void startWatcher() {
    auto& desktop = PrivateDesktop::get();
    watcher_ = spawn({desktop.python(), "-m", "dbusmock", kWatcher, "/StatusNotifierWatcher", kWatcher},
                     desktop.folder() / "watcher.log");
    ASSERT_TRUE(loopUntil([&] { return mock("GetCalls").starts_with("("); })) << "the host's stand-in did not start";
    mock("AddMethod", "'' RegisterStatusNotifierItem s '' ''");
    mock("AddProperty", "'' IsStatusNotifierHostRegistered '<true>'");
    mock("AddProperty", "'' ProtocolVersion '<0>'");
  }

  std::string mock(const std::string& method, const std::string& args = "") {
    return run("gdbus call --address '" + PrivateDesktop::get().bus() + "' --dest " + kWatcher +
               " --object-path /StatusNotifierWatcher --method org.freedesktop.DBus.Mock." + method + " " + args);
  }

  // The presenter over the test's desktop, then the storyboard's delegate and menu.
  void startAgentDesktop() {
    auto& desktop = PrivateDesktop::get();
    platform::desktop::DesktopOptions options;
    options.display = desktop.display();
    options.sessionBus = desktop.bus();
    options.iconThemePath = std::string(MOPET_SOURCE_DIR) + "/resources/icons";
    options.say = [this](const std::string& line) { said_.push_back(line); };
    presenter_ = platform::desktop::DesktopPresenter::start(options);
    ASSERT_TRUE(presenter_);
    scene_ = instantiateMainScene();
    ASSERT_TRUE(scene_);
  }

  // A call on the item, as the panel makes it.
  std::string item(const std::string& path, const std::string& method, const std::string& args = "") {
    return whileLooping("gdbus call --address '" + PrivateDesktop::get().bus() + "' --dest " + presenter_->busName() +
                        " --object-path " + path + " --method " + method + " " + args);
  }
  std::string layout() { return item(kMenuPath, "com.canonical.dbusmenu.GetLayout", "-- 0 -1 '@as []'"); }
  void event(int id, const std::string& name) {
    item(kMenuPath, "com.canonical.dbusmenu.Event", "-- " + std::to_string(id) + " " + name + " '<0>' 0");
  }
  void click(const std::string& title) {
    int id = itemId(layout(), title);
    ASSERT_GE(id, 0) << title;
    event(id, "clicked");
  }
  bool registered() { return mock("GetCalls").find(kItemPath) != std::string::npos; }

  std::unique_ptr<platform::desktop::DesktopPresenter> presenter_;
  std::optional<platform::ui::Storyboard::ApplicationScene> scene_;
  std::vector<std::string> said_;
  pid_t watcher_ = -1;
};

TEST_F(Desktop, TheItemRegistersWithItsPropertiesAndTheStoryboardsMenu) {
  startWatcher();
  startAgentDesktop();
  ASSERT_TRUE(loopUntil([&] { return registered(); })) << mock("GetCalls");
  EXPECT_TRUE(presenter_->hostPresent());
  EXPECT_THAT(said_, ::testing::IsEmpty());

  auto properties = item(kItemPath, "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem");
  EXPECT_THAT(properties, HasSubstr("'Id': <'Velmor Mopet Agent'>"));
  EXPECT_THAT(properties, HasSubstr("'Title': <'Velmor Mopet Agent'>"));
  EXPECT_THAT(properties, HasSubstr("'IconName': <'Layer_x0020_2-symbolic'>"));
  EXPECT_THAT(properties, HasSubstr("'Status': <'Active'>"));
  EXPECT_THAT(properties, HasSubstr(std::string("'Menu': <objectpath '") + kMenuPath + "'>"));
  // The panel finds the symbolic icon in the theme folder it is given.
  EXPECT_TRUE(fs::exists(std::string(MOPET_SOURCE_DIR) +
                         "/resources/icons/hicolor/scalable/status/Layer_x0020_2-symbolic.svg"));

  // The date/time view's area label stands for it, and cannot be chosen.
  EXPECT_THAT(layoutItems(layout()), ElementsAre("Mopet (disabled)", "--", "Open Mopet", "Preferences\u2026",
                                                 "User Guide", "--", "Uninstall\u2026"));
  // A disabled item in the model is disabled on the panel.
  delegate_->menu.lock()->itemWithTitle("User Guide")->setEnabled(false);
  EXPECT_TRUE(loopUntil([&] { return layoutItems(layout())[4] == "User Guide (disabled)"; }));
}

TEST_F(Desktop, OpeningTheMenuRunsTheClockAndClicksRunTheActions) {
  startWatcher();
  startAgentDesktop();
  ASSERT_TRUE(loopUntil([&] { return registered(); }));
  storeToken();
  auto& d = *delegate_;

  event(0, "opened");
  ASSERT_TRUE(loopUntil([&] { return d.dateTimeView->timer != nullptr; }));
  // The clock's text reaches the panel while the menu is open.
  EXPECT_TRUE(loopUntil([&] { return layoutItems(layout())[0] == "Velmor Mopet Agent (disabled)"; }));
  event(0, "closed");
  EXPECT_TRUE(loopUntil([&] { return d.dateTimeView->timer == nullptr; }));

  click("Open Mopet");
  click("Uninstall\u2026");
  EXPECT_TRUE(loopUntil([&] { return workspace_.launchCalls().size() == 2; }));
  EXPECT_THAT(workspace_.launchCalls(), ElementsAre("Mopet.app", "Mopet.app"));
  click("User Guide");
  EXPECT_TRUE(loopUntil([&] { return workspace_.openCalls().size() == 1; }));
  EXPECT_THAT(workspace_.openCalls(), ElementsAre("https://www.mopet.velmorhome.so/user-guide/documents"));

  // An item that left the model is not chosen, and nothing breaks.
  const int uninstall = itemId(layout(), "Uninstall\u2026");
  auto menu = d.menu.lock();
  menu->removeItem(menu->itemWithTitle("Uninstall\u2026"));
  ASSERT_TRUE(loopUntil([&] { return itemId(layout(), "Uninstall\u2026") < 0; }));
  event(uninstall, "clicked");
  platform::RunLoop::main().runUntil(std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(workspace_.launchCalls().size(), 2u);
}

// XFCE's panel only announces the menu (AboutToShowGroup) and never says it closed.
TEST_F(Desktop, APanelThatOnlyAnnouncesTheMenuOpensItWithItsTextsFresh) {
  startWatcher();
  startAgentDesktop();
  ASSERT_TRUE(loopUntil([&] { return registered(); }));
  storeToken();
  auto& d = *delegate_;
  // The answer comes once the model's menu is open and its label written.
  item(kMenuPath, "com.canonical.dbusmenu.AboutToShowGroup", "'[0]'");
  EXPECT_TRUE(d.menu.lock()->isOpen());
  EXPECT_TRUE(d.dateTimeView->timer);
  EXPECT_EQ(layoutItems(layout())[0], "Velmor Mopet Agent (disabled)");
  // Shown again, it had closed meanwhile: the clock starts anew (the token line again).
  auto first = d.dateTimeView->timer;
  item(kMenuPath, "com.canonical.dbusmenu.AboutToShowGroup", "'[0]'");
  EXPECT_FALSE(first->isValid());
  EXPECT_TRUE(d.dateTimeView->timer && d.dateTimeView->timer->isValid());
  // A panel that does send "closed" is believed.
  event(0, "closed");
  EXPECT_TRUE(loopUntil([&] { return d.dateTimeView->timer == nullptr; }));
}

TEST_F(Desktop, BothTimersKeepFiringWhileTheMenuIsOpen) {
  startWatcher();
  startAgentDesktop();
  ASSERT_TRUE(loopUntil([&] { return registered(); }));
  runLoop_.realInterval = 20ms;  // the timers still ask for five seconds
  delegate_->applicationDidFinishLaunching();
  globalQueue_.discardAll();
  ASSERT_EQ(runLoop_.scheduled.size(), 2u);
  const int& ticks = *runLoop_.scheduled[0].fired;
  const int& reports = *runLoop_.scheduled[1].fired;

  event(0, "opened");
  ASSERT_TRUE(loopUntil([&] { return delegate_->menu.lock()->isOpen(); }));
  // The panel tracks the menu in its own process: the loop stays in its mode.
  EXPECT_EQ(platform::RunLoop::main().currentMode(), platform::RunLoopMode::defaultMode);
  const int ticksBefore = ticks;
  const int reportsBefore = reports;
  EXPECT_TRUE(loopUntil([&] { return ticks >= ticksBefore + 3 && reports >= reportsBefore + 3; }));
  event(0, "closed");
  EXPECT_TRUE(loopUntil([&] { return !delegate_->menu.lock()->isOpen(); }));
  delegate_->liveTimer->invalidate();
  delegate_->liveTimerActivityReport->invalidate();
}

TEST_F(Desktop, AHostThatComesLaterShowsTheItemAndOneThatLeavesStallsNothing) {
  startAgentDesktop();
  ASSERT_TRUE(loopUntil([&] { return !said_.empty(); }));
  EXPECT_THAT(said_, ElementsAre("Status item not shown: no status-item host (org.kde.StatusNotifierWatcher) on the "
                                 "session bus; it shows when one starts"));
  EXPECT_FALSE(presenter_->hostPresent());

  startWatcher();
  EXPECT_TRUE(loopUntil([&] { return registered(); })) << "the item did not register with a late host";
  EXPECT_TRUE(presenter_->hostPresent());
  stop(watcher_);
  EXPECT_TRUE(loopUntil([&] { return !presenter_->hostPresent(); }));
  EXPECT_EQ(said_.size(), 2u);
  // The main thread goes on: a timer still fires.
  bool fired = false;
  auto timer = platform::RunLoop::main().scheduledTimer(10ms, false, [&](platform::Timer&) { fired = true; });
  EXPECT_TRUE(loopUntil([&] { return fired; }));
}

TEST_F(Desktop, PreferencesOpensAWindowEachTimeThatClosesWithTheModel) {
  startWatcher();
  startAgentDesktop();
  ASSERT_TRUE(loopUntil([&] { return registered(); }));
  click("Preferences\u2026");
  ASSERT_TRUE(loopUntil([&] { return gtkWindows("Preferences").size() == 1; }));
  GtkWindow* window = gtkWindows("Preferences").front();
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 270);
  EXPECT_FALSE(gtk_window_get_resizable(window));
  GtkWidget* popUp = findWidget(GTK_WIDGET(window), GTK_TYPE_COMBO_BOX);
  ASSERT_NE(popUp, nullptr);
  GtkTreeModel* items = gtk_combo_box_get_model(GTK_COMBO_BOX(popUp));
  EXPECT_EQ(gtk_tree_model_iter_n_children(items, nullptr), 6);
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(popUp)), 0);
  EXPECT_NE(findWidget(GTK_WIDGET(window), GTK_TYPE_LABEL), nullptr);

  click("Preferences\u2026");
  ASSERT_TRUE(loopUntil([&] { return gtkWindows("Preferences").size() == 2; }));
  auto& application = platform::ui::Application::shared();
  EXPECT_EQ(application.windows().size(), 2u);

  // "About Us" opens the page and leaves the window; "Done" closes it, in the model too.
  gtk_button_clicked(GTK_BUTTON(findWidget(GTK_WIDGET(window), GTK_TYPE_BUTTON, "About Us")));
  EXPECT_TRUE(loopUntil([&] { return workspace_.openCalls().size() == 1; }));
  EXPECT_THAT(workspace_.openCalls()[0], HasSubstr("/about-us"));
  gtk_button_clicked(GTK_BUTTON(findWidget(GTK_WIDGET(window), GTK_TYPE_BUTTON, "Done")));
  EXPECT_TRUE(loopUntil([&] { return gtkWindows("Preferences").size() == 1 && application.windows().size() == 1; }));
  // Closing the other through the desktop closes the model's window.
  gtk_window_close(gtkWindows("Preferences").front());
  EXPECT_TRUE(loopUntil([&] { return gtkWindows("Preferences").empty() && application.windows().empty(); }));
}

// Answers the next dialog as a person would: types `text` (unless empty) and presses
// the button of `response`.
void answerDialog(std::string text, int response) {
  struct Answer {
    std::string text;
    int response;
  };
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* answer = static_cast<Answer*>(data);
        for (GtkWindow* window : gtkWindows("Title")) {
          if (!GTK_IS_DIALOG(window)) continue;
          if (!answer->text.empty()) {
            gtk_entry_set_text(GTK_ENTRY(findWidget(GTK_WIDGET(window), GTK_TYPE_ENTRY)), answer->text.c_str());
          }
          gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(window), answer->response)));
          delete answer;
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      new Answer{std::move(text), response});
}

TEST_F(Desktop, ThePromptIsARealDialogAnsweringOkWithTheFieldAndCancelWithNothing) {
  startAgentDesktop();
  auto& d = *delegate_;
  answerDialog("typed", 1000);
  EXPECT_EQ(d.getString("Title", "Question?", "default"), "typed");
  answerDialog("", 1000);
  EXPECT_EQ(d.getString("Title", "Question?", "default"), "default");
  answerDialog("typed", 1001);
  EXPECT_EQ(d.getString("Title", "Question?", "default"), "");
  // "OK" comes first, then "Cancel".
  answerDialog("", 1001);
  platform::ui::Alert::ModalHandler shown = platform::ui::Alert::setModalHandler(nullptr);
  std::vector<std::string> titles;
  platform::ui::Alert::setModalHandler([&](platform::ui::Alert& alert) {
    for (const auto& button : alert.buttons()) titles.push_back(button->title());
    return shown(alert);
  });
  d.getString("Title", "Question?", "default");
  EXPECT_THAT(titles, ElementsAre("OK", "Cancel"));
  platform::ui::Alert::setModalHandler(std::move(shown));
}

#ifdef MOPET_AGENT_EXECUTABLE
// The executable where there is no desktop: it starts, ticks, and says in one line
// why the status item is not shown.
TEST_F(AgentFixture, WithoutADisplayOrABusTheAgentRunsHeadlessAndSaysSo) {
  const fs::path errors = home_.path() / "stderr";
  platform::Process agentProcess;
  agentProcess.executablePath = "/bin/sh";
  agentProcess.arguments = {"-c", "exec \"$0\" 2>\"$1\"", MOPET_AGENT_EXECUTABLE, errors.string()};
  agentProcess.environment["HOME"] = home_.path().string();
  agentProcess.environment["XDG_CONFIG_HOME"] = (home_.path() / ".config").string();
  agentProcess.environment["XDG_DATA_HOME"] = (home_.path() / ".local/share").string();
  agentProcess.environment["MOPET_HOSTS_FILE"] = settings_.hostsFile;
  agentProcess.environment["MOPET_CHILD_PATH"] = settings_.childPath;
  agentProcess.environment["DISPLAY"] = "";
  agentProcess.environment["DBUS_SESSION_BUS_ADDRESS"] = "";
  agentProcess.environment["XDG_RUNTIME_DIR"] = home_.path().string();
  agentProcess.standardOutput = platform::NullDevice{};
  ASSERT_TRUE(agentProcess.run());
  const auto homeSuite = platform::UserDefaults::suite(home_.files(), std::string(networks::kAppGroup));
  EXPECT_TRUE(agenttest::waitFor([&] { return homeSuite->integer("device_usage") == 5; }));
  EXPECT_TRUE(agentProcess.isRunning());
  agentProcess.terminate();
  ASSERT_TRUE(agentProcess.waitUntilExit(std::chrono::milliseconds(5000)));
  auto lines = agenttest::readFile(errors);
  std::vector<std::string> statusLines;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Status item")) statusLines.push_back(line);
  }
  EXPECT_THAT(statusLines, ElementsAre("Status item not shown: no display (DISPLAY is not set)"));
}
#endif

}  // namespace
