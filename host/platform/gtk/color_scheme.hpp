#pragma once
// Light or dark pages, as the desktop prefers.

namespace marlune::gtk {

// Keeps GtkSettings' gtk-application-prefer-dark-theme, which the web view turns into the
// pages' prefers-color-scheme, in line with the desktop's preference: the freedesktop
// appearance setting from the settings portal where one answers, else GTK's own theme
// settings. Follows changes of either while the program runs. Call once, after gtk_init.
void followDesktopColorScheme();

}  // namespace marlune::gtk
