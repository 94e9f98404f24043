// Spool folders of LAN tasks: one private folder per task under the temporary folder,
// one file per stored chunk, named by its index in decimal.
//
// A chunk is written whole to "<index>.part" (0600) and renamed to "<index>", so a
// reader never sees a half-written chunk under its final name. No locking here: the
// LAN server decides who may touch which folder when.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/result.h"

namespace sv {

// $TMPDIR when set and not empty, else "/tmp".
std::string TempRoot();

// A new folder "<root>/sarvonel-lan-XXXXXX" with a random suffix, mode 0700.
Result<std::string> MakeSpoolDir(const std::string& root);

// Stores data as the chunk index in dir, replacing an earlier upload of it. Errors:
// "write <path>: <cause>" (the ".part" file is removed) or "rename <path>: <cause>".
Result<void> WriteChunkFile(const std::string& dir, int64_t index, std::span<const uint8_t> data);

// The stored chunk index of dir. Error: "open <path>: <cause>" or "read <path>: <cause>".
Result<Bytes> ReadChunkFile(const std::string& dir, int64_t index);

// Removes dir with its content; a missing folder is no error.
void RemoveSpoolDir(const std::string& dir);

}  // namespace sv
