#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace platform {

// The user's documents folder (XDG user directories); it may not exist yet.
QString documentsDirectory();

// Processors this process may run on, at least 1.
int activeProcessorCount();

// Runs `connect`, which makes the application object: the one place where Qt connects
// to the display. When no platform plugin Qt tries can reach a display (DISPLAY or
// WAYLAND_DISPLAY unset, or naming no running server, as in an ssh or tmux session),
// Qt would print several lines and abort; here the process ends with one line on
// standard error and status 1 instead. Qt's other messages meanwhile are passed on once
// `connect` returns. A plugin that needs no display (offscreen, vnc...) is left alone.
void connectToDisplay(const std::function<void()>& connect);

// The desktop clipboard (not the X11 primary selection), as plain text.
void setClipboardText(const QString& text);
QString clipboardText();

} // namespace platform
