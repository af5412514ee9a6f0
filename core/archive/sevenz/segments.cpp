/*
 * Delivers the LZMA2 data of one 7z block in order, taking each segment either from a worker's job
 * slot or from a decoder on the calling thread. A caller opens the reader, takes bytes until an
 * empty span at the restart point, closes the segment and then opens the next, and the class at
 * the end wraps that cycle as a plain stream. Packed bytes pass through a callback that feeds both
 * a chunk tracker and a CRC-32, so the position checks need no second read. When a job does not
 * succeed, the calling thread decodes its segment again and carries on from the same position.
 */
#include "core/archive/sevenz/segments.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "core/base/crc32.hpp"
#include "core/base/text.hpp"

namespace kestrune::inline archive::sevenz {

// Owns liblzma's internal memory, which lzma_end frees. A copy would free it twice, so the state
// is passed around by shared pointer.
struct Lzma2State {
  lzma_stream strm = LZMA_STREAM_INIT;
  Lzma2State() = default;
  Lzma2State(const Lzma2State&) = delete;
  Lzma2State& operator=(const Lzma2State&) = delete;
  ~Lzma2State() { lzma_end(&strm); }
};

// Shared between the worker's closure and the reader, so it outlives whichever lets go first. The
// reader uses the value after the job has reported success.
struct SegmentReader::Verdict {
  uint32_t crc = 0;  // of the segment's packed bytes; written before the job's result
};

namespace {

constexpr size_t INPUT_SIZE = 65531;
// Bounds one round of decoding. A worker therefore publishes its progress and looks at its cancel
// flags at least once for each 1048576 bytes of output.
constexpr size_t OUTPUT_SIZE = 1048576;
constexpr uint64_t DECODER_OVERHEAD = 65536;
constexpr std::string_view DECODING = "decoding a 7z block";

// Running out of memory is kept apart from the other codes, so that it is not reported as damaged
// data.
Error decoder_failure(lzma_ret ret) {
  if (ret == LZMA_MEM_ERROR) return Error::from_errno(ENOMEM);
  if (ret == LZMA_DATA_ERROR) return Error::wrap(DamagedData{Fault::Decode}, Error("compressed data is corrupt"));
  return Error::wrap(DamagedData{Fault::Decode},
                     Error(text::format("the decoder failed (liblzma code {})", static_cast<int>(ret))));
}

// Starts `d` afresh, at a chunk that resets the dictionary.
Result<void> start_decoder(Lzma2State& d, uint64_t dictionary) {
  lzma_options_lzma opts{};
  // Raised to liblzma's minimum and rounded up to a multiple of 16: 5000 becomes 5008. The sum is
  // made in 64 bits because 0xFFFFFFFF + 15 would wrap in 32; it rounds to 0x100000000 and the
  // next line brings it back to 0xFFFFFFFF.
  uint64_t dict = (std::max<uint64_t>(dictionary, LZMA_DICT_SIZE_MIN) + 15) & ~uint64_t{15};
  opts.dict_size = static_cast<uint32_t>(std::min<uint64_t>(dict, 0xFFFFFFFFu));
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret ret = lzma_raw_decoder(&d.strm, filters);
  if (ret != LZMA_OK) return fail(decoder_failure(ret).context(DECODING));
  // A stream used before may still point at input of an earlier segment, which the fresh decoder
  // must not see.
  d.strm.next_in = nullptr;
  d.strm.avail_in = 0;
  return {};
}

// Both ranges are half open. `last` selects the end test: the end marker for the final segment, a
// chunk boundary for the others.
struct Segment {
  uint64_t start = 0;  // archive offsets of its packed bytes
  uint64_t end = 0;
  uint64_t unpacked_from = 0;
  uint64_t unpacked_to = 0;
  bool last = false;
  uint64_t size() const { return unpacked_to - unpacked_from; }
};

// A worker's decoding of one whole segment into its slot. It succeeds only
// when the decoder used exactly the segment's packed bytes for exactly its
// decoded size, and, inside the block, stops where a chunk header begins
// (the last one ends with the stream's end marker).
ahead::JobSlot::State decode_segment(const SegmentPlan& plan, const Segment& seg, uint32_t& crc_out,
                                     ahead::JobSlot& slot, const ahead::Cancel& cancel) {
  using State = ahead::JobSlot::State;
  Lzma2State d;
  // A dictionary larger than the segment's output is never used.
  if (!start_decoder(d, std::min<uint64_t>(plan.dictionary, seg.size()))) return State::Abandoned;
  {
    std::lock_guard lk(slot.lock);
    // Sized in full before decoding starts, so the pages need not move while the reader already
    // hands out the published front part.
    slot.bytes = ahead::Pages(static_cast<size_t>(seg.size()));
  }
  uint8_t* out = slot.bytes.data();
  storage::StorageReader reader = storage::new_reader(*plan.storage, plan.tail);
  reader.seek(seg.start);
  ChunkTracker tracker(seg.start, seg.unpacked_from);
  uint32_t crc = 0;
  storage::PackedStreamReader in(std::move(reader), seg.end - seg.start, [&](uint64_t, std::span<const uint8_t> b) {
    tracker.feed(b);
    crc = crc32_update(crc, b);
  });
  std::vector<uint8_t> input(INPUT_SIZE);
  lzma_stream& s = d.strm;
  uint64_t done = 0;
  bool ended = false;
  uint8_t spare = 0;
  for (;;) {
    // The reader treats an abandoned job like a failed one and decodes the segment itself if it
    // still needs it.
    if (cancel->load() || slot.dropped.load()) return State::Abandoned;
    if (s.avail_in == 0 && in.remaining() > 0) {
      auto got = in.read(std::span<uint8_t>(input).first(std::min<uint64_t>(input.size(), in.remaining())));
      if (!got || *got == 0) return cancel->load() ? State::Abandoned : State::Failed;
      s.next_in = input.data();
      s.avail_in = *got;
    }
    // Room falls to zero once the full size is out, but the decoder may still have packed bytes or
    // the end marker to consume. It is then offered one spare byte, and filling that proves the
    // segment decodes to too much. A segment of 1048577 bytes gets room for 1048576, then 1, then
    // the spare.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(seg.size() - done, OUTPUT_SIZE));
    s.next_out = room ? out + done : &spare;
    s.avail_out = room ? room : 1;
    const size_t in_before = s.avail_in;
    lzma_ret ret = lzma_code(&s, LZMA_RUN);
    if (!room && s.avail_out == 0) return State::Failed;  // more than the segment holds
    const size_t made = room ? room - s.avail_out : 0;
    if (made) {
      done += made;
      slot.publish(made);
    }
    if (ret == LZMA_STREAM_END) {
      ended = true;
      break;
    }
    if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) return State::Failed;
    // The normal way out for a segment that is not the last: it has no end marker, so decoding
    // stops when no input is left and a round yields nothing. LZMA_BUF_ERROR is tolerated above
    // because liblzma reports such a round with it.
    if (!made && s.avail_in == in_before && (s.avail_in != 0 || in.remaining() == 0)) break;
  }
  if (done != seg.size() || tracker.broken()) return State::Failed;
  // A decoded size that fits is not enough. The tracker must also expect the next chunk header at
  // exactly the packed and decoded offsets of the restart point.
  if (seg.last) {
    if (!ended) return State::Failed;
  } else if (ended || s.avail_in != 0 || in.remaining() != 0 || tracker.ended() || tracker.next_start() != seg.end ||
             tracker.next_unpacked() != seg.unpacked_to) {
    return State::Failed;
  }
  crc_out = crc;
  return State::Succeeded;
}

// A decoder needs no more dictionary than it has output. With a 64 MiB dictionary and 1 MiB of
// output this gives 1048576 + 65536 + 65531 = 1179643 bytes.
uint64_t decoder_memory(uint32_t dictionary, uint64_t output) {
  return std::min<uint64_t>(dictionary, output) + DECODER_OVERHEAD + INPUT_SIZE;
}

// This ends the reading, since the bytes of the first decoding were already given to the caller
// and cannot be taken back.
Error other_bytes(uint64_t at) {
  return Error(text::format(
      "the 7z block decoded to other bytes after byte {} of the archive when it was read a second time, so one of "
      "the two readings returned wrong bytes. Run the same command again; if this keeps happening, the drive, its "
      "connection or the computer's memory is unreliable",
      at));
}

}  // namespace

// 0x01 is an uncompressed chunk with a reset, and 0x02 the same without one. Among LZMA chunks,
// those from 0xE0 up reset the dictionary.
bool resets_dictionary(uint8_t control) { return control == 0x01 || control >= 0xE0; }

std::optional<uint32_t> dictionary_size(uint8_t prop) {
  if (prop > 40) return std::nullopt;
  if (prop == 40) return 0xFFFFFFFFu;
  // An even property gives 2 and an odd one 3, shifted: 24 gives 2 << 23, or 16 MiB, and 25 gives
  // 24 MiB. 39 still fits with 3 GiB, while 40 would overflow 32 bits and is answered above.
  return static_cast<uint32_t>((2u + (prop & 1u)) << (prop / 2 + 11));
}

// Input may be cut anywhere, even inside a header, so the partial header and the count of chunk
// data still to skip are kept between calls. After the end marker or an unknown control byte,
// further input is ignored.
void ChunkTracker::feed(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size() && !ended_ && !broken_) {
    if (data_left_ > 0) {
      uint64_t n = std::min<uint64_t>(data_left_, bytes.size() - i);
      data_left_ -= n;
      i += static_cast<size_t>(n);
      continue;
    }
    const uint8_t b = bytes[i++];
    if (have_ == 0) {
      // Set from the control byte alone, before the rest of the header arrives. open_next_segment
      // depends on this, as it reads a single byte and then asks for the current chunk.
      current_ = Chunk{next_, next_unpacked_, b};
      if (b == 0x00) {
        ended_ = true;
        next_ += 1;
        return;
      }
      // The header length includes the control byte: an uncompressed chunk adds two size bytes, an
      // LZMA chunk four, and from 0xC0 up a properties byte follows as well.
      if (b == 0x01 || b == 0x02) need_ = 3;
      else if (b >= 0x80) need_ = b >= 0xC0 ? 6 : 5;
      else {
        broken_ = true;
        return;
      }
    }
    header_[have_++] = b;
    if (have_ < need_) continue;
    // Sizes are stored less one. The header E1 00 0F 01 FF 5D gives low = 16, out = 65536 + 16 =
    // 65552 and packed = 512, so the next header starts 6 + 512 = 518 bytes after this one.
    const uint64_t low = ((uint64_t{header_[1]} << 8) | header_[2]) + 1;
    uint64_t packed = low, out = low;
    if (header_[0] >= 0x80) {
      out = (uint64_t{header_[0] & 0x1Fu} << 16) + low;
      packed = ((uint64_t{header_[3]} << 8) | header_[4]) + 1;
    }
    next_ = current_->start + need_ + packed;
    next_unpacked_ += out;
    data_left_ = packed;
    have_ = 0;
  }
}

// `points_` refers to the vector that `plan_` keeps alive, so `plan_` must stay declared before it
// in the class.
SegmentReader::SegmentReader(SegmentPlan plan, size_t next, uint64_t start, uint64_t unpacked)
    : plan_(std::move(plan)), points_(*plan_.points), next_(next), start_(start), unpacked_(unpacked) {}

SegmentReader::~SegmentReader() {
  // The workers end before the slots and the storage they use go.
  ahead_.reset();
}

// Segment k ends at point k and starts at point k - 1, so n points make n + 1 segments. The first
// starts with the data and the last ends with it.
uint64_t SegmentReader::segment_start(size_t k) const { return k == 0 ? plan_.data.start : absolute(points_[k - 1]); }
uint64_t SegmentReader::segment_unpacked_start(size_t k) const { return k == 0 ? 0 : points_[k - 1].unpacked; }
uint64_t SegmentReader::segment_end(size_t k) const {
  return k < points_.size() ? absolute(points_[k]) : plan_.data.start + plan_.data.packed;
}
uint64_t SegmentReader::segment_unpacked_end(size_t k) const {
  return k < points_.size() ? points_[k].unpacked : plan_.data.unpacked;
}

const lzma2::RestartPoint* SegmentReader::next_point() const {
  return next_ < points_.size() ? &points_[next_] : nullptr;
}

// Bytes read but not yet consumed do not count: with `fed_end_` at 70000 and 500 bytes still
// waiting, the decoder stands at 69500.
uint64_t SegmentReader::decoder_position() const { return fed_end_ - dec_->strm.avail_in; }

Result<void> SegmentReader::open(std::optional<KeptDecoder> kept) {
  input_.resize(INPUT_SIZE);
  output_.resize(OUTPUT_SIZE);
  std::shared_ptr<Lzma2State> reuse;
  // A decoder standing anywhere else is let go, and a fresh one starts at the same offset.
  if (kept && kept->position == start_) reuse = std::move(kept->decoder);
  TRY(start_here(start_, unpacked_, std::move(reuse)));
  const unsigned cores = usable_cores();
  if (plan_.limits.workers > 0 && next_ < points_.size() && cores > 1) {
    ahead::Limits limits = plan_.limits;
    limits.workers = std::min(limits.workers, cores - 1);
    // Capped at the limit so that the subtraction below cannot wrap. If nothing is left over,
    // schedule_ahead passes over every segment and all decoding stays on this thread.
    const uint64_t own = std::min(decoder_memory(plan_.dictionary, plan_.data.unpacked) + OUTPUT_SIZE, limits.memory);
    ahead_ = std::make_unique<ahead::Scheduler>(SEGMENT_WORKERS, limits, own);
    ahead_room_ = limits.memory - own;
    scheduled_ = next_ + 1;
    schedule_ahead();
  }
  return {};
}

Result<void> SegmentReader::start_here(uint64_t at, uint64_t unpacked, std::shared_ptr<Lzma2State> reuse) {
  storage::StorageReader reader = storage::new_reader(*plan_.storage, plan_.tail);
  reader.seek(at);
  tracker_ = ChunkTracker(at, unpacked);
  segment_crc_ = 0;
  // The stream reaches to the end of the block, not of the segment, so that decoding can run on
  // into the next segment without reopening. The bound given to refill is what holds it at the
  // restart point.
  in_ = std::make_unique<storage::PackedStreamReader>(std::move(reader), plan_.data.start + plan_.data.packed - at,
                                                      [this](uint64_t, std::span<const uint8_t> bytes) {
                                                        tracker_.feed(bytes);
                                                        segment_crc_ = crc32_update(segment_crc_, bytes);
                                                      });
  fed_end_ = at;
  decoder_ended_ = false;
  out_at_ = out_len_ = 0;
  if (reuse) {
    dec_ = std::move(reuse);
    // The decoder keeps its dictionary and state, but its input pointer may lead into the buffer
    // of the reader that had it before.
    dec_->strm.avail_in = 0;
  } else {
    if (!dec_) dec_ = std::make_shared<Lzma2State>();
    TRY(start_decoder(*dec_, plan_.dictionary));
  }
  here_at_start_ = true;
  return {};
}

Result<size_t> SegmentReader::refill(uint64_t bound) {
  // The input buffer is overwritten from its start, so it is refilled only once the decoder has
  // used all of it.
  if (dec_->strm.avail_in != 0 || fed_end_ >= bound) return size_t{0};
  size_t n = static_cast<size_t>(std::min<uint64_t>(input_.size(), bound - fed_end_));
  auto got = in_->read(std::span<uint8_t>(input_).first(n));
  if (!got) return fail(std::move(got.error()).context(DECODING));
  dec_->strm.next_in = input_.data();
  dec_->strm.avail_in = *got;
  fed_end_ += *got;
  return *got;
}

// Decodes at most `cap` bytes into the output buffer, never reading past the
// next restart point's chunk, so that the decoder stops exactly there.
Result<void> SegmentReader::decode(size_t cap) {
  const lzma2::RestartPoint* p = next_point();
  const uint64_t bound = p ? absolute(*p) : plan_.data.start + plan_.data.packed;
  lzma_stream& strm = dec_->strm;
  // From here on the decoder stands inside a segment, and release must not hand it out.
  here_at_start_ = false;
  strm.next_out = output_.data();
  strm.avail_out = cap;
  while (strm.avail_out > 0 && !decoder_ended_) {
    TRY(refill(bound));
    const size_t in_before = strm.avail_in;
    const size_t out_before = strm.avail_out;
    lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    if (ret == LZMA_STREAM_END) decoder_ended_ = true;
    else if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) return fail(decoder_failure(ret).context(DECODING));
    if (strm.avail_in == in_before && strm.avail_out == out_before && (strm.avail_in != 0 || fed_end_ >= bound)) break;
  }
  out_at_ = 0;
  out_len_ = cap - strm.avail_out;
  return {};
}

Result<std::span<const uint8_t>> SegmentReader::take_here(size_t n) {
  if (out_at_ == out_len_) {
    size_t cap = output_.size();
    // Stops the output on the segment boundary: at 1048576 with the next point at 1500000, the cap
    // is 451424.
    if (const lzma2::RestartPoint* p = next_point())
      cap = static_cast<size_t>(std::min<uint64_t>(cap, p->unpacked - unpacked_));
    if (cap == 0) return std::span<const uint8_t>();
    TRY(decode(cap));
  }
  size_t k = std::min(n, out_len_ - out_at_);
  // The span points into the output buffer and holds until a later call decodes into it again.
  std::span<const uint8_t> out(output_.data() + out_at_, k);
  out_at_ += k;
  unpacked_ += k;
  return out;
}

Result<std::span<const uint8_t>> SegmentReader::take(size_t n) {
  if (finished_) return std::span<const uint8_t>();
  if (job_) {
    auto got = TRY(take_job(n));
    // No value means redo_job has brought this thread's decoder to the same position, so take_here
    // continues without a gap or a repeat.
    if (got) return *got;
  }
  return take_here(n);
}

// Bytes of the current segment from its job; none when the job gave no more
// and the segment was decoded again here up to where the job had come.
Result<std::optional<std::span<const uint8_t>>> SegmentReader::take_job(size_t n) {
  using State = ahead::JobSlot::State;
  const uint64_t size = segment_unpacked_end(next_) - segment_unpacked_start(next_);
  const uint64_t rest = size - delivered_;
  if (rest == 0) {
    // The job's result is not awaited here, since close_segment does that. The last segment is
    // never closed, so its result must be known before the end is reported below.
    if (next_point()) return std::optional(std::span<const uint8_t>());
    if (job_->wait_result().second == State::Succeeded) {
      ahead_->count_taken();
      job_.reset();
      verdict_.reset();
      finished_ = true;
      return std::optional(std::span<const uint8_t>());
    }
    TRY(redo_job());
    return std::optional<std::span<const uint8_t>>();
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>({n, rest, OUTPUT_SIZE}));
  auto [filled, state] = job_->wait_for(static_cast<size_t>(delivered_) + want);
  // The job ended without giving anything beyond what was delivered. Bytes it published before
  // failing are still handed on first, and redo_job compares them later.
  if (filled <= delivered_) {
    TRY(redo_job());
    return std::optional<std::span<const uint8_t>>();
  }
  const size_t k = std::min<size_t>(want, filled - static_cast<size_t>(delivered_));
  // Points into the job's own pages, so the caller must use it before its next call, which may
  // free them.
  std::span<const uint8_t> out(job_->bytes.data() + delivered_, k);
  delivered_ += k;
  unpacked_ += k;
  return std::optional(out);
}

// Decodes the current segment here from its start. The bytes its job handed
// on must come out the same again: the job may have failed because a read
// returned wrong bytes. The job stays queued until the segment is passed, so
// its reservation covers this decoding.
Result<void> SegmentReader::redo_job() {
  // Clearing `job_` sends later calls to take_here, while this copy keeps the delivered bytes for
  // the comparison.
  const std::shared_ptr<ahead::JobSlot> handed = std::exchange(job_, nullptr);
  verdict_.reset();
  const uint64_t redo = delivered_;
  delivered_ = 0;
  TRY(start_here(segment_start(next_), segment_unpacked_start(next_), nullptr));
  // start_here leaves this counter alone. It is set back here, and take_here counts it forward
  // again to where the job had come.
  unpacked_ = segment_unpacked_start(next_);
  uint64_t done = 0;
  while (done < redo) {
    auto bytes = TRY(take_here(static_cast<size_t>(std::min<uint64_t>(redo - done, OUTPUT_SIZE))));
    // An empty span here means the second decoding ended sooner than the first, which is as much a
    // difference as other bytes are.
    if (bytes.empty() || std::memcmp(handed->bytes.data() + done, bytes.data(), bytes.size()) != 0)
      return fail(other_bytes(segment_start(next_)));
    done += bytes.size();
  }
  std::lock_guard lk(handed->lock);
  handed->bytes = ahead::Pages();
  return {};
}

// Call it when take has come up empty at a restart point, not in the last segment, which has no
// point to close at.
Result<uint32_t> SegmentReader::close_segment() {
  if (job_) {
    if (job_->wait_result().second == ahead::JobSlot::State::Succeeded) {
      ahead_->count_taken();
      const uint32_t crc = verdict_->crc;
      job_.reset();
      verdict_.reset();
      // Tells open_next_segment that this thread's decoder did not follow the segment and does not
      // stand at the point.
      closed_by_job_ = true;
      return crc;
    }
    TRY(redo_job());
  }
  closed_by_job_ = false;
  return close_here();
}

// The rest of the chunk before the restart point: nothing more may come out,
// and the decoder must stand exactly at the point's chunk.
Result<uint32_t> SegmentReader::close_here() {
  const uint64_t at = absolute(points_[next_]);
  lzma_stream& strm = dec_->strm;
  uint8_t spare = 0;
  bool overran = false;
  // All of the segment's output is out, but the decoder may not have consumed the end of its last
  // chunk. One byte of room lets it go on and shows whether more would come.
  while (decoder_position() < at && !decoder_ended_ && !overran) {
    TRY(refill(at));
    const size_t in_before = strm.avail_in;
    strm.next_out = &spare;
    strm.avail_out = 1;
    lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    if (ret == LZMA_STREAM_END) decoder_ended_ = true;
    else if (ret != LZMA_OK && ret != LZMA_BUF_ERROR) return fail(decoder_failure(ret).context(DECODING));
    overran = strm.avail_out == 0;
    if (strm.avail_in == in_before) break;
  }
  if (decoder_position() != at || overran || decoder_ended_)
    return fail("the 7z block's decoder stopped at byte {} of the archive, not at the restart point at byte {}",
                decoder_position(), at);
  // Reset for the next segment, whose first byte open_next_segment may read through the same
  // callback.
  return std::exchange(segment_crc_, 0);
}

Result<NextChunk> SegmentReader::open_next_segment() {
  const lzma2::RestartPoint& p = points_[next_];
  const uint64_t at = absolute(p);
  // Must be followed by the index step before anything else, because the jobs, the verdicts and
  // next_point all go by the new segment from there on.
  const bool here = !closed_by_job_;
  ++next_;
  delivered_ = 0;
  if (ahead_) {
    // Passed jobs are dropped first, so that the room they held can serve the scheduling that
    // follows.
    ahead_->drop_before(next_);
    schedule_ahead();
    job_ = ahead_->front(next_);
    auto v = verdicts_.find(next_);
    // A job is used only together with its verdict, since close_segment needs the CRC from it.
    if (job_ && v != verdicts_.end()) verdict_ = v->second;
    else job_.reset();
    verdicts_.erase(verdicts_.begin(), verdicts_.upper_bound(next_));
  }
  // If this thread closed the last segment, its decoder already stands at the point and runs on.
  // If a job will deliver the next one, no decoder is needed here yet.
  if (!here && !job_) TRY(start_here(at, p.unpacked, nullptr));
  here_at_start_ = here || !job_;

  NextChunk out;
  uint8_t byte = 0;
  if (here_at_start_) {
    auto got = in_->read(std::span<uint8_t>(&byte, 1));
    if (!got) return fail(std::move(got.error()).context("reading the 7z block"));
    if (*got == 0) return out;
    // The byte was read just to look at it, and the decoder must still receive it as the start of
    // the chunk.
    in_->push_back(byte);
    const auto chunk = tracker_.current();
    out.at_point = chunk && chunk->start == at && chunk->unpacked == p.unpacked;
  } else {
    // The job that decoded the segment before found a chunk header here.
    storage::StorageReader r = storage::new_reader(*plan_.storage, plan_.tail);
    r.seek(at);
    auto got = r.read(std::span<uint8_t>(&byte, 1));
    if (!got) return fail(std::move(got.error()).context("reading the 7z block"));
    if (*got == 0) return out;
    out.at_point = true;
  }
  out.any = true;
  out.control = byte;
  return out;
}

void SegmentReader::schedule_ahead() {
  // Segments the reader has reached or passed are not worth a job. The loop includes k ==
  // points_.size(), which is the last segment.
  scheduled_ = std::max(scheduled_, next_ + 1);
  while (scheduled_ <= points_.size() && !ahead_->full()) {
    const size_t k = scheduled_;
    Segment seg{segment_start(k), segment_end(k), segment_unpacked_start(k), segment_unpacked_end(k),
                k == points_.size()};
    // The job holds its whole decoded output as well as a decoder, so the output size counts once
    // in full and again through the dictionary.
    const uint64_t estimate = seg.size() + decoder_memory(plan_.dictionary, seg.size());
    // Too large to hold decoded beside the reader's own decoding: the reader
    // decodes it itself when it comes.
    if (seg.size() == 0 || estimate > ahead_room_ || seg.end < seg.start) {
      ++scheduled_;
      continue;
    }
    auto verdict = std::make_shared<Verdict>();
    // The plan is captured by value, so the worker shares ownership of the storage and never
    // touches the reader's changing fields.
    auto work = [plan = plan_, seg, verdict](ahead::JobSlot& slot, const ahead::Cancel& cancel) {
      return decode_segment(plan, seg, verdict->crc, slot, cancel);
    };
    // When the job is refused, `scheduled_` stays as it is and the same segment is offered again
    // next time.
    if (!ahead_->schedule(k, estimate, std::move(work))) return;
    verdicts_[k] = std::move(verdict);
    ++scheduled_;
  }
}

std::optional<KeptDecoder> SegmentReader::release() {
  if (!here_at_start_ || !dec_ || decoder_ended_) return std::nullopt;
  // Must come before the move, since the position is computed from the decoder.
  const uint64_t at = decoder_position();
  return KeptDecoder{std::move(dec_), at};
}

ahead::Stats SegmentReader::stats() const { return ahead_ ? ahead_->stats() : ahead::Stats{}; }

namespace {

class AllSegments final : public codecs::Reader {
 public:
  explicit AllSegments(std::unique_ptr<SegmentReader> s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    for (;;) {
      auto bytes = TRY(s_->take(out.size()));
      if (!bytes.empty()) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return bytes.size();
      }
      // An empty span can mean a restart point or the end of the data, and the decoded position
      // tells them apart.
      if (!s_->next_point() || s_->unpacked() != s_->next_point()->unpacked) return size_t{0};
      // The CRC is not used here. The call matters for its check that the segment ended exactly at
      // the point.
      TRY(s_->close_segment());
      NextChunk next = TRY(s_->open_next_segment());
      // The scan found a dictionary reset here a moment ago.
      if (!next.any || !next.at_point || !resets_dictionary(next.control)) return fail(Error::of(ReadChanged{}));
    }
  }

 private:
  std::unique_ptr<SegmentReader> s_;
};

}  // namespace

std::unique_ptr<codecs::Reader> segments_reader(std::unique_ptr<SegmentReader> segments) {
  return std::make_unique<AllSegments>(std::move(segments));
}

}  // namespace kestrune::inline archive::sevenz
