// What the GTK window (shell_window_gtk.cpp) and the GTK tray (shell_tray_gtk.cpp) share, and
// the GTK shell's factories. These live only in the `trailvex` app and the GUI tests; the
// tray's side uses the window's, never the other way round.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell.h"

namespace trailvex {

// GTK is started once, on the main thread; throws std::runtime_error when there is no display.
void gtk_start();
// Runs `work` on the main thread's loop, from any thread; an error it throws is dropped.
void gtk_post(std::function<void()> work);
bool gtk_on_main_thread();

// The window (shell_window_gtk.cpp); the tray icon, the notifier and the shell that makes all
// three (shell_tray_gtk.cpp). Each initialises GTK on first use (main thread). Throws
// std::runtime_error when there is no display.
std::unique_ptr<NativeWindow> make_gtk_window(WindowSetup setup);
std::unique_ptr<TrayIcon> make_gtk_tray(TraySetup setup);
std::unique_ptr<Notifier> make_gtk_notifier();
// The three GTK kinds, but the macOS notifier on macOS (with_platform_notifier).
Shell gtk_shell();
// Tells the player why the app cannot start: a message window titled "Trailvex" that waits
// for its Close button, or a notification when no window can be made (no display), and the
// text on standard error in any case. Main thread, before any loop; never throws.
void show_fatal(const std::string& text);

}  // namespace trailvex
