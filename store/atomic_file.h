#pragma once

#include <string>
#include <string_view>

// Replaces the file at `path` with `content` so that, whatever happens
// (a kill, a crash, a full disk), the file is either the old or the new
// version: a temporary file beside it, written and synced, renamed over it,
// then the folder synced. A symbolic link is written through, not replaced.
// Answers false, leaving the old file and no temporary file, when a step
// before the rename fails; false also when the folder cannot be synced after
// it, though the new version is then in place.
bool replaceFileAtomically(const std::string& path, std::string_view content);
