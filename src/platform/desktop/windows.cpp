// The model's windows and alerts on the desktop (see desktop_presenter.h).
#include <algorithm>

#include "platform/desktop/desktop_internal.h"
#include "platform/dispatch.h"

namespace platform::desktop {

namespace {

using Binding = WindowViews::Binding;

// Runs on the main queue with the model's control, if it is still there.
template <class Control, class Work>
void withControl(const Binding& binding, Work work) {
  DispatchQueue::main().async([weak = binding.control, work] {
    if (auto control = std::dynamic_pointer_cast<Control>(weak.lock())) work(*control);
  });
}

void onButtonClicked(GtkButton*, gpointer data) {
  withControl<ui::Button>(*static_cast<Binding*>(data), [](ui::Button& button) { button.performClick(); });
}

void onPopUpChanged(GtkComboBox* combo, gpointer data) {
  long index = gtk_combo_box_get_active(combo);
  withControl<ui::PopUpButton>(*static_cast<Binding*>(data), [index](ui::PopUpButton& popUp) {
    popUp.selectItem(index);
    popUp.sendAction();
  });
}

void onEntryChanged(GtkEditable* editable, gpointer data) {
  std::string text = gtk_entry_get_text(GTK_ENTRY(editable));
  withControl<ui::TextField>(*static_cast<Binding*>(data),
                             [text](ui::TextField& field) { field.setStringValue(text); });
}

// The widget standing for a control; nullptr for a plain view.
GtkWidget* controlWidget(ui::View& view, Binding& binding) {
  if (auto* popUp = dynamic_cast<ui::PopUpButton*>(&view)) {
    GtkWidget* combo = gtk_combo_box_text_new();
    for (const auto& title : popUp->itemTitles())
      gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), title.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), static_cast<gint>(popUp->indexOfSelectedItem()));
    g_signal_connect(combo, "changed", G_CALLBACK(onPopUpChanged), &binding);
    return combo;
  }
  if (auto* button = dynamic_cast<ui::Button*>(&view)) {
    GtkWidget* widget = gtk_button_new_with_label(button->title().c_str());
    g_signal_connect(widget, "clicked", G_CALLBACK(onButtonClicked), &binding);
    return widget;
  }
  if (auto* field = dynamic_cast<ui::TextField*>(&view)) {
    if (!field->isEditable()) {
      GtkWidget* label = gtk_label_new(field->stringValue().c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
      return label;
    }
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), field->stringValue().c_str());
    g_signal_connect(entry, "changed", G_CALLBACK(onEntryChanged), &binding);
    return entry;
  }
  return nullptr;
}

// Places the view's subtree in `fixed`; frames have their origin at the bottom left of
// the parent, as the model keeps them, and GTK's at the top left.
void place(ui::View& view, GtkFixed* fixed, double left, double top, WindowViews::Shown& shown) {
  for (const auto& subview : view.subviews()) {
    if (!subview || subview->isHidden()) continue;
    ui::Rect frame = subview->frame();
    double x = left + frame.origin.x;
    double y = top + (view.frame().size.height - frame.origin.y - frame.size.height);
    auto binding = std::make_unique<Binding>(Binding{subview});
    if (GtkWidget* widget = controlWidget(*subview, *binding)) {
      gtk_widget_set_size_request(widget, static_cast<gint>(frame.size.width), static_cast<gint>(frame.size.height));
      if (auto* control = dynamic_cast<ui::Control*>(subview.get())) {
        gtk_widget_set_sensitive(widget, control->isEnabled() ? TRUE : FALSE);
      }
      gtk_fixed_put(fixed, widget, static_cast<gint>(x), static_cast<gint>(y));
      shown.bindings.push_back(std::move(binding));
    }
    place(*subview, fixed, x, y, shown);
  }
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // The model decides: its window closes, and with it this one.
  DispatchQueue::main().async([weak = static_cast<WindowViews::Shown*>(data)->model] {
    if (auto window = weak.lock()) window->close();
  });
  return TRUE;
}

}  // namespace

WindowViews::WindowViews() {
  previousHandler_ = ui::Alert::setModalHandler([](ui::Alert& alert) { return runAlert(alert); });
}

WindowViews::~WindowViews() {
  ui::Alert::setModalHandler(std::move(previousHandler_));
  for (auto& shown : shown_) gtk_widget_destroy(shown->window);
}

void WindowViews::shown(ui::Window& window) {
  auto entry = std::make_unique<Shown>();
  entry->model = window.weak_from_this();
  entry->key = &window;
  const ui::Size size = window.frame().size;
  GtkWidget* gtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = gtkWindow;
  gtk_window_set_title(GTK_WINDOW(gtkWindow), window.title().c_str());
  const bool resizable = (window.styleMask() & ui::WindowStyle::resizable) != 0;
  gtk_window_set_resizable(GTK_WINDOW(gtkWindow), resizable ? TRUE : FALSE);
  if ((window.styleMask() & ui::WindowStyle::miniaturizable) == 0) {
    gtk_window_set_type_hint(GTK_WINDOW(gtkWindow), GDK_WINDOW_TYPE_HINT_DIALOG);
  }
  gtk_window_set_position(GTK_WINDOW(gtkWindow), GTK_WIN_POS_CENTER);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, static_cast<gint>(size.width), static_cast<gint>(size.height));
  gtk_container_add(GTK_CONTAINER(gtkWindow), fixed);
  if (auto content = window.contentView()) place(*content, GTK_FIXED(fixed), 0, 0, *entry);
  g_signal_connect(gtkWindow, "delete-event", G_CALLBACK(onDelete), entry.get());
  gtk_widget_show_all(gtkWindow);
  gtk_window_present(GTK_WINDOW(gtkWindow));
  shown_.push_back(std::move(entry));
}

void WindowViews::closed(ui::Window& window) {
  auto found = std::find_if(shown_.begin(), shown_.end(), [&](const auto& s) { return s->key == &window; });
  if (found == shown_.end()) return;
  auto entry = std::move(*found);
  shown_.erase(found);
  gtk_widget_destroy(entry->window);  // its signals go with it, before their bindings
}

long WindowViews::runAlert(ui::Alert& alert) {
  GtkMessageType type = alert.alertStyle() == ui::AlertStyle::critical ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", alert.messageText().c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText().c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText().c_str());
  const auto& buttons = alert.buttons();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i]->title().c_str(),
                          static_cast<gint>(ui::ModalResponse::alertFirstButtonReturn + static_cast<long>(i)));
  }
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), ui::ModalResponse::alertFirstButtonReturn);
  auto field = std::dynamic_pointer_cast<ui::TextField>(alert.accessoryView());
  GtkWidget* entry = nullptr;
  if (field && field->isEditable()) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), field->stringValue().c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_size_request(entry, static_cast<gint>(field->frame().size.width), -1);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_end(GTK_BOX(area), entry, FALSE, FALSE, 0);
  }
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(dialog);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (entry != nullptr) field->setStringValue(gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_destroy(dialog);
  // Closing the dialog without a button answers as no button would.
  return response >= ui::ModalResponse::alertFirstButtonReturn ? response : ui::ModalResponse::abort;
}

}  // namespace platform::desktop
