// The bzip2 reader: a tar compressed with bzip2, or one file compressed with
// bzip2, read in place.
//
// bzip2 has no index and its blocks do not start on byte boundaries, so the
// block walker finds every boundary itself (the 48-bit block or end-of-stream
// magic at any bit), proves it by decoding the block as a one-block stream of
// its own against the block CRC, and hands the decoded block on. Every block
// boundary and every stream start is a restart point: the bit, the level and
// the combined CRC so far are all a later run needs to go on from there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/raw.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/resumable.hpp"
#include "core/archive/storage.hpp"
#include "core/archive/stream.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::tarbz2 {

inline constexpr uint64_t BLOCK_MAGIC = 0x314159265359ULL;
inline constexpr uint64_t END_MAGIC = 0x177245385090ULL;
inline constexpr int MAX_CANDIDATES = 64;
inline constexpr size_t READ_SIZE = 1048576;
inline constexpr const char* ADVICE =
    "copy or download the archive again. From a copy Kestrune has not extracted from, `bzip2 -dc ARCHIVE | tar -x` "
    "recovers the files before the damage";

// Where a walker starts: a fresh walker, or a restart point of the journal.
struct WalkStart {
  uint64_t bit = 0;
  uint8_t level = 9;
  uint32_t combined_crc = 0;
  bool at_stream_start = true;
};

// Walks the blocks of one or more bzip2 streams and delivers their bytes; a
// read never crosses from one block into the next.
class BlockWalker {
 public:
  BlockWalker(resumable::ReadAt source, uint64_t data_end, WalkStart start = {});

  // Up to buf.size() decoded bytes; 0 at the end of all streams.
  Result<size_t> walk_stream(std::span<uint8_t> buf);

  bool finished() const { return finished_; }
  bool holds_undelivered() const { return read_pos_ < decoded_.size(); }
  // Between blocks (or streams), not finished: a restart point.
  bool at_restart_point() const { return !finished_ && !holds_undelivered(); }
  uint64_t block_start() const { return block_start_; }
  uint8_t level() const { return level_; }
  uint32_t combined_crc() const { return combined_crc_; }
  bool at_stream_start() const { return at_stream_start_; }

 private:
  Result<uint64_t> read_bits(unsigned n);
  Result<void> fill_window(uint64_t byte);
  Result<bool> have_byte(uint64_t byte);
  void cut_window();
  Result<void> start_stream();
  Result<void> find_block_end(uint32_t block_crc);
  Result<void> finish_stream();
  bool prove(uint64_t candidate, uint32_t block_crc);
  uint64_t bits_at(uint64_t bit) const;  // 48 bits from the window

  resumable::ReadAt source_;
  uint64_t data_end_;
  std::vector<uint8_t> window_;
  uint64_t window_offset_ = 0;
  uint64_t bit_pos_ = 0;
  std::string decoded_;
  size_t read_pos_ = 0;
  uint64_t block_start_ = 0;
  uint32_t combined_crc_ = 0;
  uint8_t level_ = 9;
  bool at_stream_start_ = true;
  bool finished_ = false;
};

// The message of a walker error, with the bzip2 advice.
std::string with_advice(const std::string& what);

inline const std::vector<std::string> SUFFIXES = {".bz2"};

class Bzip2Reader final : public raw::StreamReaderBase {
 public:
  using raw::StreamReaderBase::StreamReaderBase;

  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t threads) const override;
  Result<std::unique_ptr<stream::StreamCursor>> open_cursor(const stream::Resume* at) const override;

 private:
  friend Result<raw::Opened<Bzip2Reader>> open_reader(storage::StoragePtr, const stream::Resume*, bool,
                                                      std::shared_ptr<const storage::SavedTail>);
};

class Bzip2Cursor final : public stream::StreamCursor {
 public:
  Bzip2Cursor(raw::CursorCore core, BlockWalker& walker) : core_(std::move(core)), walker_(walker) {}
  Result<stream::CursorEvent> next(size_t limit) override { return core_.next(limit); }
  std::optional<stream::DecodedSpan> take_decoded_span() override { return core_.take_span(); }
  Result<stream::Resume> resume_point() override;
  std::optional<uint64_t> byte_position() const override;

 private:
  raw::CursorCore core_;
  BlockWalker& walker_;  // owned by the core's source
};

// Packs the walker's state and the tar position into a journal point.
Result<stream::Resume> check_resume_point(const BlockWalker& walker, const raw::CursorPosition& pos);

Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s);
Result<raw::Opened<Bzip2Reader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                             std::shared_ptr<const storage::SavedTail> tail = nullptr);
Result<raw::Opened<Bzip2Reader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                       std::shared_ptr<const storage::SavedTail> tail = nullptr);
Result<std::unique_ptr<Bzip2Cursor>> open_at(const Bzip2Reader& reader, const stream::Resume* at);

}  // namespace kestrune::inline archive::tarbz2
