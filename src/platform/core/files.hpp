#pragma once
// Whole-file reads and writes, renames and folder creation, with errors as texts
// in the os_error_text form. All of them block: run them on the blocking pool.

#include "platform/core/read_identity.hpp"
#include "platform/core/settle.hpp"
#include "platform/core/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velcor::platform {

inline constexpr std::string_view kNotRegularFile = "Only regular files can be read: the path names a FIFO, device or socket";

// The whole content of a regular file, read while other processes may go on
// writing or deleting it, and no further than the size it had when it was
// opened. "out of memory" when that size cannot be reserved; a folder fails
// with the system's text, anything else that is not a regular file with
// kNotRegularFile, at once.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path);

// The same read, with the identity of the open file: unsettled when its
// identity after the read differs from the one at the open, or when fewer
// bytes than its size at the open could be read. A file larger than `largest`
// at the open is refused before any of it is read ("too large to open: …").
struct FileRead {
  std::vector<std::uint8_t> bytes;
  FileIdentity identity;
};
[[nodiscard]] std::expected<FileRead, std::string> read_file_and_identity(
    const std::string& path, std::uint64_t largest = UINT64_MAX);

// The steps of that read, for a caller that waits between them (for a budget)
// or reads the file otherwise, always from the descriptor it opened.
struct OpenedFile {
  std::string path;
  UniqueFd fd;
  FileIdentity identity;  // at the open
};
[[nodiscard]] std::expected<OpenedFile, std::string> open_for_read(const std::string& path,
                                                                   std::uint64_t largest = UINT64_MAX);
// Its whole content from its start, no further than its size at the open. The
// buffer grows as bytes come: memory is committed only for bytes read.
[[nodiscard]] std::expected<FileRead, std::string> read_opened(const OpenedFile& file);

// Its SHA-256, read the same way through one chunk at a time: nothing of the
// file is held. The identity is the one at the open with that digest,
// unsettled as a whole read's would be. With `sample`, also whether the
// bytes hold what the sample holds.
struct StreamedRead {
  FileIdentity identity;
  bool as_sample = true;
};
[[nodiscard]] std::expected<StreamedRead, std::string> digest_opened(const OpenedFile& file,
                                                                     const FileSample* sample = nullptr);

// The bytes [offset, offset + length), clipped to its size at the open.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_opened_range(const OpenedFile& file,
                                                                                     std::uint64_t offset,
                                                                                     std::uint64_t length);
// Whether it is still in the state it had at the open.
[[nodiscard]] bool unchanged_since_open(const OpenedFile& file);

// A light look at a file that may still be written: its identity, the bytes a
// look reads (see settle.hpp) and whether a writer holds it open. That is told
// by a read lease, which the kernel refuses while the file is open for
// writing; nothing when it cannot be told (a file of another owner, a file
// system without leases).
struct FileLook {
  FileIdentity identity;
  FileSample sample;
  bool whole = false;
  std::optional<bool> writer;
};
struct LookFailure {
  std::string text;
  bool fatal = false;  // waiting cannot help: not a regular file, or too large
};
[[nodiscard]] std::expected<FileLook, LookFailure> look_at_file(const std::string& path,
                                                                std::uint64_t largest = UINT64_MAX);

// Whether two looks saw the same file in the same state.
[[nodiscard]] bool same_look(const FileLook& a, const FileLook& b);

// Tests only: called with the path once the file is open and its identity
// taken, before its first byte is read (by a whole read, a read for its
// digest or a range read). Null: nothing is called.
void set_read_pause_for_testing(void (*pause)(const std::string& path));

// Moves `from` to `to` and never replaces another file: an existing `to` fails
// with the system's text for an existing file. A rename that only changes the
// letter case of the same file still goes through on case-folding file systems.
[[nodiscard]] std::expected<void, std::string> rename_no_replace(const std::string& from, const std::string& to);

// Replaces the content of `path` in one step: a temporary file in the same folder
// is written, flushed to disk and renamed over `path`. On failure the old file is
// untouched and the temporary file is gone.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::string& path, std::string_view content);

// `path` and every missing parent; an existing folder is no failure.
[[nodiscard]] std::expected<void, std::string> create_directories(const std::string& path);

// True when `path` names something whose metadata can be read (links followed).
[[nodiscard]] bool exists(const std::string& path);
// True when `path` names a regular file (links followed).
[[nodiscard]] bool is_regular_file(const std::string& path);

}  // namespace velcor::platform
