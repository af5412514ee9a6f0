// The archive storage: one archive file, a volume set, or descriptors handed
// over open, seen as one byte range from offset 0. Readers (StorageReader)
// read it at any offset while the engine cuts it down from its end.
//
// The first volume is one open file shared by the storage and its readers
// behind a read-write lock: a read takes the shared side for one positioned
// read, every change of the first volume's length or content takes the
// exclusive side. Readers hold only weak references to it, so the file closes
// with the storage. An extraction's storage holds an exclusive flock on the
// first volume (`flock(LOCK_EX|LOCK_NB)`) for its whole life, and only one
// that cuts the archive opens it for writing (`storage::Access`), so a kept
// archive may lie on a read-only mount.
//
// `StorageReader`s
// (`storage::new_reader(storage, tail, limit)`) read within one volume at a
// time, serve the saved tail from memory, and count every zero-filled read in
// the shared `ReadStats` so the engine can refuse to commit what such reads
// produced. Zeros stand only for bytes that are gone (a volume that is absent
// or shorter after a cut); a volume that is there but fails to open, or a
// handed-over descriptor that cannot be duplicated, is a read error that names
// the volume with the system's words. `set_read_hook` lets a test stand in for
// a drive that returns wrong bytes; it sees every read's bytes. The engine cuts
// only through `truncate_to`, `punch_hole`, `shorten_to`, `remove_archive`,
// `write_at` and `flush`; each refuses a kept archive.
//
// Each storage records its `identity` when made (each volume's device, inode,
// size, mtime and ctime with nanoseconds, only when every volume is a regular
// file of its row's length), which the listing cache compares with its slot's.
//
// Choices where callers described these operations differently:
// - `new_reader` takes the storage, an optional saved tail and an optional
//   limit; the limit lowers the reader's end (the tail's end, or the archive's
//   length) and never raises it.
// - `check_unchanged` answers the bytes from 0 that are still on disk without
//   a gap: a volume that is gone (or empty) ends the walk there and is no
//   error; later volumes are not looked at.
// - `short_volume` names the volume where such an archive now ends (a resume
//   names a gone one as `MovedVolume`, never the first volume as shorter).
// - `shorten_to(0)` leaves the first volume in place at length 0; every later
//   volume goes through `empty_volume`, so it is deleted when the storage was
//   opened by path and emptied when it was handed over.
// - `flush` flushes the first volume only: the cuts of later volumes flush
//   what they change themselves (`shorten_to`, `write_at`, `empty_volume`, and
//   `truncate_to` when bindings are recorded).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/io/bound_volume.hpp"
#include "core/archive/io/storage_errors.hpp"
#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline archive::storage {

namespace fs = std::filesystem;

inline constexpr uint64_t NO_LIMIT = UINT64_MAX;

// ---- The reader interface shared by the storage reader and its adapters ----

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; 0 means the end (or an empty buffer).
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // The CRC-32 of every byte read so far, from a reader that keeps one for
  // its own check, so that its caller need not compute it a second time.
  virtual std::optional<uint32_t> crc_so_far() const { return std::nullopt; }
};

// Whether an error is an interrupted read, to be repeated.
bool is_interrupted(const Error& err);
// Fills the buffer, repeating interrupted reads; running out of data fails
// with an unexpected-end error "failed to fill whole buffer".
Result<void> read_exact(Reader& reader, std::span<uint8_t> buf);

// ---- Read counters ----

// One block per storage, shared by every reader and the engine; changed only
// by atomic additions.
struct ReadStats {
  std::atomic<uint64_t> bytes_read{0};         // every count a reader delivered
  std::atomic<uint64_t> total{0};              // bytes a whole reading will take, set by its starter
  std::atomic<uint64_t> read_faults{0};        // failed reads, and reads answered with zeros
  std::atomic<uint64_t> drop_requests{0};      // while not 0, cached pages are dropped before reading
  std::atomic<uint64_t> drop_generation{0};    // raised at every second reading the engine starts
  std::atomic<uint64_t> unconfirmed_reads{0};  // reads while dropping that may have come from the cache
};

// The end of the uncut archive, kept in memory: `bytes` from offset `start`.
struct SavedTail {
  uint64_t start = 0;
  std::vector<uint8_t> bytes;
};

// ---- The storage ----

struct VolumeRow {
  fs::path path;
  uint64_t start = 0;   // archive offset of the volume's first byte
  uint64_t length = 0;  // when the storage was made, or as recorded
  bool operator==(const VolumeRow&) const = default;
};
using VolumeTable = std::vector<VolumeRow>;

// The first volume's descriptor. A handed-over descriptor shares its open file
// description with the caller's, so its lock is released explicitly.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(int fd, bool explicit_unlock) : fd_(fd), explicit_unlock_(explicit_unlock) {}
  HeldFile(HeldFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), explicit_unlock_(o.explicit_unlock_) {}
  HeldFile& operator=(HeldFile&&) = delete;
  HeldFile(const HeldFile&) = delete;
  ~HeldFile();
  int fd() const { return fd_; }
  bool explicit_unlock() const { return explicit_unlock_; }

 private:
  int fd_ = -1;
  bool explicit_unlock_ = false;
};

struct FirstVolume {
  explicit FirstVolume(HeldFile f) : file(std::move(f)) {}
  mutable std::shared_mutex lock;
  HeldFile file;
};

// Descriptors of volumes 2, 3, ... handed over open (entry k is volume k + 1;
// -1 for none). Closed when the last reference goes.
struct HandedFds {
  std::vector<int> fds;
  ~HandedFds();
  // The descriptor of volume i (i >= 1): nullopt without an entry, -1 for none.
  std::optional<int> entry(size_t i) const {
    if (i == 0 || i - 1 >= fds.size()) return std::nullopt;
    return fds[i - 1];
  }
};

using DevIno = std::pair<uint64_t, uint64_t>;  // device, inode

// What tells that an archive's bytes are the ones listed before: each
// volume's file state, in volume order.
using ArchiveIdentity = std::vector<platform::FileState>;

class ArchiveStorage {
 public:
  ArchiveStorage() = default;
  ArchiveStorage(const ArchiveStorage&) = delete;
  ArchiveStorage& operator=(const ArchiveStorage&) = delete;
  // Closes the first volume (ending its lock) and releases the claims.
  ~ArchiveStorage();

  std::shared_ptr<const VolumeTable> volumes;
  // The only strong reference; readers hold weak ones. Null once released.
  std::shared_ptr<FirstVolume> first_volume;
  std::shared_ptr<const HandedFds> handed_fds;
  std::shared_ptr<ReadStats> stats;
  // Each volume's file state when the storage was made; none unless every
  // volume is a regular file of its row's length.
  std::optional<ArchiveIdentity> identity;
  // A listing made from the start is put in the listing cache. Off for an
  // extraction's storage, which also empties the slot when it looks: a run
  // holds its own copy of the entries.
  bool keeps_listing = false;
  std::optional<DevIno> held_claim;
  std::vector<DevIno> handed_claims;
  // One per volume, in volume order, when the session recorded them.
  std::optional<std::vector<VolumeBinding>> bindings;
  // What a restore wrote over the archive's bytes (archive offset, the bytes
  // before): the bindings are checked against the volumes as they were.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> written_over;
  std::mutex emptied_lock;
  std::vector<DevIno> emptied;  // handed-over volumes emptied so far
  bool selected = false;        // the volumes were given one by one
  // The opener refuses to cut an archive that must be kept whole: a stream
  // reader whose layout alone gives the reason stops there, decoding and
  // listing nothing.
  bool stop_at_keep_reason = false;
  bool handed_over = false;
  bool held_read_only = false;
  std::atomic<bool> keep{false};  // the run keeps the archive: nothing may change it
  // Every volume matched its SFV file; set once, never cleared.
  std::atomic<bool> sfv_verified{false};

  // The archive's length when the storage was made.
  uint64_t length() const;
  // Closes the first volume and releases the claims; what dropping does.
  void release();
};

using StoragePtr = std::shared_ptr<ArchiveStorage>;

// ---- Making a storage ----

// How the first volume is held. An extraction locks it against a second run
// and refuses links and anything but regular files; only one that cuts the
// archive opens it for writing, so a kept archive may lie where nothing can
// be written. `writable` below is Cut when true and Look when false.
enum class Access { Look, Keep, Cut };

// The set found by name from `path`, then open_volume_list.
Result<StoragePtr> open(const fs::path& path, Access access);
inline Result<StoragePtr> open(const fs::path& path, bool writable) {
  return open(path, writable ? Access::Cut : Access::Look);
}
Result<StoragePtr> open_volume_list(const std::vector<fs::path>& paths, Access access);
inline Result<StoragePtr> open_volume_list(const std::vector<fs::path>& paths, bool writable) {
  return open_volume_list(paths, writable ? Access::Cut : Access::Look);
}
// The table from the lengths a journal recorded, not the files' sizes.
Result<StoragePtr> reopen_recorded_volumes(const std::vector<std::pair<fs::path, uint64_t>>& volumes, Access access);
inline Result<StoragePtr> reopen_recorded_volumes(const std::vector<std::pair<fs::path, uint64_t>>& volumes,
                                                  bool writable) {
  return reopen_recorded_volumes(volumes, writable ? Access::Cut : Access::Look);
}
// From descriptors handed over open. `fd` stays the caller's (the storage
// works on a duplicate); `others` (volumes 2, 3, ...; -1 for none) are taken
// over: they become `handed_fds`, or are closed on failure.
Result<StoragePtr> from_open_file(int fd, const std::vector<fs::path>& paths, size_t count, std::vector<int> others,
                                  bool writable, const std::optional<std::vector<uint64_t>>& lengths);
// Opens (and, unless Look, locks) the first volume of a table, then assemble.
// A locked open refuses links and anything but regular files, and never
// opens a FIFO or device for writing.
Result<StoragePtr> build(VolumeTable table, Access access);
StoragePtr assemble(VolumeTable table, HeldFile first, bool handed_over);

// Duplicates (close-on-exec, from 3) of each descriptor; -1 stays -1. The
// caller owns them.
Result<std::vector<int>> dup_held_descriptor(const std::vector<int>& fds);
// The size of a regular file's descriptor.
Result<uint64_t> check_regular_file(int fd, const fs::path& path);
// "{} is in use by another program or Kestrune process" for a would-block
// error; any other gets "opening {} for reading and writing" ("opening {}"
// when `writing` is false).
Error in_use_error(Error err, const fs::path& path, bool writing = true);
// Registers the file in the process-wide claim list; a file claimed already
// fails with a would-block error.
Result<DevIno> claim_file(int fd);
void release_claim(DevIno claim);

// ---- Accessors ----

// The first volume's path, as the volume table holds it.
const fs::path& first_volume(const ArchiveStorage& s);
// (path, length) of every volume, in order: what a journal records.
std::vector<std::pair<fs::path, uint64_t>> volume_paths(const ArchiveStorage& s);
// Volume i (i >= 1) open for writing: a duplicate of its handed-over
// descriptor, or its path opened (write-only without bindings; read-write and
// checked against binding i over its first `limit` bytes with them).
Result<platform::Fd> open_volume_for_writing(const ArchiveStorage& s, size_t i, uint64_t limit);
// Whether the path lies on the first volume's device.
bool same_device_as(const ArchiveStorage& s, const fs::path& path);
// A StrayVolume for the first volume after the first that starts at or past `end`.
Result<void> volume_past_end(const ArchiveStorage& s, uint64_t end);
// Proves that every handed-over descriptor may shorten its file.
Result<void> check_shortenable(const ArchiveStorage& s);
Result<void> probe_shortenable(int fd, const fs::path& path);

// ---- Cutting the archive ----

// Every one of these but `volume_with_other_link` and `flush` first refuses a
// kept archive: "refusing to modify {}: this extraction keeps the archive".

// Drops every archive byte at or past `offset`: later volumes deleted (or
// emptied when handed over), the one that holds it truncated. Flushed only
// when bindings are recorded.
Result<void> truncate_to(ArchiveStorage& s, uint64_t offset);
// Cuts the archive back to `length`, flushing what it shortens.
Result<void> shorten_to(ArchiveStorage& s, uint64_t length);
// Releases the space of [from, to) without changing a length; false when the
// file system cannot punch holes.
Result<bool> punch_hole(ArchiveStorage& s, uint64_t from, uint64_t to);
// Volume i >= 1: emptied when handed over, else deleted.
Result<void> empty_volume(ArchiveStorage& s, size_t i);
// Removes a volume file; with a binding only when it is still the original.
Result<void> delete_volume(const fs::path& path, const VolumeBinding* binding, uint64_t length);
Result<void> delete_volumes(const std::vector<std::pair<fs::path, uint64_t>>& volumes,
                            const std::vector<VolumeBinding>& bindings);
// Disposes of the whole archive and releases the storage. Opened by path
// without bindings, the first volume's path must still name the file that
// was opened, or nothing is removed.
Result<void> remove_archive(StoragePtr s);
// The first volume whose file has another hard link.
std::optional<fs::path> volume_with_other_link(const ArchiveStorage& s);
// Writes bytes back at an archive offset at most the current length.
Result<void> write_at(ArchiveStorage& s, uint64_t offset, std::span<const uint8_t> bytes);
// Flushes the first volume's file.
Result<void> flush(const ArchiveStorage& s);

// ---- Hole punching and read-back ----

struct ProbeLeftover;

struct HolePunchProbe {
  bool frees_space = false;
  uint64_t release_unit = 0;  // a hole must span this much before space surely comes back
  uint64_t block = 0;         // the folder's allocation block
  // The probe file, kept open and locked, when its removal failed.
  std::shared_ptr<ProbeLeftover> leftover;
  bool operator==(const HolePunchProbe&) const = default;
};

// The probe beside the archive: its folder, or for a handed-over storage
// `handed_folder` (no folder, or one on another device: no freeing).
HolePunchProbe probe_hole_punching(const ArchiveStorage& s, const std::optional<fs::path>& handed_folder);
// The probe itself in one folder: a file ".kestrune-probe-<pid>", locked
// (flock) from its creation on, of a MiB and a block of fixed bytes, has its
// MiB punched, is measured and removed; the stale probe files there go
// first. Never fails; a probe file it could not remove is in `leftover`.
HolePunchProbe measure_hole_punching(const fs::path& folder);
// Removes the probe file the probe could not remove, while its name still
// holds it; the path when it is still there.
std::optional<fs::path> remove_probe_leftover(const HolePunchProbe& probe);

// Removes the probe files beside the archive (where the probe would run)
// that killed runs left, which a free-space reading would count. Only a
// file that is surely a probe that no run uses goes: a regular file of one
// link, this user's, of a probe's size and bytes or of the start of them (a
// probe cut short, an empty one among them), whose lock it takes (a
// previous release's probe holds none: then only while no process of its
// number is seen, and only unpunched, as punched it may be a user's zeros).
void remove_stale_probes(const ArchiveStorage& s, const std::optional<fs::path>& handed_folder);

// The session's once-computed probe.
class HolePunchProbeCell {
 public:
  const HolePunchProbe& get(const ArchiveStorage& s, const std::optional<fs::path>& handed_folder);

 private:
  std::once_flag once_;
  HolePunchProbe value_;
};

// KESTRUNE_NO_READ_BACK is exactly "1"; read once per process.
bool no_read_back();
// The rule applied to a value (null for unset).
bool no_read_back_value(const char* value);

// ---- Volume checks ----

// Success when the open file still matches the binding over its first
// `limit` bytes; else "it is no longer the original volume".
Result<void> check_binding(int fd, const VolumeBinding& binding, uint64_t limit, bound_volume::WrittenOvers over = {});
// The file's size when it is present and the original; nullopt when absent
// (in a folder that exists) or, with `may_be_absent`, longer than recorded or
// no longer the original. A `picked` part that is no longer the original is
// named with its recorded length, to be put back.
Result<std::optional<uint64_t>> check_recorded_volume(const fs::path& path, const VolumeBinding& binding,
                                                      uint64_t limit, bool may_be_absent, uint64_t recorded_length,
                                                      bound_volume::WrittenOvers over = {}, bool picked = false);
// Every volume holding bytes below `offset` is present, original and long
// enough, and none grew. Nothing is checked without bindings.
Result<void> check_recorded_volumes(const ArchiveStorage& s, uint64_t offset, bool shortening);
// The archive's current length: bytes from 0 still on disk without a gap.
// Fails when a volume grew.
Result<uint64_t> check_unchanged(const ArchiveStorage& s);
// The volume in which an archive that check_unchanged found `current` bytes
// long now ends: the first whose bytes are not all there, and whether it is
// gone from its folder (a later volume deleted or moved); none when every
// byte is there.
struct ShortVolume {
  fs::path path;
  bool gone = false;
};
std::optional<ShortVolume> short_volume(const ArchiveStorage& s, uint64_t current);
// The sample digest of every volume over its recorded length.
Result<std::vector<bound_volume::Digest>> digest_volumes(const VolumeTable& rows);

// ---- The reader ----

struct ReadOutcome {
  size_t count = 0;
  bool unconfirmed = false;  // the bytes may have come from the page cache
};

class StorageReader final : public Reader {
 public:
  StorageReader(StorageReader&& o) noexcept;
  StorageReader& operator=(StorageReader&& o) noexcept;
  StorageReader(const StorageReader&) = delete;
  ~StorageReader() override;

  // Decides page dropping from the counters and keeps them.
  Result<size_t> read(std::span<uint8_t> buf) override;

  uint64_t position() const { return pos_; }
  void seek(uint64_t pos) { pos_ = pos; }
  uint64_t end() const { return end_; }
  const std::shared_ptr<ReadStats>& stats() const { return stats_; }

 private:
  friend StorageReader new_reader(const ArchiveStorage&, std::shared_ptr<const SavedTail>, std::optional<uint64_t>);
  friend Result<ReadOutcome> reader_read(StorageReader&, std::span<uint8_t>, bool);
  StorageReader() = default;

  enum class Window { Off, Recompute, Dropped, NotPossible };
  // One positioned read of a volume descriptor through the drop window.
  Result<ReadOutcome> read_past_cache(int fd, uint8_t* buf, size_t n, uint64_t offset);
  void close_cached();

  std::shared_ptr<const VolumeTable> volumes_;
  std::shared_ptr<const HandedFds> handed_;
  std::shared_ptr<const SavedTail> tail_;
  std::weak_ptr<FirstVolume> first_;
  std::shared_ptr<ReadStats> stats_;
  uint64_t end_ = 0;
  uint64_t pos_ = 0;
  size_t cached_index_ = SIZE_MAX;
  int cached_fd_ = -1;
  uint64_t win_generation_ = 0;
  size_t win_volume_ = 0;
  uint64_t win_start_ = 0;
  uint64_t win_end_ = 0;
  Window window_ = Window::Off;
};

// A reader at position 0. Its end is the tail's end when a tail is given, the
// archive's length otherwise, lowered to `limit` when one is given.
StorageReader new_reader(const ArchiveStorage& s, std::shared_ptr<const SavedTail> tail = nullptr,
                         std::optional<uint64_t> limit = std::nullopt);
// One read at the reader's position, never across a volume boundary. Bytes
// no longer on disk (a volume gone or shorter than its row) come back as
// zeros, and every such read adds 1 to `read_faults`.
Result<ReadOutcome> reader_read(StorageReader& r, std::span<uint8_t> buf, bool drop);
Result<void> reader_read_exact(StorageReader& r, std::span<uint8_t> buf);

// For tests that stand in for a drive returning wrong bytes: when set, it is
// handed every read's bytes, with the archive offset of the first, before
// the reader passes them on. Null (the default) turns it off.
using ReadHook = void (*)(uint64_t offset, std::span<uint8_t> bytes);
void set_read_hook(ReadHook hook);

}  // namespace kestrune::inline archive::storage
