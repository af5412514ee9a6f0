// File helpers shared by every layer of the engine. No state; callable from
// any thread.
//
// The atomic save every record goes through: `<path>.tmp` created exclusively,
// written, fsynced, renamed, folder fsynced; a failure before the rename is
// wrapped in `Unchanged`; its bytes given whole or produced a piece at a time,
// as the saved tail is. Beside it: folder flush, free space and allocation unit
// measured at the nearest existing ancestor, same-device and same-path tests,
// side-file names capped at 255 bytes with a SHA-256 tag, size texts, ICU case
// folding. `run_flush_threads` flushes a list on at most 32 scoped threads and
// always reports the failing file earliest in the list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"

namespace kestrune::inline platform {

namespace fs = std::filesystem;

// An atomic save failed; the file at `path` still holds what it held before.
// `left_behind` tells of its temporary file when that could not be removed
// either ("could not remove ...: why"); the next save removes it.
struct Unchanged {
  std::filesystem::path path;
  std::optional<std::string> left_behind;
};
std::string error_text(const Unchanged&);
std::string error_debug(const Unchanged&);

// An atomic save put the new file in place, then could not flush its folder:
// the new content is what the name holds now, though a crash before the disk
// writes the folder may still bring the old one back. It adds no words to the
// flush's error.
struct Replaced {
  std::filesystem::path path;
};
std::string error_text(const Replaced&);
std::string error_debug(const Replaced&);

// The temporary file a save of `path` writes before its rename: `<path>.tmp`.
fs::path atomic_save_temporary(const fs::path& path);

// Replaces the file at `path` by one holding exactly `bytes`: a crash at any
// moment leaves the old or the new content. Failures before the replacement
// are wrapped in Unchanged, the flush of the folder after it in Replaced.
Result<void> write_file_atomically(const fs::path& path, std::string_view bytes);
// The same, the bytes produced a piece at a time: `fill` puts the next
// piece at the start of its buffer and answers its length, 0 at the end, so
// that a large file never needs to be in memory whole. A failure of `fill`
// is returned as it is once the temporary file is gone, wrapped in Unchanged
// with the note when that file cannot be removed.
using FillPiece = std::function<Result<size_t>(std::span<uint8_t> buffer)>;
Result<void> write_file_atomically(const fs::path& path, const FillPiece& fill);

// The bytes of a temporary file left by a save that stopped, told apart
// from a file of the same name that may be a user's: whether they are what
// that save writes (a record of its own kind).
using OwnBytes = std::function<bool(std::string_view bytes)>;
// Removes the temporary file at `tmp` when it is a save's own: empty, or a
// regular file of one link, of at most `most` bytes, whose bytes `own`
// knows. True when nothing is left there; false when something else is,
// which stays. Any file a save wrote may be told apart so, not only a
// temporary one.
Result<bool> remove_own_temporary(const fs::path& tmp, const OwnBytes& own, uint64_t most = UINT64_MAX);
// Clears the way for a save of `path`: its own temporary file goes; a file
// that may be a user's stops it, wrapped in Unchanged, and says so.
Result<void> clear_temporary(const fs::path& path, const OwnBytes& own, uint64_t most = UINT64_MAX);
// The same for a file saved at `path` itself: what a save wrote goes; a file
// that may be a user's stops it, and the words name it.
Result<void> clear_own_file(const fs::path& path, const OwnBytes& own, uint64_t most = UINT64_MAX);
// The atomic saves that clear the way so.
Result<void> write_file_atomically(const fs::path& path, std::string_view bytes, const OwnBytes& own);
Result<void> write_file_atomically(const fs::path& path, const FillPiece& fill, const OwnBytes& own);

// Writes every byte to `fd`, going on after interruptions and short writes.
Result<void> write_all(int fd, std::span<const uint8_t> bytes);
// Positioned reads until `n` bytes have come; the file ending first is
// UnexpectedEof.
Result<void> pread_exact(int fd, uint8_t* buf, size_t n, uint64_t offset);

// The file cut to `length`, and flushed to disk; both retried when a signal
// interrupts them.
Result<void> truncate_file(int fd, uint64_t length);
Result<void> sync_file(int fd);
inline Result<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Everything the regular file at `path` holds. Anything else is refused
// without waiting on it: a folder with EISDIR, a pipe or a device as "it is
// not a regular file".
Result<std::string> read_whole_file(const fs::path& path);
// The same as bytes, read into room for the size the file has when opened.
Result<std::vector<uint8_t>> read_whole_file_bytes(const fs::path& path);

// Flushes a folder's entries; an empty path means ".".
Result<void> sync_dir(const fs::path& dir);

// Bytes available to an unprivileged user where `path` (or its nearest
// existing ancestor) lies.
Result<uint64_t> free_space(const fs::path& path);

// The allocation unit the space plan rounds sizes up to, 4096 to 1 MiB.
uint64_t block_size_at(const fs::path& path);

bool same_device(const fs::path& a, const fs::path& b);

bool same_resolved_path(const fs::path& a, const fs::path& b);

// The path of a side file of an entry: the suffix appended, or a shortened
// name with a digest tag when the name would pass 255 bytes.
fs::path side_path(const fs::path& entry, std::string_view suffix);

// "999 B", "1.0 KB", ... "18446744.1 TB".
std::string format_size(uint64_t bytes);

// The case-folded form of a valid UTF-8 name, for comparisons only.
std::string fold_case(std::string_view name);

}  // namespace kestrune::inline platform
