// The freedesktop backend (Linux and other X11/Wayland desktops): the system host
// name, xdg-open for the browser, an XDG autostart entry for the start at log-in (read
// by the session at its next start, so no tool runs) and notify-send notifications.
#include <stdlib.h>

#include <string>
#include <string_view>

#include "desktop/child.h"
#include "desktop/desktop.h"
#include "desktop/support.h"

namespace sv {
namespace {

// The Exec value naming program with no arguments, in two layers that readers undo
// in the opposite order:
//   1. quoting of an Exec argument: wrapped in double quotes, with '"', '`', '$' and
//      '\' each preceded by a backslash, and '%' written "%%" (a field code would
//      otherwise start there);
//   2. escaping of a key-file string: every backslash doubled.
// So '$' ends up as "\\$", '"' as "\\\"", '\' as "\\\\" and '%' as "%%". Control
// characters never get here (see autostartExecutable).
std::string execValue(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  std::string value;
  value.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string desktopEntry(const std::string& executable) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Sarvonel Receiver\n";
  text += "Exec=" + execValue(executable) + "\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  return text;
}

// $XDG_CONFIG_HOME when it is an absolute path (anything else is to be ignored),
// else ~/.config.
Result<std::string> configFolder(const std::string& configuredHome) {
  if (const char* xdg = ::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg);
  }
  auto home = desktop::homeFolder(configuredHome);
  if (!home.ok()) return home.error();
  return *home + "/.config";
}

class Freedesktop final : public Desktop {
 public:
  explicit Freedesktop(DesktopOptions options) : options_(std::move(options)) {}

  Result<std::string> hostName() override { return desktop::systemHostName(); }

  void openBrowser(const std::string& url) override { StartDetached({"xdg-open", url}); }

  Result<void> enableAutostart() override {
    auto executable = desktop::autostartExecutable(options_);
    if (!executable.ok()) return executable.error();
    auto config = configFolder(options_.home);
    if (!config.ok()) return config.error();

    // Folders made here are private to the user, as the base directory rules ask.
    const std::string folder = *config + "/autostart";
    if (auto made = desktop::makeFolders(folder, 0700); !made.ok()) return made;
    return desktop::replaceFile(folder + "/" + kAgentLabel + ".desktop", desktopEntry(*executable), 0644);
  }

  void notify(const std::string& title, const std::string& path) override {
    // The file's name comes from the sender; "--" keeps a name like "-u critical.pdf"
    // from being read as an option.
    StartDetached({"notify-send", "--", title, desktop::lastElement(path)});
  }

 private:
  const DesktopOptions options_;
};

}  // namespace

std::unique_ptr<Desktop> NewFreedesktop(DesktopOptions options) {
  return std::make_unique<Freedesktop>(std::move(options));
}

}  // namespace sv
