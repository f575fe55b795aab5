#pragma once

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

// What a save came to: 0, or the errno of the step that failed.
struct SaveResult {
    int error = 0;

    bool ok() const { return error == 0; }
    explicit operator bool() const { return ok(); }
};

// The errno a save answers for a target that is not a regular file (a
// device, a pipe); a folder answers EISDIR.
inline constexpr int kNotARegularFile = ENXIO;

// Replaces the file at `path` with `content` so that, whatever happens (a
// kill, a crash, a full disk), the file is either the old or the new version:
// a temporary file beside it, written and synced, renamed over it, then the
// folder synced.
//
// A symbolic link is followed to the file it names, which is replaced in its
// own folder; the link stays. A missing folder is made (one level, mode
// 0700). A file that may not be written (no write bit, no permission, an
// immutable flag, a read-only disk) or that is not a regular file is never
// replaced. On any failure nothing on disk has changed: no temporary file is
// left and a folder made for the save is removed again. Once the new version
// is in place, temporary files that earlier, killed saves left beside it are
// removed.
SaveResult replaceFileAtomically(const std::string& path, std::string_view content);

// For tests: every fsync of a save first waits this long, as on a slow disk.
void setSaveSyncDelayForTesting(std::chrono::milliseconds delay);
