// The status item and its menu on the panel (see desktop_presenter.h).
#include <algorithm>
#include <optional>

#include "platform/desktop/desktop_internal.h"
#include "platform/dispatch.h"

namespace platform::desktop {

namespace {

constexpr const char* kMenuPath = "/so/velmorhome/mopet/agent/Menu";
// How long a menu counts as open on a panel that does not say when it closes.
constexpr auto kUnreportedMenuTime = std::chrono::seconds(30);

// The icon name for a model image: a template image is drawn tinted, as the panel's
// symbolic icons are.
std::string iconName(const std::shared_ptr<ui::Image>& image) {
  if (!image) return "";
  return image->isTemplate() ? image->name() + "-symbolic" : image->name();
}

// A menu label shows underscores as mnemonics; doubled, one shows as it is.
std::string menuLabel(const std::string& title) {
  std::string label;
  for (char c : title) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

// Runs on the main queue, with the model's menu if it is still there.
void withMenu(const std::weak_ptr<ui::Menu>& weak, void (*work)(ui::Menu&)) {
  DispatchQueue::main().async([weak, work] {
    if (auto menu = weak.lock()) work(*menu);
  });
}

// The text of the first label (a text field that is not editable) in the view's tree,
// depth first, the view itself included; nothing when there is none.
std::optional<std::string> firstLabelText(const ui::View& view) {
  if (const auto* field = dynamic_cast<const ui::TextField*>(&view); field != nullptr && !field->isEditable()) {
    return field->stringValue();
  }
  for (const auto& subview : view.subviews()) {
    if (!subview) continue;
    if (auto text = firstLabelText(*subview)) return text;
  }
  return std::nullopt;
}

}  // namespace

StatusItemView::StatusItemView(std::string iconThemePath) : iconThemePath_(std::move(iconThemePath)) {}

StatusItemView::~StatusItemView() {
  if (closeLater_) closeLater_->invalidate();
  clearMenu();
  if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
  if (root_) g_signal_handlers_disconnect_by_data(root_.get(), this);
  root_.reset();
  server_.reset();
  indicator_.reset();
  if (placeholderMenu_ != nullptr) g_object_unref(placeholderMenu_);
}

void StatusItemView::sync() {
  auto items = ui::StatusBar::system().statusItems();
  std::shared_ptr<ui::StatusItem> item = items.empty() ? nullptr : items.front();
  if (!item) {
    if (indicator_ && active_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    active_ = false;
    clearMenu();
    return;
  }
  auto icon = iconName(item->button() ? item->button()->image() : nullptr);
  if (!indicator_) create(icon);
  if (icon != iconName_) {
    iconName_ = icon;
    app_indicator_set_icon_full(indicator_.get(), icon.c_str(), DesktopPresenter::kItemId);
  }
  if (item->isVisible() != active_) {
    active_ = item->isVisible();
    app_indicator_set_status(indicator_.get(), active_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }
  syncMenu(item->menu());
}

void StatusItemView::create(const std::string& icon) {
  iconName_ = icon;
  indicator_.reset(
      app_indicator_new(DesktopPresenter::kItemId, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  app_indicator_set_title(indicator_.get(), DesktopPresenter::kItemId);
  // No XEmbed tray icon where no status-item host runs: its menu would be the empty
  // placeholder below. The item shows once a host appears (and the line said why not).
  AppIndicatorClass* type = APP_INDICATOR_GET_CLASS(indicator_.get());
  type->fallback = nullptr;
  type->unfallback = nullptr;
  if (!iconThemePath_.empty()) app_indicator_set_icon_theme_path(indicator_.get(), iconThemePath_.c_str());
  server_.reset(dbusmenu_server_new(kMenuPath));
  root_.reset(dbusmenu_menuitem_new());
  g_signal_connect(root_.get(), DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(onRootEvent), this);
  g_signal_connect(root_.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(onAboutToShow), this);
  dbusmenu_server_set_root(server_.get(), root_.get());
  // The indicator registers with the panel only once it has a GTK menu; that menu stays
  // empty, and the exported menu is our own server's, mirrored from the model.
  placeholderMenu_ = gtk_menu_new();
  g_object_ref_sink(placeholderMenu_);
  app_indicator_set_menu(indicator_.get(), GTK_MENU(placeholderMenu_));
  g_object_set(indicator_.get(), "dbus-menu-server", server_.get(), nullptr);
}

void StatusItemView::syncMenu(const std::shared_ptr<ui::Menu>& menu) {
  bool same = menu == menu_.lock() && menu && menu->items().size() == entries_.size();
  for (std::size_t i = 0; same && i < entries_.size(); ++i) same = entries_[i]->model.lock() == menu->items()[i];
  if (!same) {
    rebuildMenu(menu);
    return;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) updateEntry(*entries_[i], *menu->items()[i]);
}

void StatusItemView::rebuildMenu(const std::shared_ptr<ui::Menu>& menu) {
  clearMenu();
  menu_ = menu;
  if (!menu || !root_) return;
  for (const auto& item : menu->items()) {
    auto entry = std::make_unique<Entry>();
    entry->model = item;
    entry->item = dbusmenu_menuitem_new();
    if (item->isSeparator()) {
      dbusmenu_menuitem_property_set(entry->item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      entry->label = "\x01";  // differs from every title, so the first update sets it
      updateEntry(*entry, *item);
      g_signal_connect(entry->item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(onActivated), entry.get());
    }
    dbusmenu_menuitem_child_append(root_.get(), entry->item);
    g_object_unref(entry->item);  // the root holds it
    entries_.push_back(std::move(entry));
  }
}

void StatusItemView::clearMenu() {
  for (auto& entry : entries_) {
    g_signal_handlers_disconnect_by_data(entry->item, entry.get());
    if (root_) dbusmenu_menuitem_child_delete(root_.get(), entry->item);
  }
  entries_.clear();
  menu_.reset();
}

void StatusItemView::updateEntry(Entry& entry, const ui::MenuItem& item) {
  if (item.isSeparator()) return;
  // A custom view cannot be drawn in a desktop's menu: its first label stands for it.
  bool hasView = item.view() != nullptr;
  auto label = menuLabel(hasView ? firstLabelText(*item.view()).value_or("") : item.title());
  bool enabled = item.isEnabled() && !hasView;
  if (label != entry.label) {
    entry.label = label;
    dbusmenu_menuitem_property_set(entry.item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
  }
  if (enabled != entry.enabled) {
    entry.enabled = enabled;
    dbusmenu_menuitem_property_set_bool(entry.item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled ? TRUE : FALSE);
  }
}

gboolean StatusItemView::onRootEvent(DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer data) {
  auto* self = static_cast<StatusItemView*>(data);
  const std::string event = name != nullptr ? name : "";
  if (event != DBUSMENU_MENUITEM_EVENT_OPENED && event != DBUSMENU_MENUITEM_EVENT_CLOSED) return FALSE;
  // This panel says when the menu opens and closes: no closing by time.
  self->hostReportsClosing_ = true;
  if (self->closeLater_) self->closeLater_->invalidate();
  if (event == DBUSMENU_MENUITEM_EVENT_OPENED) {
    withMenu(self->menu_, [](ui::Menu& menu) { menu.open(ui::MenuTracking::desktop); });
  } else {
    withMenu(self->menu_, [](ui::Menu& menu) { menu.close(); });
  }
  return FALSE;  // the default handling goes on
}

gboolean StatusItemView::onAboutToShow(DbusmenuMenuitem*, gpointer data) {
  // The panel asks before it shows the menu: the model's menu opens now (its delegate
  // may change what it shows, the date/time view's clock writes its label) and the
  // panel gets the new texts at once.
  auto* self = static_cast<StatusItemView*>(data);
  auto menu = self->menu_.lock();
  if (!menu) return FALSE;
  if (!self->hostReportsClosing_) {
    // A panel that never says the menu closed (XFCE's) shows it again only once it has
    // closed: close it in the model first, and after a while on its own.
    menu->close();
    if (self->closeLater_) self->closeLater_->invalidate();
    self->closeLater_ = RunLoop::main().scheduledTimer(kUnreportedMenuTime, false, [weak = self->menu_](Timer&) {
      if (auto open = weak.lock()) open->close();
    });
  }
  menu->open(ui::MenuTracking::desktop);
  self->sync();
  return FALSE;
}

void StatusItemView::onActivated(DbusmenuMenuitem*, guint, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  // The item is looked up when the main queue gets to it: one removed meanwhile is
  // not chosen.
  DispatchQueue::main().async([weak = entry->model] {
    auto item = weak.lock();
    ui::Menu* menu = item ? item->menu() : nullptr;
    if (menu == nullptr) return;
    const auto& items = menu->items();
    auto found = std::find(items.begin(), items.end(), item);
    if (found != items.end()) menu->choose(static_cast<std::size_t>(found - items.begin()));
  });
}

}  // namespace platform::desktop
