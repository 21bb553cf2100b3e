#pragma once
// What the folder watch heard of writers closing its files, per path. Where a
// read lease cannot tell whether a writer holds a file open, the settle rule
// takes a whole-looking file once the writer of its last change closed it.

#include "platform/core/read_identity.hpp"

#include <string>

namespace velcor::platform {

// A change to the file's content or attributes: any close heard before no longer counts.
void note_file_changed(const std::string& path);
// A writer closed the file (inotify's IN_CLOSE_WRITE).
void note_writer_closed(const std::string& path);
// Whether a writer closed `path` after the last change heard of, and after
// the modification time `now` shows (a change the watch has not yet heard of).
[[nodiscard]] bool closed_since_change(const std::string& path, const FileIdentity& now);

}  // namespace velcor::platform
