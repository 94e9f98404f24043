// Pieces shared by the desktop backends: file-system steps with errors of the form
// "mkdir <path>: <reason>", the home folder, the system host name and the checks of
// the executable path an autostart entry names. Internal to the desktop library;
// tests use it for the parts that are hard to reach from the outside.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/desktop.h"

namespace sv::desktop {

// The host name the operating system reports.
Result<std::string> systemHostName();

// configured if not empty, else $HOME if not empty, else the password database's entry
// for the real user.
Result<std::string> homeFolder(const std::string& configured);

// Creates path and any missing parents with mode (before the umask); a folder already
// there is fine, anything else in the way is an error.
Result<void> makeFolders(const std::string& path, mode_t mode);

// Replaces the file at path whole with content and exactly mode: written to a unique
// temporary name beside it, synced, then renamed over path. Readers see the old file
// or the new one, never a part; a failure leaves no temporary file behind.
Result<void> replaceFile(const std::string& path, std::string_view content, mode_t mode);

// The last element of a slash-separated path, trailing slashes ignored ("." for "",
// "/" for slashes only).
std::string lastElement(std::string_view path);

// The executable path an autostart entry may name: fails with "cannot find executable
// path" when none was reported, with the working-directory error when one was
// recorded, and when the path is not absolute, holds a control character (a newline
// would break either file format) or is not UTF-8.
Result<std::string> autostartExecutable(const DesktopOptions& options);

// Options from the path the system reported ("" for none) and the working directory
// of the process (or the error reading it): a relative report is joined to the
// folder after dropping one leading "./"; symbolic links are left alone. A relative
// report without a folder keeps the report and records the folder's error.
DesktopOptions executableOptions(const std::string& reported, const Result<std::string>& cwd);

}  // namespace sv::desktop
