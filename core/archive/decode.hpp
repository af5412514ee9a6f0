// What a reader hands the engine while it decodes: the three
// interfaces through which the engine walks the readers across restart
// points: ResumableStream, StreamCursor and DecodePass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/stream.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::stream {

// The byte reader every entry's data is handed through.
using ByteReader = storage::Reader;

// A reader over bytes held in memory (a link target, or nothing).
class MemoryReader final : public storage::Reader {
 public:
  explicit MemoryReader(std::string_view bytes = {}) : bytes_(bytes) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  std::string_view bytes_;
};

// What a stream tells about itself. Each kind of stream derives its own
// summary (the compressed streams: listing figures and content; a 7z block:
// its block record).
struct StreamSummary {
  virtual ~StreamSummary() = default;
};

// The events of a cursor's walk.
struct HeaderEvent {
  archive::UnitEntry entry;
  uint64_t written = 0;  // bytes of this entry written before the resume point
};
struct DataEvent {
  std::span<const uint8_t> bytes;  // valid until the next call of `next`
};
struct EntryEndEvent {};
struct RestartPointEvent {};
struct EndEvent {};
using CursorEvent = std::variant<HeaderEvent, DataEvent, EntryEndEvent, RestartPointEvent, EndEvent>;

// A run of decoded bytes: how many, and their CRC-32.
struct DecodedSpan {
  uint64_t bytes = 0;
  uint32_t crc = 0;
  bool operator==(const DecodedSpan&) const = default;
};

// Walks one ResumableStream. Belongs to one thread at a time.
class StreamCursor {
 public:
  virtual ~StreamCursor() = default;
  // The next event; a data piece holds at most `limit` bytes.
  virtual Result<CursorEvent> next(size_t limit) = 0;
  // A restart point for where the cursor stands, or why it has none here.
  virtual Result<Resume> resume_point() = 0;
  // At a restart point: the first archive byte a cursor reopened there still needs.
  virtual std::optional<uint64_t> byte_position() const = 0;
  // The decoded bytes taken since the last call (or the opening), the
  // count starting again; none from a cursor that keeps no count.
  virtual std::optional<DecodedSpan> take_decoded_span() { return std::nullopt; }
  // The paths, as shown, of the folder entries walked past since the last
  // call because their path leaves the destination.
  virtual std::vector<std::string> take_passed_over() { return {}; }
};

// A compressed stream (or a 7z block) that can be opened at a restart point.
// Shared read-only by every thread of a run.
class ResumableStream {
 public:
  virtual ~ResumableStream() = default;
  // What the stream tells about itself.
  virtual const StreamSummary& summary() const = 0;
  // At the start (null) or at the given point, whose checks are the reader's.
  virtual Result<std::unique_ptr<StreamCursor>> open_cursor(const Resume* at) const = 0;
  // Whether the cursor walks decoded bytes through the tar layer.
  virtual bool is_tar() const = 0;
};

// The coder that a pass decodes one unit with on several threads.
struct ParallelCoder {
  virtual ~ParallelCoder() = default;
};

// Called once per entry of a unit, in archive order, with the entry and a
// reader of its bytes; it may read all, part or none of them.
using EntryConsumer = std::function<Result<void>(const archive::UnitEntry&, ByteReader&)>;

// The per-run decoder an ArchiveReader's start_pass returns; used by one
// thread at a time.
class DecodePass {
 public:
  virtual ~DecodePass() = default;
  // Decodes the unit and hands each entry to the consumer; the first error ends it.
  virtual Result<void> run(const archive::Unit& unit, const EntryConsumer& consume) = 0;
  // The coder that decodes the unit on several threads; null when one thread does.
  virtual const ParallelCoder* parallel_coder(const archive::Unit&) const { return nullptr; }
};

}  // namespace kestrune::inline archive::stream
