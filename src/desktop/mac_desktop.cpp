// The macOS backend: scutil for the computer's name, open for the browser, a launch
// agent loaded with launchctl for the start at log-in, and osascript notifications.
// Built on every platform, so its behaviour is tested with stand-in tools on PATH.
#include <string>
#include <string_view>

#include "desktop/child.h"
#include "desktop/desktop.h"
#include "desktop/support.h"

namespace sv {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// For a string literal of AppleScript: one pass, so an inserted backslash is never
// escaped again.
std::string appleScriptEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string agentPlist(const std::string& executable) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += fmt::format("\t<key>Label</key><string>{}</string>\n", kAgentLabel);
  text += fmt::format("\t<key>ProgramArguments</key><array><string>{}</string></array>\n",
                      xmlEscape(executable));
  text += "\t<key>RunAtLoad</key><true/>\n";
  text += "\t<key>KeepAlive</key><false/>\n";
  text += "\t<key>ProcessType</key><string>Background</string>\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

class MacDesktop final : public Desktop {
 public:
  explicit MacDesktop(DesktopOptions options) : options_(std::move(options)) {}

  Result<std::string> hostName() override {
    auto out = RunAndRead({"scutil", "--get", "ComputerName"});
    if (out.ok()) {
      std::string_view name = trim(*out);
      if (!name.empty()) return std::string(name);
    }
    return desktop::systemHostName();
  }

  void openBrowser(const std::string& url) override { StartDetached({"open", url}); }

  Result<void> enableAutostart() override {
    auto executable = desktop::autostartExecutable(options_);
    if (!executable.ok()) return executable.error();
    auto home = desktop::homeFolder(options_.home);
    if (!home.ok()) return home.error();

    const std::string folder = *home + "/Library/LaunchAgents";
    if (auto made = desktop::makeFolders(folder, 0755); !made.ok()) return made;
    const std::string plist = folder + "/" + kAgentLabel + ".plist";
    if (auto written = desktop::replaceFile(plist, agentPlist(*executable), 0644); !written.ok()) {
      return written;
    }

    // An agent loaded from an earlier file stays loaded until unloaded; when none is,
    // unload fails, which is expected.
    (void)RunAndWait({"launchctl", "unload", plist});
    return RunAndWait({"launchctl", "load", plist});
  }

  void notify(const std::string& title, const std::string& path) override {
    std::string script = fmt::format("display notification \"{}\" with title \"{}\"",
                                     appleScriptEscape(desktop::lastElement(path)),
                                     appleScriptEscape(title));
    StartDetached({"osascript", "-e", script});
  }

 private:
  const DesktopOptions options_;
};

}  // namespace

std::unique_ptr<Desktop> NewMacDesktop(DesktopOptions options) {
  return std::make_unique<MacDesktop>(std::move(options));
}

}  // namespace sv
