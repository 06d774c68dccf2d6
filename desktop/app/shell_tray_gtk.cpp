// The tray icon (libayatana-appindicator3) and system notifications (libnotify) on Linux.
//
// The indicator and its menu live on the main thread's GTK loop (the window's `run`): every
// change is posted there, and the menu's actions run there. Notifications are sent from the
// caller's thread, one at a time.
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>

#include "shell_gtk.h"
#include "disk.h"

namespace trailvex {

namespace {

// Runs `work` on the main thread and waits for it (at once when already there).
template <typename T>
T on_main_and_wait(std::function<T()> work) {
  if (gtk_on_main_thread()) return work();
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  gtk_post([work = std::move(work), done] {
    try {
      done->set_value(work());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result.get();
}

// The indicator takes its image by icon name from a theme folder: the logo is written into
// a private folder of this user and named from there.
std::optional<fs::path> write_icon(const std::string& png, const std::string& name) {
  if (png.empty()) return std::nullopt;
  try {
    fs::path dir = fs::path(g_get_user_runtime_dir()) / "trailvex";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    fs::path file = dir / (name + ".png");
    write_atomic(file, png);
    return file;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct TrayCore {
  TraySetup setup;
  // Main thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* status = nullptr;  // the status line and its separator, hidden until first set
  GtkWidget* status_separator = nullptr;
  std::string plain_icon, badge_icon;  // icon names; the badge's is empty when it has none
  bool stopped = false;
  guint watch = 0;
  // Any thread: whether a StatusNotifierItem host shows the icon; kept up to date by the
  // session bus's name watch on the main loop.
  std::atomic<bool> hosted{true};
};
using TrayRef = std::shared_ptr<TrayCore>;

void run_action(const std::function<void()>& action) {
  if (!action) return;
  try {
    action();
  } catch (...) {
    // A failing action never takes the menu down.
  }
}

GtkWidget* add_item(GtkWidget* menu, const char* label, const TrayRef& core,
                    std::function<void()> TrayMenu::*action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  struct Hook {
    TrayRef core;
    std::function<void()> TrayMenu::*action;
  };
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* hook = static_cast<Hook*>(data);
        run_action(hook->core->setup.menu.*(hook->action));
      }),
      new Hook{core, action}, [](gpointer data, GClosure*) { delete static_cast<Hook*>(data); },
      GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

std::string item_label(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return TRAY_SEPARATOR;
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return label ? label : "";
}

class GtkTrayIcon : public TrayIcon {
 public:
  explicit GtkTrayIcon(TraySetup setup) : core_(std::make_shared<TrayCore>()) {
    gtk_start();
    core_->setup = std::move(setup);
    auto icon = write_icon(core_->setup.icon_png, "trailvex-tray");
    std::string icon_name = icon ? icon->stem().string() : "application-x-executable";
    core_->plain_icon = icon_name;
    if (icon) {
      if (auto badge = write_icon(core_->setup.badge_png, "trailvex-tray-badge"))
        if (badge->parent_path() == icon->parent_path()) core_->badge_icon = badge->stem().string();
    }
    AppIndicator* indicator = app_indicator_new(core_->setup.name.c_str(), icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (icon) app_indicator_set_icon_theme_path(indicator, icon->parent_path().c_str());
    app_indicator_set_title(indicator, core_->setup.title.c_str());

    GtkWidget* menu = gtk_menu_new();
    // The status line: text only, nothing to choose.
    core_->status = gtk_menu_item_new_with_label("");
    gtk_widget_set_sensitive(core_->status, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), core_->status);
    core_->status_separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), core_->status_separator);
    GtkWidget* open = add_item(menu, "Open Trailvex", core_, &TrayMenu::open);
    add_item(menu, "Check now", core_, &TrayMenu::check_now);
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
    gtk_widget_show(separator);
    add_item(menu, "Quit", core_, &TrayMenu::quit);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // The host's "activate" gesture (a middle click on most) opens the window.
    app_indicator_set_secondary_activate_target(indicator, open);
    core_->indicator = indicator;
    core_->menu = menu;
    watch_host();
  }

  ~GtkTrayIcon() override {
    if (core_->watch) g_bus_unwatch_name(core_->watch);
  }

  void show() override {
    gtk_post([core = core_] {
      if (core->indicator && !core->stopped)
        app_indicator_set_status(core->indicator, APP_INDICATOR_STATUS_ACTIVE);
    });
  }

  void set_title(const std::string& title) override {
    gtk_post([core = core_, title] {
      core->setup.title = title;
      if (core->indicator) app_indicator_set_title(core->indicator, title.c_str());
    });
  }

  void set_badge(bool on) override {
    gtk_post([core = core_, on] {
      if (!core->indicator || core->badge_icon.empty()) return;
      const std::string& name = on ? core->badge_icon : core->plain_icon;
      app_indicator_set_icon_full(core->indicator, name.c_str(),
                                  on ? "Trailvex needs a look" : "Trailvex");
    });
  }

  void set_status(const std::string& line) override {
    gtk_post([core = core_, line] {
      if (!core->status) return;
      gchar* valid = g_utf8_make_valid(line.c_str(), static_cast<gssize>(line.size()));
      gtk_menu_item_set_label(GTK_MENU_ITEM(core->status), valid);
      g_free(valid);
      gtk_widget_show(core->status);
      gtk_widget_show(core->status_separator);
    });
  }

  void stop() override {
    gtk_post([core = core_] {
      core->stopped = true;
      if (core->indicator) app_indicator_set_status(core->indicator, APP_INDICATOR_STATUS_PASSIVE);
    });
  }

  std::vector<std::string> menu_items() const override {
    return on_main_and_wait<std::vector<std::string>>([core = core_] {
      std::vector<std::string> labels;
      GList* children = gtk_container_get_children(GTK_CONTAINER(core->menu));
      for (GList* it = children; it; it = it->next)
        if (gtk_widget_get_visible(GTK_WIDGET(it->data)))
          labels.push_back(item_label(GTK_WIDGET(it->data)));
      g_list_free(children);
      return labels;
    });
  }

  bool hosted() const override { return core_->hosted; }

  bool activate(const std::string& label) override {
    return on_main_and_wait<bool>([core = core_, label] {
      GList* children = gtk_container_get_children(GTK_CONTAINER(core->menu));
      bool found = false;
      for (GList* it = children; it && !found; it = it->next) {
        auto* item = GTK_WIDGET(it->data);
        if (!GTK_IS_SEPARATOR_MENU_ITEM(item) && item_label(item) == label) {
          gtk_menu_item_activate(GTK_MENU_ITEM(item));
          found = true;
        }
      }
      g_list_free(children);
      return found;
    });
  }

 private:
  // The indicator shows only where a host watches for it (GNOME has none without an
  // extension). The watch calls back on the main loop as the name comes and goes.
  void watch_host() {
    core_->watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          (*static_cast<TrayRef*>(data))->hosted = true;
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          (*static_cast<TrayRef*>(data))->hosted = false;
        },
        new TrayRef(core_), [](gpointer data) { delete static_cast<TrayRef*>(data); });
  }

  TrayRef core_;
};

class GtkNotifier : public Notifier {
 public:
  void set_app(const std::string& icon_png, std::function<void()> open) override {
    std::lock_guard lock(mutex_);
    if (auto file = write_icon(icon_png, "trailvex-notice")) icon_ = file->string();
    open_ = open ? std::make_shared<std::function<void()>>(std::move(open)) : nullptr;
  }

  void notify(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (!notify_is_initted() && !notify_init("Trailvex")) return;
    if (!caps_known_) {
      // A server that reads markup in the body would misread "&" or "<" in a path.
      GList* caps = notify_get_server_caps();
      for (GList* it = caps; it; it = it->next)
        if (g_strcmp0(static_cast<const char*>(it->data), "body-markup") == 0) markup_ = true;
      g_list_free_full(caps, g_free);
      caps_known_ = caps != nullptr;
    }
    gchar* summary = g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size()));
    gchar* body = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    if (markup_) {
      gchar* escaped = g_markup_escape_text(body, -1);
      g_free(body);
      body = escaped;
    }
    NotifyNotification* notice =
        notify_notification_new(summary, body, icon_.empty() ? nullptr : icon_.c_str());
    g_free(summary);
    g_free(body);
    if (!notice) return;
    // Services that group notices by app find its menu entry (and its icon) by this name.
    notify_notification_set_hint(notice, "desktop-entry", g_variant_new_string("trailvex"));
    if (open_) {
      // A click on the notice ("default") opens the window. The service answers on the main
      // loop, so the notice lives until the service says it closed.
      notify_notification_add_action(
          notice, "default", "Open Trailvex",
          [](NotifyNotification*, char*, gpointer data) {
            run_action(*static_cast<std::shared_ptr<std::function<void()>>*>(data)->get());
          },
          new std::shared_ptr<std::function<void()>>(open_),
          [](gpointer data) { delete static_cast<std::shared_ptr<std::function<void()>>*>(data); });
      // Let go from the loop's next turn, not inside the notice's own signal.
      g_signal_connect(notice, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) {
                         g_idle_add(
                             +[](gpointer object) -> gboolean {
                               g_object_unref(object);
                               return G_SOURCE_REMOVE;
                             },
                             n);
                       }),
                       nullptr);
    }
    GError* error = nullptr;
    // No service, or one that refuses: the notice is dropped.
    bool shown = notify_notification_show(notice, &error);
    if (error) g_error_free(error);
    if (!shown || !open_) g_object_unref(notice);
  }

 private:
  std::mutex mutex_;  // libnotify's shared connection is not safe to start from two threads
  bool caps_known_ = false;
  bool markup_ = false;
  std::string icon_;  // the app's icon as a file the service can read
  std::shared_ptr<std::function<void()>> open_;
};

}  // namespace

std::unique_ptr<TrayIcon> make_gtk_tray(TraySetup setup) {
  return std::make_unique<GtkTrayIcon>(std::move(setup));
}

std::unique_ptr<Notifier> make_gtk_notifier() { return std::make_unique<GtkNotifier>(); }

Shell gtk_shell() {
  return with_platform_notifier(Shell{
      [](WindowSetup setup) { return make_gtk_window(std::move(setup)); },
      [](TraySetup setup) { return make_gtk_tray(std::move(setup)); },
      [] { return make_gtk_notifier(); },
  });
}

void show_fatal(const std::string& text) {
  std::fprintf(stderr, "trailvex: %s\n", text.c_str());
  try {
    gtk_start();
  } catch (...) {
    // No display: a notification is all the player can be shown.
    try {
      GtkNotifier().notify("Trailvex", text);
    } catch (...) {
      // Not even a notice: standard error, above, has the text.
    }
    return;
  }
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", valid);
  g_free(valid);
  gtk_window_set_title(GTK_WINDOW(dialog), "Trailvex");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace trailvex
