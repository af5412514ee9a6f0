// The ZIP writer: the only code that writes ZIP data. Entries go one after
// another into an archive file the writer owns, each local header completed
// in place once its data is written (never a data descriptor), then the
// central directory and the end records. ZIP64 forms are used where a size,
// an offset or the count needs them, or everywhere when the switch is set.
//
// `PackWriter` owns the archive file, a write buffer of 1 MiB, the
// `CentralEntry` list and the next entry's offset. `add_file` reads a source
// from where it stands in pieces of 1 MiB (the stop flag looked at before
// each), CRC-32 while reading, raw deflate through zlib (window 2^15, memory
// level 8) or stored, and completes the local header in place by a seek. A
// file of more than one piece is deflated piece by piece on up to a thread a core (scoped to the call), each
// piece primed with the 32 KiB before it and ended by a sync flush, the last
// one finishing the stream, so the pieces joined are one deflate stream; their
// CRC-32s are joined by `crc32_combine`. The first pieces (one a thread) decide
// the method before the header is written: when they do not shrink the entry is
// stored, those pieces written as read, so noise is read once and deflated only
// there. A deflated entry that still comes out larger than its file is written
// again stored. `deflated_bytes` counts what was handed to deflate, for the
// tests. `prepare_file` does the same reading, compressing (its pieces in turn,
// one piece deciding) and checks into memory on any thread, and `add_prepared`
// writes its result with the final header at once, as `add_file` writes an
// entry (only the pieces that decide the method differ). A source whose byte
// count, size, modification or change time differ once it was read fails as
// `archive::Changed`. Names are flagged UTF-8; modes go in the external
// attributes (0x10 for folders), times as an extended timestamp, else an NTFS
// time, and the DOS time in the local time zone. ZIP64 is used per entry from a
// bound of what deflate can make (or the switch), for offsets past 4 GiB and
// for 65,535 entries or more. The records themselves (`zip::CentralEntry`,
// local headers and their completion, central records, the end records of
// `zip::write_end_records`, shared with the reader's rewritten indexes and
// restore) are built in `core/archive/zip/write.*`, over the numbers of
// `zip/format.hpp`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/unit.hpp"
#include "core/archive/zip/write.hpp"
#include "core/archive/zip/zip.hpp"
#include "core/base/errors.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::pack::writer {

using zip::CentralEntry;
using zip::dos_date_time;
using zip::MADE_BY;
using zip::MAX_32;
inline constexpr uint8_t FOLDER_ATTRIBUTE = 0x10;
inline constexpr size_t WRITE_BUFFER = 1 << 20;
inline constexpr size_t READ_PIECE = 1 << 20;

struct EntryInfo {
  std::optional<archive::Time> mtime;
  std::string name;   // UTF-8, "/" between components; a folder's ends in "/"
  uint32_t mode = 0;  // Unix type and permission bits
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
// Whether a deflated or stored entry of `size` bytes gets the ZIP64 field.
bool needs_zip64(uint64_t size, bool deflate, int level);
// The most bytes deflate at `level` makes of `size` bytes.
uint64_t deflate_bound(uint64_t size, int level);

}  // namespace kestrune::pack::writer
