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
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/codec/ahead.hpp"
#include "core/archive/codec/codecs.hpp"
#include "core/archive/codec/resumable.hpp"
#include "core/archive/filter/raw.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::bzip2 {

// Whether the head begins with "BZh".
bool bid(std::span<const uint8_t> head);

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

inline constexpr const char* WORKER_NAME = "bzip2 blocks";
// Blocks of at most 900 kB before their last step of decoding, which take
// far apart times to decode and to write out: many more of them wait decoded
// than the 9 of the xz reader, within the same budget.
inline const ahead::Limits AHEAD_LIMITS = {ahead::MEMORY, 64, ahead::MAX_WORKERS};
// What a walk that decodes ahead reserves for itself and its workers'
// decoders; its jobs share the rest of the budget.
uint64_t walk_share(unsigned workers);

// Archive bytes read ahead of a bit position, from a byte on; cut as the
// position moves on, so it holds little more than one block.
class BitWindow {
 public:
  // An open-ended window (a pipe) learns its data end when the source gives no
  // more; until then the data end is UNKNOWN_END.
  BitWindow(resumable::ReadAt source, uint64_t data_end, uint64_t first_byte, size_t read_size,
            bool open_ended = false);

  // Reads on until `byte` is in the window; past the data end: the early-end error.
  Result<void> fill(uint64_t byte);
  // Drops the bytes before `byte`.
  void cut(uint64_t byte);
  // 48 bits from `bit` on (zeros past the window).
  uint64_t bits48(uint64_t bit) const;
  uint8_t byte_at(uint64_t byte) const { return bytes_[byte - offset_]; }
  const uint8_t* data() const { return bytes_.data(); }
  uint64_t offset() const { return offset_; }
  uint64_t end() const { return offset_ + bytes_.size(); }
  uint64_t data_end() const { return data_end_; }
  void set_read_size(size_t n) { read_size_ = n; }
  // Whether the source of an open-ended window has ended.
  bool ended() const { return ended_; }

 private:
  resumable::ReadAt source_;
  uint64_t data_end_;
  uint64_t offset_;
  size_t read_size_;
  bool open_ended_;
  bool ended_ = false;
  std::vector<uint8_t> bytes_;
};

inline constexpr uint64_t UNKNOWN_END = UINT64_MAX / 16;

// Where a block magic or an end-of-stream magic begins.
struct Candidate {
  uint64_t bit = 0;
  bool stream_end = false;
};

// The magics after a block start, in increasing bit order: every position
// from `first` on whose 48 bits end at or before the bit `bound`.
class CandidateScan {
 public:
  CandidateScan(uint64_t first, uint64_t bound) : first_(first), bound_(bound), pair_(first / 8 & ~uint64_t{1}) {}
  // The next candidate; none once the bound is reached.
  Result<std::optional<Candidate>> next(BitWindow& w);

 private:
  uint64_t first_;
  uint64_t bound_;
  uint64_t pair_;          // the even byte offset of the next pair of bytes to look at
  uint64_t compared_ = 0;  // positions below this were compared already
  uint64_t upto_ = 0;      // the end of the positions the pair of interest found asks to compare
};

class BlockScout;

// Walks the blocks of one or more bzip2 streams and delivers their bytes; a
// read never crosses from one block into the next. With decoding ahead, a
// scout finds the blocks that follow and workers decode them; the walk takes
// a block from its job when the job proved the boundary the walk would prove
// itself, and walks the block itself otherwise.
class BlockWalker {
 public:
  BlockWalker(resumable::ReadAt source, uint64_t data_end, WalkStart start = {}, bool decode_ahead = false,
              ahead::Limits limits = AHEAD_LIMITS);
  ~BlockWalker();
  BlockWalker(const BlockWalker&) = delete;
  BlockWalker& operator=(const BlockWalker&) = delete;

  // Up to buf.size() decoded bytes; 0 at the end of all streams.
  Result<size_t> walk_stream(std::span<uint8_t> buf);

  bool finished() const { return finished_; }
  bool holds_undelivered() const { return read_pos_ < out_size_; }
  // Between blocks (or streams), not finished: a restart point.
  bool at_restart_point() const { return !finished_ && !holds_undelivered(); }
  uint64_t block_start() const { return block_start_; }
  uint8_t level() const { return level_; }
  uint32_t combined_crc() const { return combined_crc_; }
  bool at_stream_start() const { return at_stream_start_; }
  ahead::Stats ahead_stats() const;

 private:
  Result<uint64_t> read_bits(unsigned n);
  Result<void> start_stream();
  Result<void> find_block_end(uint32_t block_crc, std::optional<uint64_t> rejected_ahead);
  Result<void> finish_stream();
  Result<void> accept(Candidate c, uint32_t block_crc);
  bool prove(uint64_t candidate, uint32_t block_crc);
  // Takes the block at the block start from its job; false when the walk
  // walks it itself (`rejected` then holds the boundary its job refused).
  Result<bool> take_job(std::optional<uint64_t>& rejected);
  void delivered();

  BitWindow window_;
  uint64_t bit_pos_ = 0;
  ahead::Pages decoded_;                  // the block the walk decoded itself
  std::shared_ptr<ahead::JobSlot> held_;  // or the job it takes the block from
  const uint8_t* out_ = nullptr;
  size_t out_size_ = 0;
  size_t read_pos_ = 0;
  uint64_t block_start_ = 0;
  uint32_t combined_crc_ = 0;
  uint8_t level_ = 9;
  bool at_stream_start_ = true;
  bool finished_ = false;
  std::unique_ptr<BlockScout> scout_;
};

// The bzip2 streams of a pipe, read once: the blocks found ahead (by their
// magic, as the block walker finds them) are decoded on workers, and each one
// is handed on in stream order only once its CRC is checked, so that no byte
// of a damaged block is delivered. The compressed bytes from the oldest block
// not yet delivered on are held in memory. Failures read as those of the
// one-stream decoder: damage, or the input ending inside a stream (`ends_early`).
class PipeWalker {
 public:
  PipeWalker(codecs::Source input, std::string ends_early, ahead::Limits limits = pipe_limits());
  ~PipeWalker();
  PipeWalker(const PipeWalker&) = delete;
  PipeWalker& operator=(const PipeWalker&) = delete;

  // Up to out.size() decoded bytes; 0 at the end of the input.
  Result<size_t> read(std::span<uint8_t> out);
  ahead::Stats ahead_stats() const;
  // Queued jobs are bounded so that the compressed bytes held stay small.
  static ahead::Limits pipe_limits();

 private:
  struct Item;
  void fill_queue();
  Result<void> walk_front();
  Result<void> prove_front(const Item& item);
  Error stopped_error() const;
  void cut_window();
  Result<size_t> read_after_streams();

  std::shared_ptr<std::optional<Error>> input_error_;
  BitWindow window_;
  std::string ends_early_;
  std::unique_ptr<ahead::Scheduler> jobs_;
  std::deque<Item> queue_;
  // Where the scan for blocks stands.
  uint64_t scan_bit_ = 0;
  uint8_t scan_level_ = 9;
  bool scan_at_stream_start_ = true;
  bool scan_new_stream_ = false;
  bool scan_stopped_ = false;
  std::optional<Error> scan_error_;        // where the scan stopped, unless at the clean end
  std::optional<uint64_t> after_streams_;  // the byte after the last stream, where no stream starts
  uint32_t combined_crc_ = 0;
  std::shared_ptr<ahead::JobSlot> held_;
  ahead::Pages decoded_;
  const uint8_t* out_ = nullptr;
  size_t out_size_ = 0;
  size_t read_pos_ = 0;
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

using Bzip2Cursor = raw::WalkerCursor<BlockWalker>;

// Packs the walker's state and the tar position into a journal point.
Result<stream::Resume> check_resume_point(const BlockWalker& walker, const raw::CursorPosition& pos);
// The byte a restart could begin at: the block's start, between blocks.
std::optional<uint64_t> restart_byte(const BlockWalker& walker);

Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s);
Result<raw::Opened<Bzip2Reader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                             std::shared_ptr<const storage::SavedTail> tail = nullptr);
Result<raw::Opened<Bzip2Reader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                       std::shared_ptr<const storage::SavedTail> tail = nullptr);
Result<std::unique_ptr<Bzip2Cursor>> open_at(const Bzip2Reader& reader, const stream::Resume* at);

}  // namespace kestrune::inline archive::bzip2
