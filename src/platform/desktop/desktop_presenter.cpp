#include "platform/desktop/desktop_presenter.h"

#include <poll.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/desktop/desktop_internal.h"
#include "platform/dispatch.h"

namespace platform::desktop {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

std::string env(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start; the agent never changes its environment
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Milliseconds until the deadline, rounded up so the poll does not wake just before it;
// -1 without one.
int millisecondsUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace

DesktopOptions DesktopOptions::fromEnvironment(std::string display) {
  DesktopOptions options;
  options.display = std::move(display);
  options.sessionBus = env("DBUS_SESSION_BUS_ADDRESS");
  options.runtimeDir = env("XDG_RUNTIME_DIR");
  return options;
}

// ---- GlibWaiter ---------------------------------------------------------------

void GlibWaiter::wait(int wakeFd, std::optional<Clock::time_point> deadline) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context) == FALSE) {
    // Another thread iterates GLib's context: wait for the loop alone.
    pollfd wake{wakeFd, POLLIN, 0};
    ::poll(&wake, 1, millisecondsUntil(deadline));
    return;
  }
  gint maxPriority = 0;
  g_main_context_prepare(context, &maxPriority);
  std::vector<GPollFD> fds(16);
  gint glibTimeout = -1;
  gint count = 0;
  for (;;) {
    count = g_main_context_query(context, maxPriority, &glibTimeout, fds.data(), static_cast<gint>(fds.size()));
    if (count <= static_cast<gint>(fds.size())) break;
    fds.resize(static_cast<std::size_t>(count));
  }
  fds.resize(static_cast<std::size_t>(count));
  fds.push_back(GPollFD{wakeFd, G_IO_IN, 0});
  int timeout = millisecondsUntil(deadline);
  if (glibTimeout >= 0 && (timeout < 0 || glibTimeout < timeout)) timeout = glibTimeout;
  g_poll(fds.data(), static_cast<guint>(fds.size()), timeout);
  fds.pop_back();
  if (g_main_context_check(context, maxPriority, fds.data(), count) != FALSE) g_main_context_dispatch(context);
  g_main_context_release(context);
}

// ---- Impl ---------------------------------------------------------------------

struct DesktopPresenter::Impl final : ui::Presenter, std::enable_shared_from_this<Impl> {
  DesktopOptions options;
  GlibWaiter waiter;
  GObjectPtr<GDBusConnection> bus;
  guint watch = 0;
  bool hostPresent = false;
  bool saidNotShown = false;
  bool syncPosted = false;
  std::unique_ptr<StatusItemView> statusItem;
  std::unique_ptr<WindowViews> windows;
  ui::Presenter* previousPresenter = nullptr;

  void say(const std::string& line) const {
    if (options.say) {
      options.say(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    }
  }

  // Coalesces the changes of one pass into one update of the panel's view.
  void modelChanged() override {
    if (syncPosted) return;
    syncPosted = true;
    DispatchQueue::main().async([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->syncPosted = false;
      if (self->statusItem) self->statusItem->sync();
    });
  }
  void windowShown(ui::Window& window) override { windows->shown(window); }
  void windowClosed(ui::Window& window) override { windows->closed(window); }

  static void onHostAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->hostPresent = true;
    self->saidNotShown = false;
  }

  static void onHostVanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->hostPresent = false;
    if (self->saidNotShown) return;
    self->saidNotShown = true;
    self->say(std::string("Status item not shown: no status-item host (") + kWatcherName +
              ") on the session bus; it shows when one starts");
  }
};

namespace {

// Why there is no desktop to show the model on; empty when there is one. Opens the
// display (GTK) and the session bus on the way.
std::string whyNoDesktop(DesktopPresenter::Impl& impl) {
  const auto& options = impl.options;
  if (options.display.empty()) return "no display (DISPLAY is not set)";
  std::string busAddress = options.sessionBus;
  if (busAddress.empty() && !options.runtimeDir.empty() && isSocket(options.runtimeDir + "/bus")) {
    busAddress = "unix:path=" + options.runtimeDir + "/bus";
  }
  if (busAddress.empty()) return "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
  // GTK opens the display it is named; GLib finds the bus as the options did, from the
  // same variables.
  std::string program = DesktopPresenter::kItemId;
  std::string displayOption = "--display=" + options.display;
  std::array<char*, 3> arguments{program.data(), displayOption.data(), nullptr};
  int count = 2;
  char** vector = arguments.data();
  if (gtk_init_check(&count, &vector) == FALSE) return "the display " + options.display + " cannot be opened";
  GError* error = nullptr;
  impl.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!impl.bus) {
    std::string why = std::string("the session bus cannot be reached (") + (error ? error->message : "") + ")";
    g_clear_error(&error);
    return why;
  }
  return "";
}

}  // namespace

std::unique_ptr<DesktopPresenter> DesktopPresenter::start(DesktopOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  if (auto why = whyNoDesktop(*impl); !why.empty()) {
    impl->say("Status item not shown: " + why);
    return nullptr;
  }
  g_set_prgname(kItemId);
  impl->statusItem = std::make_unique<StatusItemView>(impl->options.iconThemePath);
  impl->windows = std::make_unique<WindowViews>();
  RunLoop::main().setWaiter(&impl->waiter);
  impl->previousPresenter = ui::setPresenter(impl.get());
  impl->watch = g_bus_watch_name_on_connection(impl->bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Impl::onHostAppeared, &Impl::onHostVanished, impl.get(), nullptr);
  impl->modelChanged();  // shows what the model already holds
  return std::unique_ptr<DesktopPresenter>(new DesktopPresenter(std::move(impl)));
}

DesktopPresenter::DesktopPresenter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopPresenter::~DesktopPresenter() {
  if (impl_->watch != 0) g_bus_unwatch_name(impl_->watch);
  ui::setPresenter(impl_->previousPresenter);
  impl_->windows.reset();
  impl_->statusItem.reset();
  RunLoop::main().setWaiter(nullptr);
  // Lets GLib finish what the removal queued (the item's unregistration).
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE) != FALSE; ++i) {
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, which GTK draws its texts through, keeps its font caches for the life of
// the process and drops the last pointers to some at exit: not ours, and not growing.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

bool DesktopPresenter::hostPresent() const { return impl_->hostPresent; }

std::string DesktopPresenter::busName() const {
  const gchar* name = g_dbus_connection_get_unique_name(impl_->bus.get());
  return name != nullptr ? name : "";
}

}  // namespace platform::desktop
