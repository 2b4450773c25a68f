#pragma once
// The desktop presenter's parts (see desktop_presenter.h). GLib, GTK and dbusmenu types
// stay in this folder.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktop_presenter.h"
#include "platform/run_loop.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_window.h"

namespace platform::desktop {

// Drops a GObject reference.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The main run loop waits in GLib's default main context: one poll over GLib's
// descriptors and the loop's wake descriptor, until the earlier of the two deadlines,
// then GLib's ready sources are dispatched.
class GlibWaiter final : public RunLoopWaiter {
 public:
  void wait(int wakeFd, std::optional<std::chrono::steady_clock::time_point> deadline) override;
};

// The status item: an AppIndicator with its own dbusmenu server, kept in step with the
// status bar's first item.
class StatusItemView {
 public:
  explicit StatusItemView(std::string iconThemePath);
  StatusItemView(const StatusItemView&) = delete;
  StatusItemView& operator=(const StatusItemView&) = delete;
  ~StatusItemView();

  // Reads the status bar again and updates what the panel sees.
  void sync();

  // One exported menu item and the model's item it shows.
  struct Entry {
    DbusmenuMenuitem* item = nullptr;  // owned by the root
    std::weak_ptr<ui::MenuItem> model;
    std::string label;
    bool enabled = true;
  };

 private:
  void create(const std::string& iconName);
  void syncMenu(const std::shared_ptr<ui::Menu>& menu);
  void rebuildMenu(const std::shared_ptr<ui::Menu>& menu);
  void clearMenu();
  static void updateEntry(Entry& entry, const ui::MenuItem& item);
  static gboolean onRootEvent(DbusmenuMenuitem* item, gchar* name, GVariant* value, guint timestamp, gpointer self);
  static gboolean onAboutToShow(DbusmenuMenuitem* item, gpointer self);
  static void onActivated(DbusmenuMenuitem* item, guint timestamp, gpointer entry);

  std::string iconThemePath_;
  // Released last: the indicator holds the menu and the server.
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<DbusmenuServer> server_;
  GObjectPtr<DbusmenuMenuitem> root_;
  GtkWidget* placeholderMenu_ = nullptr;  // a reference of ours
  std::string iconName_;
  bool active_ = false;
  std::weak_ptr<ui::Menu> menu_;
  std::vector<std::unique_ptr<Entry>> entries_;
  // Whether the panel sends the menu's "opened" and "closed"; until it does, a menu it
  // announces (AboutToShow) is closed in the model by closeLater_.
  bool hostReportsClosing_ = false;
  std::shared_ptr<Timer> closeLater_;
};

// The model's windows as GTK windows, and its alerts as GTK dialogs.
class WindowViews {
 public:
  WindowViews();
  WindowViews(const WindowViews&) = delete;
  WindowViews& operator=(const WindowViews&) = delete;
  ~WindowViews();

  void shown(ui::Window& window);
  void closed(ui::Window& window);
  // The answer of a modal alert, run as a GTK dialog.
  static long runAlert(ui::Alert& alert);

  // What a widget sends back to the model: the control it stands for.
  struct Binding {
    std::weak_ptr<ui::View> control;
  };
  struct Shown {
    std::weak_ptr<ui::Window> model;
    ui::Window* key = nullptr;
    GtkWidget* window = nullptr;
    std::vector<std::unique_ptr<Binding>> bindings;
  };

 private:
  std::vector<std::unique_ptr<Shown>> shown_;
  ui::Alert::ModalHandler previousHandler_;
};

}  // namespace platform::desktop
