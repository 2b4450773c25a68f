#pragma once
// Shows the headless user-interface model (platform/ui/) on the user's desktop. The
// model stays the one source of truth; the presenter mirrors it:
//
//   - the first status item of the status bar as a StatusNotifierItem with its menu
//     exported over com.canonical.dbusmenu (libayatana-appindicator3, libdbusmenu-glib):
//     id and title "Velmor Mopet Agent", the button's image as the icon name (a
//     template image as "<name>-symbolic", so the panel tints it), the menu's titles,
//     separators and enabled state; an item with a custom view shows the text of the
//     view's first label and cannot be chosen. The panel's "opened" and "closed" open
//     and close the model's menu (MenuTracking::desktop: every timer keeps firing), a
//     click chooses the item in the model;
//   - every window the model shows as a GTK 3 top-level window (title, content size,
//     resizable or not, centred; labels, pop-ups, buttons and text fields placed by
//     their frames); closing it on the desktop closes the model's window;
//   - modal alerts as GTK dialogs (Alert::runModal), the accessory text field's text
//     written back into the model.
//
// One thread: GLib's main context is driven by the main run loop, which waits in it
// (RunLoopWaiter) with its timers' deadline; desktop events run on the main thread
// between the loop's blocks and timers, and reach the model through the main queue, so
// an item or a window gone meanwhile is simply skipped.
//
// Where there is no desktop (no display, no session bus) start() says so in one line
// and the model stays headless. Without a status-item host on the bus it says so too;
// the item shows as soon as a host appears (the panel restarted, a late login).
#include <functional>
#include <memory>
#include <string>

namespace platform::desktop {

struct DesktopOptions {
  // The X display (Settings::display); empty: no display.
  std::string display;
  // The session bus's address (DBUS_SESSION_BUS_ADDRESS); empty: the user's bus socket
  // $XDG_RUNTIME_DIR/bus when it exists, else there is no session bus (a bus is never
  // started for the agent). GLib connects as these say, from the same variables: they
  // must be the process's own.
  std::string sessionBus;
  std::string runtimeDir;  // XDG_RUNTIME_DIR
  // A folder holding the status icon in an icon theme's layout (hicolor/scalable/status/),
  // handed to the panel; empty: only the installed icon theme is searched.
  std::string iconThemePath;
  // Where the line about a status item not shown goes; standard error by default.
  std::function<void(const std::string&)> say;

  // The display, the bus and the runtime folder from the environment (the variables
  // that GTK and GLib read themselves).
  static DesktopOptions fromEnvironment(std::string display);
};

class DesktopPresenter {
 public:
  static constexpr const char* kItemId = "Velmor Mopet Agent";

  // Starts presenting the model when a display and a session bus are there: opens the
  // display, joins GLib's main context to the main run loop and watches the bus for a
  // status-item host. Otherwise says why (one line) and returns nullptr. Main thread,
  // once per process (GTK opens one display).
  static std::unique_ptr<DesktopPresenter> start(DesktopOptions options);
  DesktopPresenter(const DesktopPresenter&) = delete;
  DesktopPresenter& operator=(const DesktopPresenter&) = delete;
  // Removes the status item and the windows from the desktop; the model is headless
  // again.
  ~DesktopPresenter();

  // Whether a status-item host is on the bus now.
  bool hostPresent() const;
  // The presenter's unique name on the session bus, where the item and its menu are.
  std::string busName() const;

  struct Impl;

 private:
  explicit DesktopPresenter(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::desktop
