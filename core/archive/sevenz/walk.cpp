/*
 * Hands on the files of one solid 7z block in order from its LZMA2 data, stopping at the restart
 * points from which a later run can take up the work again. `open_block_stream` scans the chunks,
 * collects the restart points and space figures, and returns a `BlockStream`, or null when the
 * block cannot be walked this way. That stream opens `BlockCursor`s, whose `next` turns decoded
 * bytes into header, data, entry end and restart point events. Cursors of one stream share two
 * things through it, each under its own mutex: a decoder left standing at a restart point, and the
 * checks of a complete walk that later walks are compared with.
 */
#include "core/archive/sevenz/walk.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "core/base/crc32.hpp"
#include "core/base/display_text.hpp"
#include "core/base/text.hpp"
#include "core/base/thresholds.hpp"

namespace kestrune::inline archive::sevenz {

// A missing time or mode is stored as 0 with its flag false, so that `entry` can tell a missing
// value from a real 0.
BlockFile::BlockFile(const archive::UnitEntry& entry, bool has_crc, uint32_t crc)
    : path(entry.path),
      size(entry.size),
      mtime_sec(entry.mtime ? entry.mtime->sec : 0),
      mtime_nsec(entry.mtime ? entry.mtime->nsec : 0),
      mode(entry.mode.value_or(0)),
      crc(crc),
      kind(entry.kind),
      has_mode(entry.mode.has_value()),
      has_mtime(entry.mtime.has_value()),
      has_crc(has_crc) {}

archive::UnitEntry BlockFile::entry() const {
  archive::UnitEntry e;
  e.path = path;
  e.kind = kind;
  if (has_mode) e.mode = mode;
  if (has_mtime) e.mtime = archive::Time{mtime_sec, mtime_nsec};
  e.size = size;
  return e;
}

namespace {

constexpr uint64_t ROUNDING = 4096;
// `resume_point` stores offsets in bits. An offset below 2^61 times 8 stays below 2^64, so that
// product cannot wrap.
constexpr uint64_t MAX_ARCHIVE_OFFSET = uint64_t{1} << 61;

constexpr std::string_view HEADER_INCONSISTENT = "this 7z archive's header is inconsistent";
constexpr std::string_view NOT_SEVEN_Z_POINT = "the journal's resume point does not belong to a 7z block";
constexpr std::string_view POINT_MISMATCH = "the journal's resume point does not match the 7z block";

// Rounds up to a multiple of 4096: 5000 leaves 904, so 3192 is added and 8192 comes out. 0 stays
// 0, and a sum that would overflow becomes the largest value instead of wrapping to a small one.
uint64_t round_up(uint64_t v) {
  uint64_t r = v % ROUNDING;
  if (r == 0) return v;
  uint64_t out = 0;
  return __builtin_add_overflow(v, ROUNDING - r, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// A restart point's check from a complete walk: the archive offset of the
// restart chunk and the CRC-32 of the packed bytes since the one before.
struct RecordedCheck {
  uint64_t position = 0;
  uint32_t crc = 0;
};

class BlockStream;

// One pass over the block. `open` must succeed before `next` is called, since it creates `seg_`.
// At a restart point `at_point_` is true, and a resume point can be had until `next` moves on.
class BlockCursor final : public stream::StreamCursor {
 public:
  BlockCursor(const BlockStream& s, uint64_t start);
  ~BlockCursor() override;
  Result<void> open(const stream::Resume* at, std::optional<KeptDecoder> kept);

  Result<stream::CursorEvent> next(size_t limit) override;
  Result<stream::Resume> resume_point() override;
  std::optional<uint64_t> byte_position() const override;

 private:
  // Restart points count packed bytes from the start of the block's data: with data at 32, a point
  // at 1000 lies at archive offset 1032.
  uint64_t absolute(const lzma2::RestartPoint& p) const { return data_.start + p.packed; }
  Result<std::span<const uint8_t>> take(size_t n) { return seg_->take(n); }
  Result<bool> check_restart_point();
  Result<void> end_of_file();
  Result<void> check_crc(const BlockFile& f) const;
  Result<stream::CursorEvent> start_file();
  Result<stream::CursorEvent> finish();

  // These references point into the stream, so the stream must live longer than the cursor.
  const BlockStream& s_;
  const Lzma2Data& data_;
  const std::vector<lzma2::RestartPoint>& points_;
  const std::vector<BlockFile>& files_;
  // The archive offset where this cursor began. `finish` compares it with the block's start to
  // tell a complete walk from a resumed one.
  uint64_t start_;
  std::unique_ptr<SegmentReader> seg_;
  // The restart points passed, the one the cursor started at included.
  size_t passed_ = 0;
  // The checks of an earlier complete walk, or null when there is none to compare with.
  std::shared_ptr<const std::vector<RecordedCheck>> recorded_;
  std::vector<RecordedCheck> walked_;
  // The restart point the cursor stands at, once its check passed.
  bool at_point_ = false;
  // The file being read, or the next one to start when `in_file_` is false.
  size_t file_ = 0;
  bool in_file_ = false;
  uint64_t left_ = 0;
  // Bytes of the current file handed on so far, those of the run before a resume included; `left_`
  // is the rest of its size.
  uint64_t file_done_ = 0;
  uint32_t crc_ = 0;
  // Set by `open` for a file resumed in its middle, then used and cleared by the first regular
  // file that starts.
  uint64_t resumed_written_ = 0;
  std::optional<uint32_t> resumed_crc_;
  // The unpacked offset at which each file starts. Sizes 10, 0 and 5 give 0, 10 and 10, so an
  // offset alone does not identify a file.
  std::vector<uint64_t> file_starts_;
  bool ended_ = false;
};

class BlockStream final : public stream::ResumableStream {
 public:
  BlockStream(BlockSource source, BlockSummary summary) : source(std::move(source)), block(std::move(summary)) {}
  const stream::StreamSummary& summary() const override { return block; }
  bool is_tar() const override { return false; }

  // Without a resume point the cursor starts at the block's first byte and takes no kept decoder.
  // With one, a kept decoder is reused if it stands at exactly that offset.
  Result<std::unique_ptr<stream::StreamCursor>> open_cursor(const stream::Resume* at) const override {
    const uint64_t start = at ? at->bit / 8 : block.data.start;
    std::optional<KeptDecoder> reused;
    {
      // The lock is given up before the cursor is opened: a cursor that fails to open is destroyed
      // here and may call `keep`, which takes the same mutex.
      std::lock_guard g(kept_lock);
      if (kept && kept->position == start && at) reused = std::move(kept);
      // Moving from an optional leaves it engaged, so the reset is what empties the slot. It also
      // drops a decoder that stands elsewhere.
      kept.reset();
    }
    auto cursor = std::make_unique<BlockCursor>(*this, start);
    TRY(cursor->open(at, std::move(reused)));
    return std::unique_ptr<stream::StreamCursor>(std::move(cursor));
  }

  void keep(KeptDecoder d) const {
    std::lock_guard g(kept_lock);
    kept = std::move(d);
  }
  // The caller shares ownership of the list, so a cursor keeps the one it started with even when
  // `record` puts another in its place.
  std::shared_ptr<const std::vector<RecordedCheck>> recorded() const {
    std::lock_guard g(checks_lock);
    return checks;
  }
  void record(std::vector<RecordedCheck> walked) const {
    std::lock_guard g(checks_lock);
    checks = std::make_shared<const std::vector<RecordedCheck>>(std::move(walked));
  }

  BlockSource source;
  BlockSummary block;

 private:
  // Mutable because cursors reach the stream through a const reference, yet have to leave decoders
  // and checks in it.
  mutable std::mutex kept_lock;
  mutable std::optional<KeptDecoder> kept;
  mutable std::mutex checks_lock;
  mutable std::shared_ptr<const std::vector<RecordedCheck>> checks;
};

BlockCursor::BlockCursor(const BlockStream& s, uint64_t start)
    : s_(s), data_(s.block.data), points_(s.block.restart_points), files_(s.source.files), start_(start) {}

// A decoder is worth keeping just while it stands at a restart point, where the next `open_cursor`
// can ask for the same offset.
BlockCursor::~BlockCursor() {
  if (!seg_ || !at_point_) return;
  if (auto d = seg_->release()) s_.keep(std::move(*d));
}

Result<void> BlockCursor::open(const stream::Resume* at, std::optional<KeptDecoder> kept) {
  uint64_t total = 0;
  file_starts_.reserve(files_.size());
  for (const BlockFile& f : files_) {
    file_starts_.push_back(total);
    if (__builtin_add_overflow(total, f.size, &total)) return fail(std::string(HEADER_INCONSISTENT));
  }
  // The files must fill the block's unpacked size exactly; the file offsets used below rest on
  // this.
  if (total != data_.unpacked) return fail(std::string(HEADER_INCONSISTENT));

  uint64_t unpacked = 0;
  if (at) {
    if (!at->stream || at->stream->kind != stream::StreamKind::SevenZ) return fail(std::string(NOT_SEVEN_Z_POINT));
    const stream::StreamPoint& p = *at->stream;
    const Error mismatch = Error(std::string(POINT_MISMATCH));
    // The start was computed as `bit / 8`, so a bit position that is no multiple of 8 would have
    // been rounded down unnoticed.
    if (at->bit % 8 != 0 || start_ < data_.start) return fail(mismatch);
    const lzma2::RestartPoint wanted{start_ - data_.start, p.tar_pos};
    // The search needs the points in order of packed offset. It looks at that offset alone, so the
    // comparison after it also makes the unpacked offset agree.
    auto it = std::lower_bound(points_.begin(), points_.end(), wanted,
                               [](const auto& a, const auto& b) { return a.packed < b.packed; });
    if (it == points_.end() || *it != wanted) return fail(mismatch);
    // The file being resumed, or the one that starts at the point.
    std::optional<size_t> found;
    if (const auto* f = p.at.get<stream::TarAt::File>()) {
      // Start, kind, path and size must all match, as empty files share a start with the file
      // after them. The written count must also fit: a file starting at 1000 with a point at 5000
      // needs 4000 bytes written, and fewer than its size.
      for (size_t k = 0; k < files_.size(); ++k)
        if (file_starts_[k] == f->data_start && files_[k].kind == archive::EntryKind::File &&
            files_[k].path == f->path.native() && files_[k].size == f->size) {
          found = k;
          break;
        }
      if (!found || p.tar_pos - f->data_start != at->written || at->written >= f->size) return fail(mismatch);
      resumed_written_ = at->written;
      resumed_crc_ = at->crc;
    } else if (p.at.is<stream::TarAt::Boundary>() && at->written == 0) {
      // Takes the first file starting at the point, so empty entries there are not skipped: with
      // sizes 10, 0 and 5, a boundary at 10 resumes at the second file.
      for (size_t k = 0; k < files_.size(); ++k)
        if (file_starts_[k] == p.tar_pos) {
          found = k;
          break;
        }
      if (!found) return fail(mismatch);
    } else {
      return fail(mismatch);
    }
    file_ = *found;
    unpacked = p.tar_pos;
    // Counts the starting point as passed, so `points_[passed_ - 1]` is the point the cursor
    // stands at and the segment reader looks for the one after it.
    passed_ = static_cast<size_t>(it - points_.begin()) + 1;
    // Since the cursor already stands at its point, `next` starts with a file header and does not
    // tell this point again.
    at_point_ = true;
  }

  SegmentPlan plan;
  plan.storage = s_.source.storage;
  plan.tail = s_.source.tail;
  plan.data = data_;
  // A dictionary larger than the block's output is never used.
  plan.dictionary = static_cast<uint32_t>(std::min<uint64_t>(s_.block.dictionary, data_.unpacked));
  // The stream outlives its cursors, and the cursor's workers end with it.
  plan.points = std::shared_ptr<const std::vector<lzma2::RestartPoint>>(std::shared_ptr<void>(), &points_);
  plan.limits = ahead::Limits{};
  seg_ = std::make_unique<SegmentReader>(std::move(plan), passed_, start_, unpacked);
  TRY(seg_->open(std::move(kept)));
  recorded_ = s_.recorded();
  return {};
}

// At the next restart point: the decoder stands at its chunk, the packed
// bytes since the point before read as an earlier walk read them, and the
// chunk there still resets the dictionary. False away from a restart point.
Result<bool> BlockCursor::check_restart_point() {
  const lzma2::RestartPoint* p = seg_->next_point();
  if (!p || seg_->unpacked() != p->unpacked) return false;
  const uint64_t at = absolute(*p);
  // Closing the segment yields the CRC-32 of the packed bytes since the last point; this comes
  // before the next segment is opened.
  const uint32_t crc = TRY(seg_->close_segment());
  if (recorded_) {
    // The list is sorted by position because a walk passes its points in ascending order. A
    // missing position counts as a change just as a different CRC does.
    auto it = std::lower_bound(recorded_->begin(), recorded_->end(), at,
                               [](const RecordedCheck& c, uint64_t pos) { return c.position < pos; });
    if (it == recorded_->end() || it->position != at || it->crc != crc) return fail(Error::of(ReadChanged{}));
  }
  const NextChunk next = TRY(seg_->open_next_segment());
  if (!next.any || !next.at_point || !resets_dictionary(next.control)) return fail(Error::of(ReadChanged{}));
  walked_.push_back(RecordedCheck{at, crc});
  ++passed_;
  return true;
}

// Used for links and entries without data, which are complete before their header event is
// returned. Regular files end in `next` instead.
Result<void> BlockCursor::end_of_file() {
  in_file_ = false;
  const BlockFile& f = files_[file_];
  ++file_;
  return check_crc(f);
}

// Expects `crc_` to cover the whole file. A file without a recorded CRC passes;
// `open_block_stream` turns down blocks where such a file has data.
Result<void> BlockCursor::check_crc(const BlockFile& f) const {
  if (f.has_crc && f.crc != crc_)
    return fail(Error::of(WrongChecksum{}).context("checking '{}'", display_text::escape_controls(f.path)));
  return {};
}

Result<stream::CursorEvent> BlockCursor::start_file() {
  const BlockFile& f = files_[file_];
  const std::string shown = display_text::escape_controls(f.path);
  stream::HeaderEvent h{f.entry(), 0};
  switch (f.kind) {
    case archive::EntryKind::File:
      in_file_ = true;
      // A resumed file gets its header again, telling how much is already written. With size 9000
      // and 4000 written, 5000 are left and the CRC goes on from its saved value, so it still
      // covers the whole file.
      h.written = resumed_written_;
      h.entry.written = resumed_written_;
      left_ = f.size - resumed_written_;
      file_done_ = resumed_written_;
      crc_ = resumed_crc_.value_or(0);
      // Cleared so that the next file starts from zero.
      resumed_written_ = 0;
      resumed_crc_.reset();
      return stream::CursorEvent(std::move(h));
    case archive::EntryKind::Link: {
      // Checked before reading, as the whole target is collected in memory.
      if (f.size > LINK_TARGET_MAX)
        return fail("the link '{}' has a target of {} bytes, which is too long", shown, f.size);
      std::string target;
      while (target.size() < f.size) {
        // A restart point inside a link's target is checked and passed without an event, because
        // the header carrying the target has not been returned yet. No run can resume there.
        TRY(check_restart_point());
        auto bytes = TRY(take(static_cast<size_t>(f.size - target.size())));
        if (bytes.empty()) return fail(Error::of(WrongLength{"the 7z block ends before its files do"}));
        target.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      crc_ = crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(target.data()), target.size()));
      h.entry.link_target = std::move(target);
      TRY(end_of_file());
      return stream::CursorEvent(std::move(h));
    }
    default:
      if (f.size != 0) return fail(std::string(HEADER_INCONSISTENT));
      // The CRC-32 of no bytes is 0, so a CRC recorded for an empty entry must be 0 too.
      crc_ = 0;
      TRY(end_of_file());
      return stream::CursorEvent(std::move(h));
  }
}

Result<stream::CursorEvent> BlockCursor::finish() {
  // Asks for one byte past the last file: the decoder must have none left, whatever the header's
  // sizes say.
  auto more = take(1);
  if (!more) return fail(std::move(more.error()));
  if (!more->empty()) return fail(Error::of(WrongLength{"the 7z block holds more than its files"}));
  ended_ = true;
  // A resumed walk did not pass the points before its start, so its list would make a later full
  // walk fail at them.
  if (start_ == data_.start) s_.record(std::move(walked_));
  return stream::CursorEvent(stream::EndEvent{});
}

// The order of the steps matters: end a finished file, tell a restart point, start the next file,
// then read data. Each call returns one event.
Result<stream::CursorEvent> BlockCursor::next(size_t limit) {
  if (ended_) return stream::CursorEvent(stream::EndEvent{});
  // A regular file ends before a restart point at its end is told.
  if (in_file_ && left_ == 0) {
    // The CRC was already checked when the last bytes were read, or at the header of an empty
    // file.
    in_file_ = false;
    ++file_;
    return stream::CursorEvent(stream::EntryEndEvent{});
  }
  // A restart point is told once, before anything past it is read.
  if (!at_point_ && TRY(check_restart_point())) {
    at_point_ = true;
    return stream::CursorEvent(stream::RestartPointEvent{});
  }
  if (!in_file_) {
    if (file_ >= files_.size()) return finish();
    // The header moves the cursor past the point, so a resume point can no longer be taken here.
    at_point_ = false;
    auto header = TRY(start_file());
    // An empty file is checked at once.
    if (in_file_ && left_ == 0) TRY(check_crc(files_[file_]));
    return header;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(limit, left_));
  // At least one byte is asked for even when `limit` is 0, since an empty result is taken as the
  // end of the block. `left_` is at least 1 here, so that byte still belongs to the file.
  auto bytes = TRY(take(std::max<size_t>(n, 1)));
  if (bytes.empty()) return fail(Error::of(WrongLength{"the 7z block ends before its files do"}));
  at_point_ = false;
  crc_ = crc32_update(crc_, bytes);
  left_ -= bytes.size();
  file_done_ += bytes.size();
  // Checked before the event is returned, so on a mismatch the caller gets the error in place of
  // the file's last bytes.
  if (left_ == 0) TRY(check_crc(files_[file_]));
  return stream::CursorEvent(stream::DataEvent{bytes});
}

Result<stream::Resume> BlockCursor::resume_point() {
  if (!at_point_) return fail("the 7z block cannot be resumed here");
  const lzma2::RestartPoint& p = points_[passed_ - 1];
  uint64_t offset = 0;
  if (__builtin_add_overflow(data_.start, p.packed, &offset) || offset >= MAX_ARCHIVE_OFFSET)
    return fail("the 7z block lies past the end of any file");
  stream::Resume r;
  // `open_cursor` divides by 8 again: offset 1032 is stored as 8256.
  r.bit = offset * 8;
  stream::StreamPoint sp;
  sp.kind = stream::StreamKind::SevenZ;
  sp.tar_pos = p.unpacked;
  // A point at the exact end of a file counts as a boundary, because `next` ends the file before
  // it tells the point.
  if (in_file_) {
    const BlockFile& f = files_[file_];
    stream::TarAt::File at;
    at.path = f.path;
    at.size = f.size;
    if (f.has_mode) at.mode = f.mode;
    if (f.has_mtime) at.mtime = f.mtime_sec;
    at.data_start = file_starts_[file_];
    sp.at = std::move(at);
    r.written = file_done_;
    r.crc = crc_;
  } else {
    sp.at = stream::TarAt::Boundary{};
  }
  r.stream = std::move(sp);
  return r;
}

std::optional<uint64_t> BlockCursor::byte_position() const {
  if (!at_point_) return std::nullopt;
  return absolute(points_[passed_ - 1]);
}

}  // namespace

// Plays the extraction through from packed offset `b` and unpacked offset `a`, setting the space
// the written files take against the packed bytes passed at each restart point. Both offsets are 0
// for a fresh run.
SpaceFigures space_figures(uint64_t b, uint64_t a, std::span<const lzma2::RestartPoint> points,
                           std::span<const BlockFile> files) {
  struct Share {
    uint64_t start, end, share;
    bool regular;
  };
  SpaceFigures out;
  std::vector<Share> shares;
  uint64_t at = 0;
  for (const BlockFile& f : files) {
    const uint64_t start = at;
    const uint64_t end = start + f.size;
    at = end;
    // Skips what ended before the start. An empty entry exactly at `a` stays, as it is still to be
    // made.
    if (start < a && end <= a) continue;
    const uint64_t rounded = round_up(f.size);
    if (f.kind == archive::EntryKind::File) {
      // What was written before the resume is taken off: a file of 9000 bytes starting at 1000
      // rounds to 12288, and with `a` at 5000 its share is 8288.
      const uint64_t share = rounded - (a > start ? a - start : 0);
      shares.push_back({start, end, share, true});
      out.written += share;
    } else {
      // Other kinds stay in the list with a share of 0 so that the loop below can step over them;
      // their size counts as `separate`.
      shares.push_back({start, end, 0, false});
      out.separate += rounded;
    }
  }
  size_t j = 0;
  uint64_t before = 0, last = 0, at_commit = 0;
  __int128 released_at_commit = 0;
  for (const lzma2::RestartPoint& r : points) {
    if (r.unpacked <= a) continue;
    while (j < shares.size() && shares[j].end <= r.unpacked) before += shares[j++].share;
    // Finished files count rounded, the current one by its bytes so far. For files of 5000 and
    // 9000 and a point at 7000 unpacked, 3000 packed, that is 8192 + 2000 = 10192, an excess of
    // 7192.
    uint64_t written = before;
    if (j < shares.size() && shares[j].regular && shares[j].start < r.unpacked)
      written += r.unpacked - std::max(shares[j].start, a);
    // Signed and 128 bits wide, since the packed bytes passed can outnumber those written.
    const __int128 excess = static_cast<__int128>(written) - static_cast<__int128>(r.packed - b);
    out.peak = std::max(out.peak, excess);
    out.largest_stretch = std::max(out.largest_stretch, written - last);
    last = written;
    if (written - at_commit >= thresholds().restart_interval) {
      // Packed bytes count as released here only from one commit to the next, so the peak is taken
      // with the earlier commit's figure before that figure moves on.
      out.commit_peak = std::max(out.commit_peak, static_cast<__int128>(written) - released_at_commit);
      at_commit = written;
      released_at_commit = static_cast<__int128>(r.packed - b);
    }
  }
  // The stretch after the last restart point has no point to close it, so it is added here.
  out.largest_stretch = std::max(out.largest_stretch, out.written - last);
  out.commit_peak = std::max(out.commit_peak, static_cast<__int128>(out.written) - released_at_commit);
  return out;
}

// Null means that the block cannot be walked in this way, without saying why. A resumed block is
// not held to the minimum size.
std::shared_ptr<const stream::ResumableStream> open_block_stream(BlockSource source) {
  const Lzma2Data& data = source.data;
  const bool resumed = source.resume.has_value();
  // A sum that overflows is held at the largest value, so it passes the size test; the cursor's
  // `open` then reports the header as inconsistent.
  uint64_t total = 0;
  for (const BlockFile& f : source.files)
    if (__builtin_add_overflow(total, f.size, &total)) total = std::numeric_limits<uint64_t>::max();
  if (!resumed && total < thresholds().progressive) return nullptr;
  const std::optional<uint32_t> dictionary = dictionary_size(data.dict_prop);
  if (!dictionary) return nullptr;

  uint64_t from = data.start, packed = data.packed, unpacked = data.unpacked, base_unpacked = 0;
  if (resumed) {
    const stream::Resume& r = *source.resume;
    if (!r.stream || r.stream->kind != stream::StreamKind::SevenZ) return nullptr;
    const uint64_t byte = r.bit / 8;
    // The point must lie inside the data, before its end. With data at 32 of 10000 packed bytes,
    // byte 4032 leaves 6000 to scan.
    if (byte < data.start || byte - data.start >= data.packed || r.stream->tar_pos >= data.unpacked) return nullptr;
    from = byte;
    packed = data.packed - (byte - data.start);
    base_unpacked = r.stream->tar_pos;
    unpacked = data.unpacked - base_unpacked;
  }
  storage::StorageReader reader = storage::new_reader(*source.storage, source.tail);
  archive::ChunkBudget budget{[] { return false; }, lzma2::CHUNK_BUDGET};
  lzma2::ChunkScan scan = lzma2::scan_chunks(reader, from, packed, unpacked, budget);
  const auto* walk = std::get_if<lzma2::ChunkWalk>(&scan);
  // A partial walk could miss restart points, so it is not used.
  if (!walk || !walk->complete) return nullptr;

  BlockSummary summary;
  summary.block = source.block;
  summary.data = data;
  summary.dictionary = *dictionary;
  // The resume point itself is where a resumed cursor opens.
  if (resumed) summary.restart_points.push_back({from - data.start, base_unpacked});
  // The scan counts from where it began, while the summary counts from the block's start: after a
  // resume 4000 bytes in, a scanned point at 500 becomes 4500.
  for (const lzma2::RestartPoint& p : walk->restart_points)
    summary.restart_points.push_back({p.packed + (from - data.start), p.unpacked + base_unpacked});
  for (const BlockFile& f : source.files)
    if (f.size != 0 && !f.has_crc) return nullptr;

  summary.figures = space_figures(from - data.start, base_unpacked, summary.restart_points, source.files);
  const SpaceFigures& fig = summary.figures;
  // The figures are 128 bits wide and the summary's are 64, so larger values are held at the
  // maximum.
  summary.peak = fig.peak > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                : static_cast<int64_t>(fig.peak);
  summary.data_total = fig.written;
  summary.link_copies = fig.separate;
  summary.widest_gap = fig.largest_stretch;
  summary.commit_peak = fig.commit_peak > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(fig.commit_peak);
  // `data` refers into `source`, so the move comes last, once the summary has its own copy.
  return std::make_shared<BlockStream>(std::move(source), std::move(summary));
}

}  // namespace kestrune::inline archive::sevenz
