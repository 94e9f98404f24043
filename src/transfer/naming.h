// Naming and landing of received files, shared by the relay and the LAN paths.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace sv {

// A safe file name for a proposed one: last path element, no control characters or
// <>:"/\|?*, no leading/trailing spaces or dots, at most 120 bytes before ".pdf" is
// added when the name does not already end in it (any case). Never empty, never "."
// or "..". Invalid UTF-8 bytes come out as U+FFFD.
std::string safeName(std::string_view proposed);

// folder/name if nothing exists there, else folder/"stem (n).ext" for the first free n.
// An existence check failing for another reason than absence counts as in use; after
// kUniquePathTries such names the search ends with an error.
inline constexpr int kUniquePathTries = 10000;
Result<std::string> uniquePath(const std::string& folder, const std::string& name);

// Lands data in folder under safeName(proposed), never replacing an existing file,
// even when several landings of the same name race:
//   1. creates folder and parents, 0755           ("save dir: <cause>")
//   2. writes "<final>.part", 0644, created exclusively ("write: <cause>"); a failed
//      write removes the ".part" file
//   3. moves it to the first free final name with a no-replace link, then removes the
//      ".part" name ("rename: <cause>")
// Returns the full path of the landed file.
Result<std::string> LandFile(const std::string& folder, std::string_view proposed,
                             std::span<const uint8_t> data);
// The same landing for a file held in pieces, written one after another, so that a
// caller holding chunks never needs a second, joined copy.
Result<std::string> LandFile(const std::string& folder, std::string_view proposed,
                             std::span<const Bytes> pieces);

}  // namespace sv
