// What every stream reader shares, whatever decodes its bytes: the figures a
// stream tells about itself (which the 7z block walk gives too), the reader of
// one entry's data over a cursor, the decoding pass that hands every entry
// from a point to the consumer, and the positioned reads and counters over
// the archive storage. The tar cursor of the compressed streams is in
// filter/raw.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/codec/resumable.hpp"
#include "core/archive/decode.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::raw {

inline constexpr size_t BUFFER_SIZE = 1048576;

// The decoded bytes of a compressed stream: a tar, or one file.
struct StreamContent {
  bool single = false;
  std::string name;              // single file: its output name
  std::optional<uint64_t> size;  // single file: once known
  bool operator==(const StreamContent&) const = default;
};

// What a compressed stream tells about itself.
struct StreamSummary : stream::StreamSummary {
  int64_t peak = 0;
  uint64_t data_total = 0;
  uint64_t link_copies = 0;
  uint64_t widest_gap = 0;
  std::optional<int64_t> commit_peak;
  std::vector<stream::DecodedSpan> spans;  // as the listing found them
  std::vector<archive::PassedOver> passed_over;
  StreamContent content;
};

// A byte reader over the current entry's data, handed to the consumer.
class EntryDataReader final : public storage::Reader {
 public:
  explicit EntryDataReader(stream::StreamCursor& cursor) : cursor_(cursor) {}
  Result<size_t> read(std::span<uint8_t> buf) override;

 private:
  stream::StreamCursor& cursor_;
  bool ended_ = false;
};

// The decoding pass of a compressed stream: every entry from the point (or
// the start) to the consumer; what it leaves unread is read and dropped.
Result<void> run_stream_pass(const stream::ResumableStream& s, const stream::Resume* at,
                             const stream::EntryConsumer& consume);

// The decoding pass of every stream reader: the archive is one unit, decoded
// from the reader's resume point.
template <class Reader>
class StreamPass final : public stream::DecodePass {
 public:
  explicit StreamPass(const Reader& r) : reader_(r) {}
  Result<void> run(const archive::Unit&, const stream::EntryConsumer& consume) override {
    return run_stream_pass(reader_, reader_.resume() ? &*reader_.resume() : nullptr, consume);
  }

 private:
  const Reader& reader_;
};

// A positioned read over the archive storage through a reader of its own.
resumable::ReadAt storage_read_at(const storage::ArchiveStorage& s, std::shared_ptr<const storage::SavedTail> tail);
// The end of the archive's data as a reader over the storage sees it.
uint64_t data_end(const storage::ArchiveStorage& s, const std::shared_ptr<const storage::SavedTail>& tail);
// The archive's file name, for messages and a single file's name.
std::string archive_name(const storage::ArchiveStorage& s);
// Tells the storage's read counters that a whole reading starts at `bit`.
void start_reading(const storage::ArchiveStorage& s, uint64_t length, const stream::Resume* at);

}  // namespace kestrune::inline archive::raw
