/*
 * Scans the frame structure of a zstd archive without decompressing it, then serves the decoded
 * bytes frame by frame, optionally from jobs that decode later frames ahead. open_reader scans and
 * checks all frames first, so a needed dictionary or too large a window is refused before decoding
 * starts. The resulting frame list drives a FrameWalker, whose walk_frames takes bytes from a
 * finished job or else from its own streaming decoder. Resume points name a frame start:
 * check_resume_point builds them and open_at turns them back into a place in the list. List
 * indexes are relative to the scan's start, so frames_before is added to number frames across the
 * whole archive.
 */
#include "core/archive/filter/zstd.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/base/endian.hpp"
#include "core/fs/files.hpp"

namespace kestrune::inline archive::zstd {

// Looks at the first four bytes only, read as little-endian: 28 B5 2F FD gives 0xFD2FB528. The
// sixteen skippable-frame magics count too, because an archive may begin with such a frame.
bool bid(std::span<const uint8_t> head) {
  if (head.size() < 4) return false;
  const uint32_t magic = le32(head.data());
  return magic == 0xFD2FB528 || (magic >= 0x184D2A50 && magic <= 0x184D2A5F);
}

namespace {

constexpr uint32_t FRAME_MAGIC = 0xFD2FB528u;

// `what` comes without a final full stop, since the advice continues the text.
std::string advised(const std::string& what) { return what + ". To get the files, " + ADVICE; }
// The data stops before the structure does: the archive is cut short.
Error truncated(const std::string& what) { return Error::of(CutShort{advised(what)}); }

// Positioned reads of the archive through a 1 MiB window.
class WindowedReader {
 public:
  WindowedReader(const resumable::ReadAt& source, uint64_t data_end) : source_(source), data_end_(data_end) {}

  // Returns exactly n bytes, as a view into the window that the next refill invalidates, so
  // callers take their value out at once. The offset must not lie past data_end_, or the
  // subtraction below would wrap; the scan checks what is left before it reads.
  Result<std::span<const uint8_t>> read_at(uint64_t offset, size_t n) {
    if (offset < start_ || offset + n > start_ + buf_.size()) {
      start_ = offset;
      // The window grows to n if n is larger and shrinks near the end of the data, so bytes past
      // data_end_ are not asked for.
      size_t want = static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(READ_WINDOW, n), data_end_ - offset));
      buf_.assign(want, 0);
      size_t got = 0;
      while (got < want) {
        auto r = source_(offset + got, std::span<uint8_t>(buf_.data() + got, want - got));
        if (!r) {
          // `got` is unchanged here, so the retry asks for the same bytes again.
          if (io_kind(r.error()) == IoKind::Interrupted) continue;
          // What the system reported stays a reading failure with its errno.
          if (os_errno(r.error())) return fail(std::move(r.error()).context("reading the archive"));
          return fail(truncated(
              text::format("the archive is shorter than its zstd frame says; it is damaged: {}", display(r.error()))));
        }
        if (*r == 0) break;
        got += *r;
      }
      // Cuts off the zero fill that no read replaced. Without this, a short read would leave zeros
      // in the window that pass for archive data.
      buf_.resize(got);
      if (got < n)
        return fail(
            truncated("the archive is shorter than its zstd frame says; it is damaged: failed to fill whole buffer"));
    }
    return std::span<const uint8_t>(buf_.data() + (offset - start_), n);
  }

 private:
  // Held by reference, so the source must outlive the reader.
  const resumable::ReadAt& source_;
  uint64_t data_end_;
  uint64_t start_ = 0;
  std::vector<uint8_t> buf_;
};

// Little-endian value of up to 8 bytes, built from the last byte down: 01 02 gives 2, then 2 * 256
// + 1 = 513.
uint64_t le(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// The header of the frame at `off` into `f`: where its first block begins.
Result<uint64_t> read_frame_header(WindowedReader& in, uint64_t off, uint64_t data_end, ZstdFrame& f) {
  auto truncated_header = [] { return truncated("the archive ends inside a zstd frame header; it is truncated"); };
  // The caller has made sure of the four magic bytes, so exactly 4 left means the descriptor byte
  // is missing.
  if (data_end - off == 4) return fail(truncated_header());
  uint8_t fhd = TRY(in.read_at(off + 4, 1))[0];
  if (fhd & 0x18) return fail(advised("a zstd frame header sets a reserved bit; the archive is damaged"));
  // The descriptor packs every choice about the header. For example 0xA4 (1010 0100) gives
  // fcs_flag 2, single set, a checksum and no dictionary ID, so a 4-byte content size follows at
  // once.
  unsigned fcs_flag = fhd >> 6;
  bool single = fhd & 0x20;
  f.has_checksum = fhd & 0x04;
  unsigned did_flag = fhd & 0x03;
  uint64_t pos = off + 5;
  if (!single) {
    if (pos + 1 > data_end) return fail(truncated_header());
    uint8_t wd = TRY(in.read_at(pos, 1))[0];
    unsigned e = wd >> 3, m = wd & 7;
    // The window is a power of two plus m eighths of it. For wd = 0x59, e is 11 and m is 1:
    // 2097152 + 262144 = 2359296 bytes.
    f.window_size = (uint64_t{1} << (10 + e)) + (uint64_t{m} << (e + 7));
    pos += 1;
  }
  static constexpr unsigned DID_SIZE[4] = {0, 1, 2, 4};
  unsigned did_size = DID_SIZE[did_flag];
  // Flag 0 means no size field, except in a single-segment frame, where it means one byte. A
  // single-segment frame therefore has a size in every case, which the window assignment at the
  // end relies on.
  unsigned fcs_size = fcs_flag == 0 ? (single ? 1 : 0) : fcs_flag == 1 ? 2 : fcs_flag == 2 ? 4 : 8;
  // Covers both optional fields in one check, before either is read.
  if (pos + did_size + fcs_size > data_end) return fail(truncated_header());
  if (did_size) {
    f.dictionary_id = static_cast<uint32_t>(le(TRY(in.read_at(pos, did_size))));
    // A stored ID of 0 counts as no dictionary, so scan_frames does not refuse the frame.
    f.has_dictionary = f.dictionary_id != 0;
    pos += did_size;
  }
  if (fcs_size) {
    f.content_size = le(TRY(in.read_at(pos, fcs_size)));
    // The two-byte form is stored less 256: a stored 0 means 256 bytes and 65535 means 65791.
    if (fcs_size == 2) f.content_size += 256;
    f.size_known = true;
    pos += fcs_size;
  }
  // A single-segment frame has no window byte; its whole content serves as the window.
  if (single) f.window_size = f.content_size;
  return pos;
}

// The blocks and checksum of the frame `f` from `pos`: where the frame ends.
Result<uint64_t> read_frame_blocks(WindowedReader& in, uint64_t pos, uint64_t data_end, ZstdFrame& f) {
  // A compressed block decodes to at most 128 KiB (the format also bounds
  // it by the window, which decoders need not hold it to).
  constexpr uint64_t block_most = 131072;
  // Hops from one 3-byte block header to the next without touching the contents. A header value of
  // 0x321 is a last block (bit 0), type 0, of 100 bytes; 0x323 is a last block of type 1, one
  // stored byte that is repeated 100 times.
  for (;;) {
    if (data_end - pos < 3) return fail(truncated("the archive ends inside a zstd frame; it is truncated"));
    uint32_t h = static_cast<uint32_t>(le(TRY(in.read_at(pos, 3))));
    bool last = h & 1;
    unsigned type = (h >> 1) & 3;
    uint64_t size = h >> 3;
    if (type == 3) return fail(advised("a zstd frame uses a reserved block type; the archive is damaged"));
    uint64_t bytes = type == 1 ? 1 : size;
    pos += 3;
    // Compared by subtraction, so that pos stays at or below data_end and the differences taken
    // from it cannot wrap.
    if (bytes > data_end - pos)
      return fail(truncated(
          text::format("a zstd block says it holds {} bytes, more than the archive has; it is truncated", bytes)));
    pos += bytes;
    // The header of a compressed block gives only its stored size, so the most it can decode to is
    // counted. Raw and repeated blocks decode to exactly `size`.
    uint64_t decoded = type == 2 ? block_most : size;
    // Saturates instead of wrapping, so the bound never comes out too small.
    f.decoded_bound = decoded > UINT64_MAX - f.decoded_bound ? UINT64_MAX : f.decoded_bound + decoded;
    if (last) break;
  }
  if (f.has_checksum) {
    if (data_end - pos < 4) return fail(truncated("the archive ends before a zstd frame's checksum; it is truncated"));
    // The checksum is only stepped over here; it is verified when the frame is decoded.
    pos += 4;
  }
  return pos;
}

// Lists the data frames from the start position to data_end, in file order. Skippable frames are
// passed over and not listed, so one frame's end need not be the next one's start.
Result<std::vector<ZstdFrame>> scan_structure(const resumable::ReadAt& source, uint64_t data_end,
                                              const ScanStart& start) {
  uint64_t off = 0;
  if (start.from_point) {
    // Resume points are kept in bits, but a zstd frame begins on a whole byte.
    if (start.bit % 8 != 0)
      return fail("the journal's resume point is not on a zstd frame boundary; the archive will not be modified");
    off = start.bit / 8;
  }
  // Also keeps `data_end - off` from wrapping. A point exactly at the end passes here and ends as
  // "no zstd frame" below.
  if (off > data_end) return fail("the journal's resume point is past the end of the archive");
  WindowedReader in(source, data_end);
  std::vector<ZstdFrame> frames;
  // If the very first header read from a resume point is wrong, the journal is blamed rather than
  // the archive.
  auto not_a_header = [&](uint64_t at) -> Error {
    if (start.from_point && frames.empty())
      return Error("the journal's resume point does not name a zstd frame header; the archive will not be modified");
    return Error(
        advised(text::format("the bytes at offset {} are not a zstd frame header; the archive is damaged", at)));
  };
  while (off < data_end) {
    uint64_t left = data_end - off;
    if (left < 4)
      return fail(truncated(text::format("the archive ends {} bytes into a zstd frame header; it is truncated", left)));
    uint32_t magic = static_cast<uint32_t>(le(TRY(in.read_at(off, 4))));
    if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
      // check_resume_point takes its offset from the frame list, which holds no skippable frames,
      // so a point that lands on one cannot be right.
      if (start.from_point && frames.empty()) return fail(not_a_header(off));
      if (left < 8) return fail(truncated("the archive ends inside a skippable zstd frame; it is truncated"));
      uint64_t size = le(TRY(in.read_at(off + 4, 4)));
      if (size > left - 8)
        return fail(truncated(text::format(
            "a skippable zstd frame says it holds {} bytes, more than the archive has; it is truncated", size)));
      // The 8 bytes are the magic and the size field.
      off += 8 + size;
      continue;
    }
    if (magic != FRAME_MAGIC) return fail(not_a_header(off));
    ZstdFrame f;
    f.start = off;
    uint64_t pos = TRY(read_frame_header(in, off, data_end, f));
    pos = TRY(read_frame_blocks(in, pos, data_end, f));
    f.end = pos;
    frames.push_back(f);
    off = pos;
  }
  // Reached with empty data, with nothing but skippable frames, or with a point at the very end.
  if (frames.empty()) {
    std::string what = "the archive holds no zstd frame";
    if (start.from_point) what += " from the journal's resume point; it will not be modified";
    return fail(Error(what));
  }
  return frames;
}

// Running out of memory is given an errno, which makes frame_failure report it as a system failure
// and not as damage to the archive.
Error decoder_error(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) return Error::from_errno(ENOMEM);
  return Error(ZSTD_getErrorName(code));
}

}  // namespace

// Only errors of the scan itself get the structure context. The two refusals below concern
// well-formed frames and are marked Unsupported instead.
Result<std::vector<ZstdFrame>> scan_frames(const resumable::ReadAt& source, uint64_t data_end, const ScanStart& start) {
  auto frames = scan_structure(source, data_end, start);
  if (!frames) return fail(std::move(frames.error()).context("reading the zstd stream's structure"));
  for (const ZstdFrame& f : *frames) {
    if (f.has_dictionary)
      return fail(Error::wrap(
          Unsupported{},
          Error(text::format("a frame of the archive needs the zstd dictionary {}, and dictionaries are not supported",
                             f.dictionary_id))));
    if (f.window_size > WINDOW_LIMIT)
      return fail(
          Error::wrap(Unsupported{},
                      Error(text::format("a frame of the archive needs a {} window, beyond the {} limit, so it "
                                         "cannot be decoded here. Recompress it without --long, or extract it with "
                                         "another program",
                                         platform::format_size(f.window_size), platform::format_size(WINDOW_LIMIT)))));
  }
  return frames;
}

// The smallest exponent from 10 to 30 whose power of two holds the window. 2359296 gives 22,
// because 2^21 is 2097152 and too small; sizes above 2^30 give 30.
int window_log_for(uint64_t window_size) {
  for (int w = 10; w <= 30; ++w)
    if ((uint64_t{1} << w) >= window_size) return w;
  return 30;
}

// ---- the frame walker ----

struct FrameWalker::Decoder {
  // Owned by this struct, so a setup that fails half way in open_frame still frees the context.
  ZSTD_DCtx* dctx = nullptr;
  std::vector<uint8_t> input;
  ZSTD_inBuffer in{nullptr, 0, 0};
  // Archive offset of the next compressed byte to read; it runs from the frame's start up to
  // `end`.
  uint64_t next = 0;
  uint64_t end = 0;
  // Set once the library reports the frame complete; from then on decoder_read returns 0.
  bool done = false;
  ~Decoder() {
    if (dctx) ZSTD_freeDCtx(dctx);
  }
};

FrameWalker::FrameWalker(resumable::ReadAt source, std::vector<ZstdFrame> frames, uint64_t frames_before,
                         bool decode_ahead, ahead::Limits limits)
    : source_(std::move(source)), frames_(std::move(frames)), frames_before_(frames_before) {
  // With no frames, the walk is at its end from the outset.
  finished_ = frames_.empty();
  if (decode_ahead) ahead_ = std::make_unique<ahead::Scheduler>(WORKER_NAME, limits);
}

FrameWalker::~FrameWalker() {
  // The workers end before the slots they fill go.
  ahead_.reset();
}

ahead::Stats FrameWalker::ahead_stats() const { return ahead_ ? ahead_->stats() : ahead::Stats{}; }

// A frame of 300000 stored bytes that declares 1000000 bytes and a 1048576-byte window counts
// 1179648 (window plus block, the larger) + 300000 + 262144 = 1741792. Sums that would overflow
// become UINT64_MAX.
uint64_t memory_estimate(const ZstdFrame& f) {
  // What a frame's decompression context takes beside the frame's own bytes.
  constexpr uint64_t CONTEXT_MEMORY = 262144;
  // The decoded frame, or the window and a block when the walk decodes the
  // frame again itself.
  uint64_t out = std::max(f.size_known ? f.content_size : f.decoded_bound, f.window_size + 131072);
  uint64_t in = f.end - f.start;
  return out > UINT64_MAX - in - CONTEXT_MEMORY ? UINT64_MAX : out + in + CONTEXT_MEMORY;
}

namespace {

// Decodes one whole frame, read by the walk, into its slot in one call; the
// library verifies its checksum.
ahead::JobSlot::State decode_job(const ZstdFrame& f, const ahead::Pages& input, ahead::JobSlot& slot) {
  using State = ahead::JobSlot::State;
  // Exact when the frame declares its size, else the scan's upper bound. A frame that decodes to
  // more than this makes the library return an error.
  size_t most = static_cast<size_t>(f.size_known ? f.content_size : f.decoded_bound);
  {
    // The lock covers only putting the pages in place; the long decoding runs without it.
    std::lock_guard lk(slot.lock);
    slot.bytes = ahead::Pages(most);
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) return State::Abandoned;
  size_t n = ZSTD_decompressDCtx(dctx, slot.bytes.data(), most, input.data(), input.capacity());
  ZSTD_freeDCtx(dctx);
  // Lack of memory says nothing about the data, so it is Abandoned and the walk simply decodes the
  // frame itself. Failed means the bytes did not decode, which finish_frame later holds against
  // the walk's own result.
  if (ZSTD_isError(n)) return ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation ? State::Abandoned : State::Failed;
  slot.publish(n);
  return State::Succeeded;
}

}  // namespace

// Fills `input` with the frame's stored bytes, in pieces of at most READ_WINDOW. The scan has
// already measured the frame, so running out of data early is an error.
Result<void> FrameWalker::read_frame(const ZstdFrame& f, ahead::Pages& input) {
  size_t got = 0;
  while (got < input.capacity()) {
    size_t want = std::min<size_t>(input.capacity() - got, READ_WINDOW);
    auto r = source_(f.start + got, std::span<uint8_t>(input.data() + got, want));
    if (!r) {
      if (io_kind(r.error()) == IoKind::Interrupted) continue;
      return fail(std::move(r.error()));
    }
    if (*r == 0) return fail("the archive is shorter than its frames say");
    got += *r;
  }
  return {};
}

void FrameWalker::schedule_ahead() {
  // Skips frames the walk has already passed by decoding them itself; otherwise they would be
  // handed over too late to be used.
  next_ = std::max(next_, index_);
  while (next_ < frames_.size() && !ahead_->full() && !read_failure_) {
    const ZstdFrame& f = frames_[next_];
    // An empty frame is quicker decoded than handed over.
    if ((f.size_known ? f.content_size : f.decoded_bound) == 0) return;
    uint64_t estimate = memory_estimate(f);
    // Asked before the frame is read, so that no memory is taken for its stored bytes while there
    // is no room. Frames go strictly in order: one that does not fit stops the loop instead of
    // being skipped.
    if (!ahead_->room_for(estimate)) return;
    // The walk reads the frames it hands over, in order, so that every read
    // of the archive is its own.
    auto input = std::make_shared<ahead::Pages>(static_cast<size_t>(f.end - f.start));
    if (auto read = read_frame(f, *input); !read) {
      // A failure the system reported is the walk's when it reaches the
      // frame; anything else it meets again itself.
      if (os_errno(read.error())) read_failure_ = {next_, std::move(read.error())};
      return;
    }
    // The job holds its own copy of the frame record and a share of the input, so it does not
    // depend on this call's variables.
    auto work = [f, input](ahead::JobSlot& slot, const ahead::Cancel&) { return decode_job(f, *input, slot); };
    if (!ahead_->schedule(next_, estimate, std::move(work))) return;
    // Moves on only after the job was accepted, so a refused frame is offered again by the next
    // call.
    ++next_;
  }
}

// Returns nullopt when walk_frames must decode the frame itself. A returned 0 means that the frame
// was empty and is already done.
std::optional<size_t> FrameWalker::read_job(std::span<uint8_t> buf) {
  using State = ahead::JobSlot::State;
  auto [filled, state] = job_->wait_result();
  if (state != State::Succeeded) {
    // Decoded here from the frame's start; the job stays queued until the
    // frame is done, its reservation covering the walk's own decoder.
    failed_ahead_ = state == State::Failed;
    job_.reset();
    return std::nullopt;
  }
  // A frame larger than the buffer is handed out over several calls: 1000 bytes into a 600-byte
  // buffer go as 600, then 400, and the second call finishes the frame.
  size_t n = std::min(buf.size(), filled - delivered_);
  std::memcpy(buf.data(), job_->bytes.data() + delivered_, n);
  delivered_ += n;
  if (delivered_ == filled) {
    // walk_frames fetches the next job only while job_ is empty.
    job_.reset();
    ahead_->count_taken();
    frame_done();
  }
  return n;
}

// Moves the walk to the next frame, whichever way the last one was decoded. Finished jobs are
// dropped before new ones are scheduled, so that their reservations no longer count against the
// limits.
void FrameWalker::frame_done() {
  failed_ahead_ = false;
  ++index_;
  if (index_ >= frames_.size()) finished_ = true;
  if (ahead_) {
    ahead_->drop_before(index_);
    if (!finished_) schedule_ahead();
  }
}

// Prepares a decoder for the frame at index_. decoder_ is assigned last, so after a failure no
// half-prepared decoder is left in it.
Result<void> FrameWalker::open_frame() {
  if (index_ >= frames_.size()) return fail("the walk asks for input past the last zstd frame");
  const ZstdFrame& f = frames_[index_];
  auto d = std::make_unique<Decoder>();
  auto start_error = [&](Error e) {
    return fail(std::move(e).context("starting the decoder for zstd frame {}", frame_number()));
  };
  d->dctx = ZSTD_createDCtx();
  if (!d->dctx) return start_error(Error::from_errno(ENOMEM));
  size_t rc = ZSTD_initDStream(d->dctx);
  if (ZSTD_isError(rc)) return start_error(decoder_error(rc));
  // A null dictionary puts the context in no-dictionary mode.
  rc = ZSTD_DCtx_loadDictionary(d->dctx, nullptr, 0);
  if (ZSTD_isError(rc)) return start_error(decoder_error(rc));
  // The library's streaming decoder refuses windows over 128 MiB by default. The limit is set from
  // this frame's own window, which scan_frames has already held to WINDOW_LIMIT.
  rc = ZSTD_DCtx_setParameter(d->dctx, ZSTD_d_windowLogMax, window_log_for(f.window_size));
  if (ZSTD_isError(rc))
    return fail(decoder_error(rc).context("setting the window limit for zstd frame {}", frame_number()));
  d->input.resize(ZSTD_DStreamInSize());
  d->in = {d->input.data(), 0, 0};
  d->next = f.start;
  d->end = f.end;
  decoder_ = std::move(d);
  return {};
}

// For a non-empty buffer, 0 means the frame is complete; otherwise the loop runs on until there is
// at least one byte or an error. The call that completes the frame may also return bytes.
Result<size_t> FrameWalker::decoder_read(std::span<uint8_t> buf) {
  Decoder& d = *decoder_;
  if (d.done || buf.empty()) return size_t{0};
  for (;;) {
    // New input is read only once the old is used up, and not past the frame's end, so the decoder
    // never sees bytes of the next frame.
    if (d.in.pos == d.in.size && d.next < d.end) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(d.input.size(), d.end - d.next));
      size_t got = 0;
      while (got < want) {
        auto r = source_(d.next + got, std::span<uint8_t>(d.input.data() + got, want - got));
        if (!r) {
          if (io_kind(r.error()) == IoKind::Interrupted) continue;
          return fail(std::move(r.error()));
        }
        if (*r == 0) return fail("the archive is shorter than its frames say");
        got += *r;
      }
      d.next += got;
      d.in = {d.input.data(), got, 0};
    }
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    size_t rc = ZSTD_decompressStream(d.dctx, &out, &d.in);
    if (ZSTD_isError(rc)) return fail(decoder_error(rc));
    // The library returns 0 only when the frame is fully decoded and flushed, with its checksum
    // verified if it has one.
    if (rc == 0) {
      d.done = true;
      return out.pos;
    }
    if (out.pos > 0) return out.pos;
    // No output, no input left and the frame still open: without this check the loop would never
    // end.
    if (d.in.pos == d.in.size && d.next >= d.end) return fail("incomplete frame");
  }
}

namespace {

// What stops a frame is the archive's damage, in `damage`'s words, unless the
// system reported it: then it is a reading failure with its errno.
Error frame_failure(Error e, std::string_view damage, uint64_t number) {
  if (os_errno(e)) return std::move(e).context("reading zstd frame {} of the archive", number);
  return std::move(e).context(damage, number);
}

}  // namespace

// Both calls follow a read that returned 0 bytes, when `done` is already set, so the loop is a
// guard that no frame counts as finished before its end was decoded.
Result<void> FrameWalker::finish_frame() {
  uint8_t scratch[256];
  while (!decoder_->done) {
    auto r = decoder_read(scratch);
    if (!r)
      return fail(frame_failure(std::move(r.error()), "the archive's zstd frame {} is damaged or fails its checksum",
                                frame_number()));
    if (*r > 0 && !decoder_->done)
      return fail(Error("the frame decodes to more bytes than were read")
                      .context("the archive's zstd frame {} is damaged or fails its checksum", frame_number()));
  }
  // The job could not decode this frame but the walk just did, so the two readings of the same
  // bytes disagree. This must come before frame_done, which clears the flag.
  if (failed_ahead_) return fail(ahead::readings_differ(text::format("the archive's zstd frame {}", frame_number())));
  decoder_.reset();
  frame_done();
  return {};
}

// Each call returns bytes of one frame only, even if the buffer has room for more; 0 means the end
// of the stream or an empty buffer.
Result<size_t> FrameWalker::walk_frames(std::span<uint8_t> buf) {
  if (finished_ || buf.empty()) return size_t{0};
  size_t filled = 0;
  if (carried_) {
    buf[0] = *carried_;
    carried_.reset();
    filled = 1;
    // Going on would pass an empty span to decoder_read, and its 0 would be taken for the end of
    // the frame.
    if (buf.size() == 1) return filled;
  }
  for (;;) {
    if (!decoder_ && !job_ && ahead_ && !failed_ahead_) {
      // Between frames (a carried byte always comes from a frame decoded here).
      ahead_->drop_before(index_);
      schedule_ahead();
      job_ = ahead_->front(index_);
      delivered_ = 0;
    }
    if (job_) {
      // A frame that decoded to nothing is done with no byte delivered.
      if (std::optional<size_t> n = read_job(buf)) {
        // A 0 would tell the caller that the stream has ended, so after an empty frame the loop
        // goes on to the next one. If read_job gave nullopt, control falls through to the decoder
        // below.
        if (*n > 0 || finished_) return *n;
        continue;
      }
    }
    uint64_t number = frame_number();
    // A failure met while reading ahead is reported only here, after all earlier frames have been
    // delivered.
    if (!decoder_ && read_failure_ && read_failure_->index == index_)
      return fail(
          frame_failure(std::move(read_failure_->error), "decoding zstd frame {}; the archive is damaged", number));
    if (!decoder_) TRY(open_frame());
    auto got = decoder_read(buf.subspan(filled));
    if (!got)
      return fail(frame_failure(std::move(got.error()), "decoding zstd frame {}; the archive is damaged", number));
    if (*got > 0) {
      filled += *got;
      uint8_t one = 0;
      // Reads one byte ahead to learn whether the frame ends here. With 1000 bytes and a 1000-byte
      // buffer it finds the end, so the checksum is verified before the last bytes are handed out.
      // With a 600-byte buffer, byte 601 is carried and the next call returns it with the other
      // 399.
      auto more = decoder_read(std::span<uint8_t>(&one, 1));
      if (!more)
        return fail(
            frame_failure(std::move(more.error()), "reading the end of zstd frame {}; the archive is damaged", number));
      if (*more == 1) carried_ = one;
      else TRY(finish_frame());
      return filled;
    }
    // The frame gave nothing more: it was empty, or the carried byte was its last.
    TRY(finish_frame());
    // Bytes of one frame only: a carried byte already delivered ends the read.
    if (filled > 0 || filled == buf.size() || finished_) return filled;
  }
}

std::optional<std::string> no_release_reason(const std::vector<ZstdFrame>& frames, uint64_t frames_before,
                                             const std::string& content, bool no_file_data) {
  // Counts the frames before the resume point too: 3 before and 1 listed make 4, so a resume in
  // the last frame is not taken for a one-frame archive.
  bool one_frame = frames_before + frames.size() < 2;
  bool unchecked = std::any_of(frames.begin(), frames.end(), [](const ZstdFrame& f) { return !f.has_checksum; });
  if (unchecked && !one_frame)
    return std::string(
        "the archive's zstd frames do not all carry a checksum, so damage inside them could not be detected before "
        "the bytes behind are freed");
  if (unchecked)
    return text::format(
        "the archive's whole {} is inside one zstd frame and its frames carry no checksum, so nothing of it can be "
        "freed as it is extracted",
        content);
  // A single frame with a checksum gives no reason if there is no file data in it to free.
  if (one_frame && !no_file_data)
    return text::format(
        "the archive's whole {} is inside one zstd frame, so nothing of the archive can be freed as it is extracted",
        content);
  return std::nullopt;
}

}  // namespace kestrune::inline archive::zstd

// ---- the reader ----

namespace kestrune::inline archive::zstd {

namespace {

class WalkerSource final : public raw::ByteSource {
 public:
  explicit WalkerSource(std::unique_ptr<FrameWalker> w) : w_(std::move(w)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return w_->walk_frames(buf); }
  bool at_restart_point() const override { return w_->at_restart_point(); }

 private:
  std::unique_ptr<FrameWalker> w_;
};

// Checks that every scan shares: the point belongs to a zstd stream.
Result<void> check_kind(const stream::Resume& at) {
  if (!at.stream) return fail(raw::NOT_A_STREAM_POINT);
  if (at.stream->kind != stream::StreamKind::Zstd) return fail(raw::other_kind_refusal(at.stream->kind));
  return {};
}

const char* INCONSISTENT = "the journal's resume point is inconsistent; the archive will not be modified";

}  // namespace

ZstdReader::ZstdReader(storage::StoragePtr storage, std::shared_ptr<const storage::SavedTail> tail,
                       std::optional<stream::Resume> resume, raw::StreamContent content, std::vector<ZstdFrame> frames,
                       uint64_t frames_before)
    : StreamReaderBase(std::move(storage), std::move(tail), std::move(resume), std::move(content)),
      frames_(std::move(frames)),
      frames_before_(frames_before) {}

Result<std::unique_ptr<stream::DecodePass>> ZstdReader::start_pass(uint32_t) const {
  return std::unique_ptr<stream::DecodePass>(std::make_unique<raw::StreamPass<ZstdReader>>(*this));
}

std::optional<std::string> ZstdReader::no_release_reason() const {
  // open_reader sets this when it returns without making a listing, so no_file_data_ was never
  // worked out and the stored answer is used.
  if (unlisted_reason_) return unlisted_reason_;
  return zstd::no_release_reason(frames_, frames_before_, summary_.content.single ? "file" : "tar", no_file_data_);
}

Result<std::unique_ptr<stream::StreamCursor>> ZstdReader::open_cursor(const stream::Resume* at) const {
  auto c = TRY(open_at(*this, at));
  return std::unique_ptr<stream::StreamCursor>(std::move(c));
}

// Builds a cursor at the archive's first listed frame or at a resume point. The point must match
// the list in both offset and number: for a reader with 5 frames before it, block 7 must be list
// index 2.
Result<std::unique_ptr<ZstdCursor>> open_at(const ZstdReader& reader, const stream::Resume* at) {
  const storage::ArchiveStorage& s = *reader.archive_storage();
  const std::vector<ZstdFrame>& all = reader.frames();
  size_t first = 0;
  uint64_t before = reader.frames_before();
  if (at) {
    TRY(check_kind(*at));
    // The point names a frame start of the reader's list.
    while (first < all.size() && all[first].start < at->bit / 8) ++first;
    // The division by 8 drops the low bits, so they are checked apart: bit 801 would otherwise
    // match a frame at byte 100. The size test comes first because the later ones index the list.
    if (first == all.size() || at->bit % 8 != 0 || all[first].start != at->bit / 8 ||
        before + first != at->stream->block)
      return fail(INCONSISTENT);
    // A written count makes sense only inside a file that was open at the point.
    if (!at->stream->at.is<stream::TarAt::File>() && at->written != 0)
      return fail("the journal's resume point claims a file is open where none is; the archive will not be modified");
    before = at->stream->block;
  }
  std::vector<ZstdFrame> frames(all.begin() + static_cast<ptrdiff_t>(first), all.end());
  auto walker = std::make_unique<FrameWalker>(raw::storage_read_at(s, reader.tail()), std::move(frames), before, true);
  // Taken before the pointer is moved. The walker itself stays where it is on the heap, now owned
  // by the source, so the reference remains good.
  FrameWalker& w = *walker;
  auto source = std::make_unique<WalkerSource>(std::move(walker));
  const raw::StreamContent& content = reader.stream_summary().content;
  if (content.single)
    return std::make_unique<ZstdCursor>(
        raw::CursorCore::single(std::move(source), content.name, content.size, at ? at->written : 0), w);
  if (!at) return std::make_unique<ZstdCursor>(raw::CursorCore::tar(std::move(source)), w);
  auto core = TRY(raw::CursorCore::tar_at(std::move(source), at->stream->at, at->stream->tar_pos, at->written));
  return std::make_unique<ZstdCursor>(std::move(core), w);
}

// For a walk that stands between frames: the point names the start of the frame at index(), and
// bytes already delivered from that frame would be decoded again. A frame at byte 1000 is stored
// as bit 8000.
Result<stream::Resume> check_resume_point(const FrameWalker& walker, const raw::CursorPosition& pos) {
  if (walker.index() >= walker.frames().size()) return fail("the stream has no zstd frame a resume point could follow");
  stream::Resume r;
  r.written = pos.written;
  r.bit = 8 * walker.frames()[walker.index()].start;
  stream::StreamPoint sp;
  sp.kind = stream::StreamKind::Zstd;
  sp.block = walker.frames_before() + walker.index();
  sp.tar_pos = pos.tar_pos;
  sp.at = pos.at;
  r.stream = std::move(sp);
  return r;
}

// Inside a frame this is still that frame's start, since decoding can begin only there; past the
// last frame there is none.
std::optional<uint64_t> restart_byte(const FrameWalker& walker) {
  if (walker.finished() || walker.index() >= walker.frames().size()) return std::nullopt;
  return walker.frames()[walker.index()].start;
}

// Returns up to 512 decoded bytes, fewer if the archive holds less. The structure of all frames is
// scanned first, so damage to a later header fails the probe too.
Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s) {
  resumable::ReadAt source = raw::storage_read_at(s, nullptr);
  auto frames = TRY(scan_frames(source, raw::data_end(s, nullptr)));
  FrameWalker w(source, std::move(frames), 0);
  std::vector<uint8_t> out(512);
  size_t filled = 0;
  // One call stays within one frame, so short frames are joined here: frames of 300 and 400 bytes
  // give 300, then 212.
  while (filled < out.size()) {
    size_t n = TRY(w.walk_frames(std::span<uint8_t>(out.data() + filled, out.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

Result<raw::Opened<ZstdReader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                            std::shared_ptr<const storage::SavedTail> tail) {
  std::string name = raw::archive_name(*s);
  // The work runs in a lambda so that every early return from a TRY reaches the one place below
  // that adds the archive's name.
  auto built = [&]() -> Result<raw::Opened<ZstdReader>> {
    uint64_t end = raw::data_end(*s, tail);
    raw::start_reading(*s, end, at);
    ScanStart start;
    if (at) {
      TRY(check_kind(*at));
      start = ScanStart{true, at->bit, at->stream->block};
    }
    auto frames = TRY(scan_frames(raw::storage_read_at(*s, tail), end, start));
    // Sum of the sizes the frames declare. It becomes empty if any frame has no size or the sum
    // would wrap; the loop must then stop, as there is no value left to add to.
    std::optional<uint64_t> declared = 0;
    for (const ZstdFrame& f : frames) {
      if (!f.size_known || *declared + f.content_size < *declared) {
        declared.reset();
        break;
      }
      *declared += f.content_size;
    }
    raw::StreamContent content;
    if (single) {
      content = TRY(raw::single_content(*s, at, SUFFIXES, declared));
      // On a resume, `declared` covers only the frames from the point on. With 600 bytes written
      // and 400 declared, the whole size must be 1000.
      if (at && declared && (*declared + at->written < *declared || *declared + at->written != *content.size))
        return fail(INCONSISTENT);
    }
    auto reader = std::make_shared<ZstdReader>(s, tail, at ? std::optional<stream::Resume>(*at) : std::nullopt, content,
                                               std::move(frames), start.frames_before);
    // With nothing decoded, only a size the frames declare tells a file is empty.
    if (!at && s->stop_at_keep_reason)
      if ((reader->unlisted_reason_ = zstd::no_release_reason(reader->frames(), 0, single ? "file" : "tar",
                                                              single && declared == uint64_t{0})))
        return raw::Opened<ZstdReader>{reader, raw::unit_of_listing(archive::StreamListing{}),
                                       single ? archive::Kind::Zst : archive::Kind::TarZst, end};
    auto listing = TRY(reader->take_listing(at, single));
    // Must be worked out before the listing is moved away in the return below.
    reader->no_file_data_ = raw::no_file_data(listing);
    return raw::Opened<ZstdReader>{reader, raw::unit_of_listing(std::move(listing)),
                                   single ? archive::Kind::Zst : archive::Kind::TarZst, end};
  }();
  if (!built) return fail(raw::as_damage(std::move(built.error())).context("checking {} (nothing was changed)", name));
  return built;
}

Result<raw::Opened<ZstdReader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                      std::shared_ptr<const storage::SavedTail> tail) {
  return raw::with_single_file_advice(open_reader(std::move(s), at, true, std::move(tail)));
}

}  // namespace kestrune::inline archive::zstd
