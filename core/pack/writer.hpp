// The ZIP writer: the only code that writes ZIP data. Entries go one after
// another into an archive file the writer owns, each local header completed
// in place once its data is written (never a data descriptor), then the
// central directory and the end records. ZIP64 forms are used where a size,
// an offset or the count needs them, or everywhere when the switch is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/archive/zip/zip.hpp"
#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::pack::writer {

inline constexpr uint16_t MADE_BY = 0x033F;  // Unix, format version 6.3
inline constexpr uint8_t FOLDER_ATTRIBUTE = 0x10;
// The largest size the 32-bit fields hold; 0xFFFFFFFF says "see ZIP64".
inline constexpr uint64_t MAX_32 = 0xFFFFFFFE;
inline constexpr size_t WRITE_BUFFER = 1 << 20;
inline constexpr size_t READ_PIECE = 1 << 20;

struct EntryInfo {
  std::optional<archive::Time> mtime;
  std::string name;   // UTF-8, "/" between components; a folder's ends in "/"
  uint32_t mode = 0;  // Unix type and permission bits
};

struct CentralEntry {
  std::string name;
  uint16_t dos_time = 0, dos_date = 0;
  std::optional<uint32_t> unix_time;  // the extended timestamp
  std::optional<uint64_t> ntfs_time;  // 100 ns units since 1601; only without unix_time
  uint64_t compressed = 0, size = 0;
  uint64_t offset = 0;  // of the local header
  uint32_t crc = 0;
  uint32_t external = 0;
  uint16_t method = zip::METHOD_STORED;
  bool zip64 = false;  // its local header carries a ZIP64 field
};

// Called with the length of each piece read, once the piece is handed on.
using Progress = std::function<void(uint64_t)>;
void no_progress(uint64_t);

// A file's data compressed (or stored) in memory, ready to be written in
// order by the thread that owns the writer.
struct Prepared {
  std::string data;
  uint64_t size = 0;  // bytes read
  uint32_t crc = 0;
  uint16_t method = zip::METHOD_STORED;
  bool zip64 = false;
};

class PackWriter {
 public:
  PackWriter(platform::Fd file, uint64_t next, std::vector<CentralEntry> entries, bool zip64);
  PackWriter(PackWriter&&) noexcept = default;
  PackWriter& operator=(PackWriter&&) noexcept = default;

  const std::vector<CentralEntry>& entries() const { return entries_; }
  uint64_t next_offset() const { return next_; }
  int fd() const { return file_.get(); }

  // Through the 1 MiB buffer; position() is where the next byte lands.
  Result<void> write(std::string_view bytes);
  Result<void> flush();
  Result<void> seek(uint64_t offset);
  // Forgets every entry from `count` on and makes `next` the next entry's
  // offset again; the buffer is flushed and the file seeked there.
  Result<void> roll_back(size_t count, uint64_t next);

 private:
  friend Result<void> add_file(PackWriter&, const EntryInfo&, int, uint64_t, bool, int, const std::atomic<bool>&,
                               const Progress&);
  friend Result<void> add_bytes(PackWriter&, const EntryInfo&, std::string_view, uint8_t);
  friend Result<void> add_prepared(PackWriter&, const EntryInfo&, const Prepared&);
  friend Result<uint64_t> finish(PackWriter&);
  friend Result<platform::Fd> into_file(PackWriter&&);

  platform::Fd file_;
  std::string buffer_;
  uint64_t next_ = 0;
  std::vector<CentralEntry> entries_;
  bool zip64_ = false;
};

// Takes the file, seeks it to `start` and makes that the next entry's offset.
Result<PackWriter> open(platform::Fd file, uint64_t start, std::vector<CentralEntry> entries, bool zip64);

// Reads the file from its current position, deflated (level 1 to 9) or
// stored. Deflating, a file of more than one READ_PIECE has its pieces
// deflated on up to a thread a core, joined into one stream; when the first
// pieces do not shrink, the entry is stored instead, the pieces already read
// written as they are. A deflated entry that still comes out larger than
// `size` is written again stored. `size` is the file's size when it was
// opened. A file whose byte count, size or modification time differ once it
// was read fails as Changed.
Result<void> add_file(PackWriter& w, const EntryInfo& info, int fd, uint64_t size, bool deflate, int level,
                      const std::atomic<bool>& stop, const Progress& progress);
// A stored entry whose data is in memory: a folder (no data, low byte
// FOLDER_ATTRIBUTE) or a symbolic link (its target, low byte 0).
Result<void> add_bytes(PackWriter& w, const EntryInfo& info, std::string_view data, uint8_t low);
// What prepare_file made of a file, with the header it would have had.
Result<void> add_prepared(PackWriter& w, const EntryInfo& info, const Prepared& p);
// The central directory and end records at the next offset, through the
// buffer (the caller flushes, cuts and syncs); the archive's final length.
Result<uint64_t> finish(PackWriter& w);
Result<platform::Fd> into_file(PackWriter&& w);

// The same reading, compressing and checks as add_file, into memory, on any
// thread: the entry's bytes after its header. The pieces are deflated in turn
// on the calling thread, and the first alone decides whether they shrink.
Result<Prepared> prepare_file(std::string_view name, int fd, uint64_t size, bool deflate, int level,
                              const std::atomic<bool>& stop, const Progress& progress);

// The bytes this process has handed to deflate so far, on every thread.
uint64_t deflated_bytes();

// An index entry of `info` at `offset`, its times as every entry gets them.
CentralEntry begin_entry(const EntryInfo& info, uint64_t offset, uint32_t external);
// The DOS time and date of a modification time in the local time zone,
// clamped to 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
std::pair<uint16_t, uint16_t> dos_date_time(std::optional<archive::Time> t);
// Whether a deflated or stored entry of `size` bytes gets the ZIP64 field.
bool needs_zip64(uint64_t size, bool deflate, int level);
// The most bytes deflate at `level` makes of `size` bytes.
uint64_t deflate_bound(uint64_t size, int level);

}  // namespace kestrune::pack::writer
