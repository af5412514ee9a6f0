// The LZMA2 data of one 7z block read as a run of segments, each from one
// restart point (a chunk that resets the dictionary) to the next, so that the
// segments after the current one can be decoded on worker threads while the
// current one is delivered. Segments are delivered in order, each checked as
// a whole: its decoder stops exactly at the next restart point, and the
// CRC-32 of its packed bytes is handed to the caller, who compares it with an
// earlier reading.
//
// A segment whose job did not succeed, or that no job took, is decoded here,
// so that its failure is told in this reader's own words; the bytes a job
// delivered before it failed must decode the same again.
//
// The LZMA2 data between two restart points is a segment that decodes from
// nothing, so the segments after the current one are decoded on worker threads
// named "7z chunks" (the `ahead::Scheduler` of the xz and bzip2 walks, within
// its 192 MiB), each into pages of its own, and delivered in order; a job that
// failed, or a segment too large to hold, is decoded on the reader's own
// thread, whose bytes must match what the job handed on. The block walk uses
// it, and so does the pass when the thread budget gives a unit more than one
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/archive/codec/ahead.hpp"
#include "core/archive/codec/codecs.hpp"
#include "core/archive/codec/lzma2.hpp"
#include "core/archive/io/adapters.hpp"
#include "core/archive/io/storage.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::sevenz {

// Where a block's LZMA2 data lies: its absolute start, its packed size, the
// size it declares decoded, and the coder's dictionary property.
struct Lzma2Data {
  uint64_t start = 0;
  uint64_t packed = 0;
  uint64_t unpacked = 0;
  uint8_t dict_prop = 0;
  bool operator==(const Lzma2Data&) const = default;
};

// Whether an LZMA2 chunk with this control byte resets the dictionary.
bool resets_dictionary(uint8_t control);
// The dictionary size an LZMA2 property byte names; none above 40.
std::optional<uint32_t> dictionary_size(uint8_t prop);

// Follows the LZMA2 chunk headers in the packed bytes as they are read,
// without decoding: where the latest chunk header started and how many bytes
// decoded before it.
class ChunkTracker {
 public:
  // A chunk header starts at `start` (an archive offset), `unpacked` bytes
  // into the block.
  ChunkTracker(uint64_t start, uint64_t unpacked) : next_(start), next_unpacked_(unpacked) {}
  // The next bytes read, contiguous with those before.
  void feed(std::span<const uint8_t> bytes);
  // The latest chunk whose header began; none before the first byte.
  struct Chunk {
    uint64_t start = 0;
    uint64_t unpacked = 0;
    uint8_t control = 0;
    bool operator==(const Chunk&) const = default;
  };
  std::optional<Chunk> current() const { return current_; }
  // Where the next chunk header starts.
  uint64_t next_start() const { return next_; }
  uint64_t next_unpacked() const { return next_unpacked_; }
  // The end marker was read.
  bool ended() const { return ended_; }
  // A control byte no LZMA2 stream has was read.
  bool broken() const { return broken_; }

 private:
  uint64_t next_;
  uint64_t next_unpacked_;
  std::optional<Chunk> current_;
  uint8_t header_[6] = {};
  size_t have_ = 0;
  size_t need_ = 0;
  uint64_t data_left_ = 0;
  bool ended_ = false;
  bool broken_ = false;
};

inline constexpr const char* SEGMENT_WORKERS = "7z chunks";

// A raw LZMA2 decoder and the archive offset it stands at, handed from one
// reader to the next.
struct Lzma2State;
struct KeptDecoder {
  std::shared_ptr<Lzma2State> decoder;
  uint64_t position = 0;
};

struct SegmentPlan {
  storage::StoragePtr storage;
  std::shared_ptr<const storage::SavedTail> tail;
  Lzma2Data data;
  uint32_t dictionary = 0;
  // Offsets from the data start, in order.
  std::shared_ptr<const std::vector<lzma2::RestartPoint>> points;
  // No workers: every segment is decoded by the reader's own thread.
  ahead::Limits limits{ahead::MEMORY, ahead::MAX_QUEUED, 0};
};

// What follows a restart point once its segment is closed.
struct NextChunk {
  bool any = false;       // a byte was there
  uint8_t control = 0;    // the first byte of the chunk
  bool at_point = false;  // a chunk header with the point's offsets starts there
};

class SegmentReader {
 public:
  // Starts at the restart point before `next` (the data start when `next`
  // is 0), at archive offset `start`, `unpacked` bytes into the block.
  SegmentReader(SegmentPlan plan, size_t next, uint64_t start, uint64_t unpacked);
  ~SegmentReader();
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  // `kept` is reused when it stands at the start.
  Result<void> open(std::optional<KeptDecoder> kept);

  // The restart point that ends the current segment; none in the last.
  const lzma2::RestartPoint* next_point() const;
  uint64_t unpacked() const { return unpacked_; }
  // Up to n decoded bytes, never past the next restart point: empty there.
  // In the last segment, what the decoder gives, to the end of the data.
  Result<std::span<const uint8_t>> take(size_t n);
  // At the next restart point: the decoder stands exactly at its chunk, and
  // the CRC-32 of the segment's packed bytes.
  Result<uint32_t> close_segment();
  // After close_segment: the byte the next segment starts with, which then
  // becomes the current one.
  Result<NextChunk> open_next_segment();
  // The decoder when it stands at a restart point, for a later reader.
  std::optional<KeptDecoder> release();
  ahead::Stats stats() const;

 private:
  uint64_t absolute(const lzma2::RestartPoint& p) const { return plan_.data.start + p.packed; }
  uint64_t segment_start(size_t k) const;
  uint64_t segment_unpacked_start(size_t k) const;
  uint64_t segment_end(size_t k) const;
  uint64_t segment_unpacked_end(size_t k) const;
  uint64_t decoder_position() const;
  Result<void> start_here(uint64_t at, uint64_t unpacked, std::shared_ptr<Lzma2State> reuse);
  Result<size_t> refill(uint64_t bound);
  Result<void> decode(size_t cap);
  Result<std::span<const uint8_t>> take_here(size_t n);
  Result<std::optional<std::span<const uint8_t>>> take_job(size_t n);
  Result<void> redo_job();
  Result<uint32_t> close_here();
  void schedule_ahead();

  SegmentPlan plan_;
  const std::vector<lzma2::RestartPoint>& points_;
  size_t next_;
  uint64_t start_;
  uint64_t unpacked_;

  // Decoding on this thread.
  std::shared_ptr<Lzma2State> dec_;
  ChunkTracker tracker_{0, 0};
  std::unique_ptr<storage::PackedStreamReader> in_;
  uint32_t segment_crc_ = 0;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  size_t out_at_ = 0;
  size_t out_len_ = 0;
  uint64_t fed_end_ = 0;
  bool decoder_ended_ = false;
  // The decoder stands at the start of the current segment, its first byte
  // pushed back or not yet read.
  bool here_at_start_ = false;

  // Decoding ahead.
  struct Verdict;
  std::unique_ptr<ahead::Scheduler> ahead_;
  size_t scheduled_ = 0;     // segments before this one were handed to the workers or passed
  uint64_t ahead_room_ = 0;  // the most one job may hold
  std::shared_ptr<ahead::JobSlot> job_;
  std::shared_ptr<Verdict> verdict_;
  std::map<size_t, std::shared_ptr<Verdict>> verdicts_;
  uint64_t delivered_ = 0;
  // The current segment came from a job that succeeded.
  bool closed_by_job_ = false;
  // The last segment came whole from its job.
  bool finished_ = false;
};

// The whole block's data through a segment reader, as one stream; at every
// restart point the segment is closed and the next one must start with a
// chunk that resets the dictionary.
std::unique_ptr<codecs::Reader> segments_reader(std::unique_ptr<SegmentReader> segments);

}  // namespace kestrune::inline archive::sevenz
