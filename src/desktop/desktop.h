// Desktop integration behind one small interface.
//
// Two backends, both always compiled: macOS (scutil, open, launchctl, osascript) and
// freedesktop (system host name, xdg-open, an XDG autostart entry, notify-send).
// NewPlatformDesktop picks the one of the build's platform. Every tool runs as a child
// process with a fixed argument list found on PATH, never through a shell; children
// that are not waited for are still reaped.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace sv {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The computer's name; falls back to the system host name (with its error).
  virtual Result<std::string> hostName() = 0;
  // Opens url in the default browser; returns at once, errors ignored.
  virtual void openBrowser(const std::string& url) = 0;
  // Makes this executable start at log-in (replacing an earlier entry).
  virtual Result<void> enableAutostart() = 0;
  // Posts a notification naming the file at path; returns at once, errors ignored.
  virtual void notify(const std::string& title, const std::string& path) = 0;
};

struct DesktopOptions {
  // Absolute path of the running executable as reported at start ("" when unknown).
  std::string executablePath;
  // Error text when the working directory could not be read at start ("" when fine).
  std::string executablePathError;
  // Home folder; "" means look it up ($HOME, then the password database).
  std::string home;
};

// The reverse-DNS label of the start-at-login agent.
inline constexpr const char* kAgentLabel = "com.sarvonel.receiver";

std::unique_ptr<Desktop> NewMacDesktop(DesktopOptions options);
std::unique_ptr<Desktop> NewFreedesktop(DesktopOptions options);
std::unique_ptr<Desktop> NewPlatformDesktop(DesktopOptions options);

// The executable's absolute path as the system reports it now (for DesktopOptions).
// Reads the working directory too, so call it at start. argv0 serves only where the
// system reports nothing (Linux without /proc), and only when it holds a '/'.
DesktopOptions CurrentDesktopOptions(const char* argv0);

}  // namespace sv
