// The gzip reader: `.tar.gz`, `.tgz` and `.taz` archives and single `.gz`
// files, extracted in place. The whole archive is one resumable stream whose
// cursor is the compressed-tar cursor over the resumable gzip decoder; its
// restart points are member starts and deflate block boundaries, the latter
// carrying their 32 KiB history in the journal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/codec/resumable.hpp"
#include "core/archive/filter/raw.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::gzip {

// Whether the head begins with the gzip magic.
bool bid(std::span<const uint8_t> head);

inline const std::vector<std::string> SUFFIXES = {".gz"};

class GzipReader final : public raw::StreamReaderBase {
 public:
  using raw::StreamReaderBase::StreamReaderBase;

  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t threads) const override;
  Result<std::unique_ptr<stream::StreamCursor>> open_cursor(const stream::Resume* at) const override;

 private:
  friend Result<raw::Opened<GzipReader>> open_reader(storage::StoragePtr, const stream::Resume*, bool,
                                                     std::shared_ptr<const storage::SavedTail>);
};

// The cursor over the gzip decoder.
class GzipCursor final : public stream::StreamCursor {
 public:
  GzipCursor(raw::CursorCore core, resumable::GzipDecoder& decoder) : core_(std::move(core)), decoder_(decoder) {}
  Result<stream::CursorEvent> next(size_t limit) override { return core_.next(limit); }
  std::optional<stream::DecodedSpan> take_decoded_span() override { return core_.take_span(); }
  std::vector<std::string> take_passed_over() override { return core_.take_passed_over(); }
  Result<stream::Resume> resume_point() override;
  std::optional<uint64_t> byte_position() const override { return resumable::byte_position(decoder_); }

 private:
  raw::CursorCore core_;
  resumable::GzipDecoder& decoder_;  // owned by the core's source
};

// The first up to 512 decoded bytes, for detection.
Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s);

// Builds the reader for a tar or a single file, at an optional point.
Result<raw::Opened<GzipReader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                            std::shared_ptr<const storage::SavedTail> tail = nullptr);
// The same for a single file, its failure advice rewritten for a single file.
Result<raw::Opened<GzipReader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                      std::shared_ptr<const storage::SavedTail> tail = nullptr);

// A cursor at the start or at a journal point.
Result<std::unique_ptr<GzipCursor>> open_at(const GzipReader& reader, const stream::Resume* at);

}  // namespace kestrune::inline archive::gzip
