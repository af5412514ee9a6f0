// The zstd reader: a tar compressed with zstd, or one file compressed with
// zstd, read in place.
//
// Opening scans the frame structure (headers and block headers only, nothing
// decoded) into a list of frames with their byte ranges, windows and checksum
// flags. Decoding goes frame by frame, each through a fresh decompression
// context whose window limit is set from the scanned header before any input;
// every boundary between two frames is a restart point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/codec/ahead.hpp"
#include "core/archive/codec/resumable.hpp"
#include "core/archive/filter/raw.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::zstd {

// Whether the head begins with a frame, or a skippable frame (which a
// stream may begin with).
bool bid(std::span<const uint8_t> head);

inline constexpr uint64_t WINDOW_LIMIT = 1073741824;  // 1 GiB
inline constexpr size_t READ_WINDOW = 1048576;
inline constexpr const char* ADVICE =
    "copy or download the archive again. From a copy Kestrune has not extracted from, `zstd -dc ARCHIVE | tar -x` "
    "recovers the files before the damage";

struct ZstdFrame {
  bool size_known = false;
  uint64_t content_size = 0;
  bool has_dictionary = false;
  uint32_t dictionary_id = 0;
  uint64_t start = 0;  // offset of the frame's magic number
  uint64_t end = 0;    // just after the frame, its checksum included
  uint64_t window_size = 0;
  bool has_checksum = false;
  uint64_t decoded_bound = 0;  // the most its blocks can decode to
  bool operator==(const ZstdFrame&) const = default;
};

// Where a scan starts: the start of the archive, or a journal point.
struct ScanStart {
  bool from_point = false;
  uint64_t bit = 0;
  uint64_t frames_before = 0;
};

// The frame list of the archive from `start`, refused when a frame needs a
// dictionary or a window beyond the limit.
Result<std::vector<ZstdFrame>> scan_frames(const resumable::ReadAt& source, uint64_t data_end,
                                           const ScanStart& start = {});

// The window log passed to the decoder for a frame.
int window_log_for(uint64_t window_size);

// What decoding a frame ahead holds at most: its bytes, what they decode
// to (or the window, should the walk decode it again), and the context.
uint64_t memory_estimate(const ZstdFrame& f);

inline constexpr const char* WORKER_NAME = "zstd frames";

// Decodes the listed frames one after another; a read never delivers bytes
// of two frames, and a frame is verified and closed before its last byte is
// delivered. Decoding ahead, the walk reads the frames after the current one
// and worker threads decode them; every read of the archive stays the walk's.
class FrameWalker {
 public:
  FrameWalker(resumable::ReadAt source, std::vector<ZstdFrame> frames, uint64_t frames_before,
              bool decode_ahead = false, ahead::Limits limits = {});
  ~FrameWalker();
  FrameWalker(const FrameWalker&) = delete;
  FrameWalker& operator=(const FrameWalker&) = delete;

  Result<size_t> walk_frames(std::span<uint8_t> buf);

  bool finished() const { return finished_; }
  // Between frames: a restart point.
  bool at_restart_point() const { return !decoder_ && !job_ && !finished_; }
  size_t index() const { return index_; }
  uint64_t frames_before() const { return frames_before_; }
  const std::vector<ZstdFrame>& frames() const { return frames_; }
  ahead::Stats ahead_stats() const;

 private:
  struct Decoder;
  Result<void> open_frame();
  Result<void> finish_frame();
  Result<size_t> decoder_read(std::span<uint8_t> buf);
  uint64_t frame_number() const { return frames_before_ + index_ + 1; }
  void schedule_ahead();
  Result<void> read_frame(const ZstdFrame& f, ahead::Pages& input);
  // Copies from the frame's job; none when the walk decodes the frame itself.
  std::optional<size_t> read_job(std::span<uint8_t> buf);
  void frame_done();

  resumable::ReadAt source_;
  std::vector<ZstdFrame> frames_;
  uint64_t frames_before_;
  size_t index_ = 0;
  std::unique_ptr<Decoder> decoder_;
  std::optional<uint8_t> carried_;
  bool finished_ = false;
  std::unique_ptr<ahead::Scheduler> ahead_;
  size_t next_ = 0;  // the next frame to schedule
  std::shared_ptr<ahead::JobSlot> job_;
  size_t delivered_ = 0;
  // The current frame failed as a worker read it: decoding it soundly here
  // means that one of the two readings was wrong.
  bool failed_ahead_ = false;
  // A read of a frame ahead that the system failed: the walk's failure when
  // it reaches that frame.
  struct ReadFailure {
    size_t index;
    Error error;
  };
  std::optional<ReadFailure> read_failure_;
};

// Why nothing can be released while the archive is extracted, or none.
// `content` is "tar" or "file".
std::optional<std::string> no_release_reason(const std::vector<ZstdFrame>& frames, uint64_t frames_before,
                                             const std::string& content, bool no_file_data);

inline const std::vector<std::string> SUFFIXES = {".zst", ".zstd"};

class ZstdReader final : public raw::StreamReaderBase {
 public:
  ZstdReader(storage::StoragePtr storage, std::shared_ptr<const storage::SavedTail> tail,
             std::optional<stream::Resume> resume, raw::StreamContent content, std::vector<ZstdFrame> frames,
             uint64_t frames_before);

  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t threads) const override;
  std::optional<std::string> no_release_reason() const override;
  Result<std::unique_ptr<stream::StreamCursor>> open_cursor(const stream::Resume* at) const override;

  const std::vector<ZstdFrame>& frames() const { return frames_; }
  uint64_t frames_before() const { return frames_before_; }

 private:
  friend Result<raw::Opened<ZstdReader>> open_reader(storage::StoragePtr, const stream::Resume*, bool,
                                                     std::shared_ptr<const storage::SavedTail>);
  std::vector<ZstdFrame> frames_;
  uint64_t frames_before_ = 0;
  bool no_file_data_ = false;
  // The layout's reason, given before anything was listed.
  std::optional<std::string> unlisted_reason_;
};

using ZstdCursor = raw::WalkerCursor<FrameWalker>;

// Packs the walker's frame index and the tar position into a journal point.
Result<stream::Resume> check_resume_point(const FrameWalker& walker, const raw::CursorPosition& pos);
// The byte a restart could begin at: the start of the frame being read.
std::optional<uint64_t> restart_byte(const FrameWalker& walker);

Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s);
Result<raw::Opened<ZstdReader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                            std::shared_ptr<const storage::SavedTail> tail = nullptr);
Result<raw::Opened<ZstdReader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                      std::shared_ptr<const storage::SavedTail> tail = nullptr);
Result<std::unique_ptr<ZstdCursor>> open_at(const ZstdReader& reader, const stream::Resume* at);

}  // namespace kestrune::inline archive::zstd
