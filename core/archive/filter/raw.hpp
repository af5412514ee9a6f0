// The machinery the compressed-stream readers (gzip, xz, bzip2, zstd) share:
// the cursor that turns a stream of decoded bytes into tar events (or into
// the one entry of a single compressed file), the reader base over the
// storage, the output name of a single compressed file, and the listing pass
// that every reader runs when it is opened. The entry-data reader and the
// decoding pass over such a cursor are any stream's (codec/raw_stream.hpp).
//
// Each reader supplies only its byte source and the rule that says when the
// source stands at a restart point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/codec/raw_stream.hpp"
#include "core/archive/codec/resumable.hpp"
#include "core/archive/decode.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/kind.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/archive/tar/tar.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive {

// What the listing pass of a compressed stream found.
struct StreamListing {
  // One unit of the entries in stream order; `size` is each entry's data
  // size. Compact records, so that a million entries are not held as full
  // entries on the way to the reader's table.
  archive::UnitTable table;
  int64_t peak = 0;          // most written bytes over bytes that could be released by then
  uint64_t data_total = 0;   // data sizes, each rounded up to 4096
  uint64_t link_copies = 0;  // the data sizes hard links name, rounded up to 4096
  uint64_t widest_gap = 0;   // most data written between two restart points
  // Most written bytes over the bytes released at the run's last commit
  // before them: the peak a run that commits every restart interval reaches.
  std::optional<int64_t> commit_peak;
  // The decoded bytes from the listing's start to each restart point a run
  // commits at, each from the one before, the last to the stream's end: a
  // run compares its own decoding with them before it commits.
  std::vector<stream::DecodedSpan> spans;
  std::vector<std::string> passed_over;  // folders whose path leaves the destination, as shown
  bool operator==(const StreamListing&) const = default;
};

using OpenCursor = std::function<Result<std::unique_ptr<stream::StreamCursor>>(const stream::Resume*)>;

// Decodes the whole stream once through a cursor (from the start, or from
// the point) and lists its entries with the space figures. From the start, a
// listing the storage's slot keeps for the same archive is copied instead;
// null `storage` always decodes (a single file's listing carries the
// archive's name, and a saved tail's bytes are not the file's).
Result<StreamListing> list_stream_entries(const storage::ArchiveStorage* storage, const OpenCursor& open_cursor,
                                          const stream::Resume* at);

// The single-file form of an error's advice: the tar hint becomes
// "` ARCHIVE > NAME` recovers the data before the damage".
Error damage_advice(const Error& err);

}  // namespace kestrune::inline archive

namespace kestrune::inline archive::raw {

// What every stream reader over the storage holds and answers alike: the
// whole archive is one unit, read as one resumable stream.
class StreamReaderBase : public archive::ArchiveReader, public stream::ResumableStream {
 public:
  StreamReaderBase(storage::StoragePtr storage, std::shared_ptr<const storage::SavedTail> tail,
                   std::optional<stream::Resume> resume, StreamContent content)
      : storage_(std::move(storage)), tail_(std::move(tail)), resume_(std::move(resume)) {
    summary_.content = std::move(content);
  }

  const stream::ResumableStream* as_stream() const override { return this; }
  const stream::ResumableStream* unit_of(const archive::Unit&) const override { return this; }
  const stream::StreamSummary& summary() const override { return summary_; }
  bool is_tar() const override { return true; }
  std::vector<archive::PassedOver> passed_over() const override { return summary_.passed_over; }

  const StreamSummary& stream_summary() const { return summary_; }
  const std::optional<stream::Resume>& resume() const { return resume_; }
  const storage::StoragePtr& archive_storage() const { return storage_; }
  const std::shared_ptr<const storage::SavedTail>& tail() const { return tail_; }

 protected:
  // Lists the stream once from `at` into the summary's figures (and a single
  // file's size when the opening did not know it).
  Result<archive::StreamListing> take_listing(const stream::Resume* at, bool single);

  storage::StoragePtr storage_;
  std::shared_ptr<const storage::SavedTail> tail_;
  std::optional<stream::Resume> resume_;
  StreamSummary summary_;
};

// A reader's decoded bytes, with its restart rule.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // After a read: the source stands where decoding could start again.
  virtual bool at_restart_point() const = 0;
};

// Where the tar layer (or the single file) stands at a restart point.
struct CursorPosition {
  stream::TarAt at;
  uint64_t written = 0;
  uint64_t tar_pos = 0;
};

// The tar layer over a byte source, or its twin for a single file.
class CursorCore {
 public:
  // A tar from the start (tar_pos 0, at a boundary).
  static CursorCore tar(std::unique_ptr<ByteSource> source);
  // A tar at a journal point: the tar layer state restored from `at`.
  static Result<CursorCore> tar_at(std::unique_ptr<ByteSource> source, const stream::TarAt& at, uint64_t tar_pos,
                                   uint64_t written);
  // A single file: its name, its size when known, the bytes already written.
  static CursorCore single(std::unique_ptr<ByteSource> source, std::string name, std::optional<uint64_t> size,
                           uint64_t written);

  // The next event; a limit of 0 means no limit.
  Result<stream::CursorEvent> next(size_t limit);
  // The position for a restart point (single files: once the size is known).
  Result<CursorPosition> position() const;
  bool size_known() const { return !single_ || size_.has_value(); }

  ByteSource& source() { return *source_; }
  const ByteSource& source() const { return *source_; }
  // The decoded bytes taken from the source since the last call.
  stream::DecodedSpan take_span() { return std::exchange(span_, stream::DecodedSpan{}); }
  // The folder entries passed over since the last call for their path.
  std::vector<std::string> take_passed_over() { return std::exchange(passed_over_, {}); }

 private:
  enum class Phase { Header, Data, Complete, Done };
  CursorCore() = default;
  Result<stream::CursorEvent> next_tar(size_t limit);
  Result<stream::CursorEvent> next_single(size_t limit);
  Result<size_t> fill();
  // Collects header blocks; an event when an entry (or the end) is complete.
  Result<std::optional<stream::CursorEvent>> collect(bool& need_more);

  std::unique_ptr<ByteSource> source_;
  std::vector<uint8_t> buf_;
  size_t win_start_ = 0;
  size_t win_end_ = 0;
  bool restart_pending_ = false;
  stream::DecodedSpan span_;
  // tar
  tar::State state_ = tar::Boundary{};
  std::string header_;     // the blocks of the entry being collected
  uint64_t header_t_ = 0;  // offset in header_ of the block being looked at
  uint64_t tar_pos_ = 0;
  std::optional<stream::HeaderEvent> held_;
  std::vector<std::string> passed_over_;
  // single file
  bool single_ = false;
  std::string name_;
  std::optional<uint64_t> size_;
  uint64_t count_ = 0;
  uint64_t written_ = 0;
  Phase phase_ = Phase::Header;
};

// The cursor of a compressed tar: the core reads the tar, the walker (owned
// by the core's source) knows where the stream stands. Each format gives
// check_resume_point(walker, position) and restart_byte(walker).
template <class Walker>
class WalkerCursor final : public stream::StreamCursor {
 public:
  WalkerCursor(CursorCore core, Walker& walker) : core_(std::move(core)), walker_(walker) {}
  Result<stream::CursorEvent> next(size_t limit) override { return core_.next(limit); }
  std::optional<stream::DecodedSpan> take_decoded_span() override { return core_.take_span(); }
  std::vector<std::string> take_passed_over() override { return core_.take_passed_over(); }
  Result<stream::Resume> resume_point() override {
    CursorPosition pos = TRY(core_.position());
    return check_resume_point(walker_, std::move(pos));
  }
  std::optional<uint64_t> byte_position() const override { return restart_byte(walker_); }
  const Walker& walker() const { return walker_; }

 private:
  CursorCore core_;
  Walker& walker_;
};

// The single file's name for an archive path and the codec's suffixes
// (lower case, with their dot).
std::string output_name(const std::filesystem::path& archive, const std::vector<std::string>& suffixes);

// The single-file content at a journal point.
Result<StreamContent> check_resume_point(uint64_t written, const stream::StreamPoint& point);

// A failure of the checking pass that opening runs: errors of the data are
// damage; refusals of what this build reads and errors the system reported
// (an unreadable disk) are not.
Error as_damage(Error e);

// "the journal's resume point belongs to {} tar, not this archive's" for a
// point of another codec.
Error other_kind_refusal(stream::StreamKind kind);
inline constexpr const char* NOT_A_STREAM_POINT = "the journal's resume point does not belong to a compressed tar";
inline constexpr const char* SIZE_NOT_KNOWN = "the compressed file's size is not known yet";

// What a compressed-stream constructor hands back.
template <class R>
struct Opened {
  std::shared_ptr<R> reader;
  archive::UnitTable units;  // the one unit of the whole stream
  archive::Kind kind;
  uint64_t data_end = 0;
};

// The summary's figures from a listing.
void set_figures(StreamSummary& summary, const archive::StreamListing& listing);
// The table of one unit of every listed entry; a listing moved in gives its
// table up rather than have it copied.
archive::UnitTable unit_of_listing(archive::StreamListing listing);
// Whether no listed entry holds a byte of data.
bool no_file_data(const archive::StreamListing& listing);
// The single file's size from its listing.
Result<uint64_t> single_size(const archive::StreamListing& listing);

// What a single compressed file holds: its name from the archive's (and the
// size when the container declares it), or what the journal's point recorded.
Result<StreamContent> single_content(const storage::ArchiveStorage& s, const stream::Resume* at,
                                     const std::vector<std::string>& suffixes,
                                     std::optional<uint64_t> declared = std::nullopt);

// An opening of a single compressed file, its failure given the advice for
// single files.
template <class R>
Result<Opened<R>> with_single_file_advice(Result<Opened<R>> r) {
  if (!r) return fail(archive::damage_advice(r.error()));
  return r;
}

}  // namespace kestrune::inline archive::raw
