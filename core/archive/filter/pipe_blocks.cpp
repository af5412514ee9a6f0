#include "core/archive/filter/pipe_blocks.hpp"
#include "core/base/endian.hpp"

#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune::inline archive::pipe_blocks {

namespace {

constexpr size_t READ_SIZE = 1048576;

// Leaves the bytes a vector grows by as they are: the input is read straight
// into them, and zeroing a block's worth before every short read of a pipe
// cost more than the decoding.
template <class T>
struct Uninitialized : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Uninitialized<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
constexpr const char* PADDING = "the xz stream padding is not a multiple of 4 bytes";

// The filters a block header decoded to, freed with it.
struct Header {
  lzma_block block{};
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  Header() { filters[0].id = LZMA_VLI_UNKNOWN; }
  ~Header() {
    for (lzma_filter& f : filters) {
      if (f.id == LZMA_VLI_UNKNOWN) break;
      free(f.options);
      f.options = nullptr;
    }
  }
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  lzma_ret decode(const uint8_t* bytes, lzma_check check) {
    block.version = 1;
    block.check = check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(bytes[0]);
    lzma_ret rc = lzma_block_header_decode(&block, nullptr, bytes);
    // The one-stream decoder passes over a check it does not know.
    if (rc == LZMA_OK && !lzma_check_is_supported(check)) block.ignore_check = 1;
    return rc;
  }
};

// Decodes a block whose header gives its sizes: `bytes` runs from its header
// to its check.
Result<size_t> decode_sized(const std::vector<uint8_t>& bytes, lzma_check check, uint64_t uncompressed,
                            ahead::Pages& out) {
  Header h;
  if (lzma_ret rc = h.decode(bytes.data(), check); rc != LZMA_OK) return fail(codecs::xz_failure(rc));
  out = ahead::Pages(static_cast<size_t>(std::max<uint64_t>(uncompressed, 1)));
  size_t in_pos = h.block.header_size, out_pos = 0;
  lzma_ret rc = lzma_block_buffer_decode(&h.block, nullptr, bytes.data(), &in_pos, bytes.size(), out.data(), &out_pos,
                                         static_cast<size_t>(uncompressed));
  // Data beyond the sizes the header gives is damage, as the block decoder finds it.
  if (rc == LZMA_BUF_ERROR) rc = LZMA_DATA_ERROR;
  if (rc != LZMA_OK) return fail(codecs::xz_failure(rc));
  if (in_pos != bytes.size() || out_pos != uncompressed) return fail(codecs::xz_failure(LZMA_DATA_ERROR));
  return out_pos;
}

}  // namespace

// What the walkers of a pipe share: the input read ahead, the queue's pool of
// workers, and the block being handed on.
struct PipeState {
  PipeState(codecs::Source in, std::string early, const char* name, ahead::Limits limits)
      : input(std::move(in)), ends_early(std::move(early)), jobs(name, limits) {}

  codecs::Source input;
  std::string ends_early;
  ahead::Scheduler jobs;

  // The input read and not yet passed, from `pos` on.
  std::vector<uint8_t, Uninitialized<uint8_t>> buf;
  size_t pos = 0;
  bool input_ended = false;

  std::shared_ptr<ahead::JobSlot> held;
  ahead::Pages decoded;
  const uint8_t* out = nullptr;
  size_t out_size = 0, read_pos = 0;

  size_t held_bytes() const { return buf.size() - pos; }
  const uint8_t* at() const { return buf.data() + pos; }

  // Reads on until `n` bytes are held past `pos`; false when the input ends first.
  Result<bool> need(size_t n) {
    while (held_bytes() < n) {
      if (input_ended) return false;
      if (pos > 0 && pos >= buf.size() / 2) {
        buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(pos));
        pos = 0;
      }
      size_t old = buf.size();
      buf.resize(old + std::max(READ_SIZE, n - held_bytes()));
      auto got = input(std::span<uint8_t>(buf.data() + old, buf.size() - old));
      if (!got) {
        buf.resize(old);
        return fail(std::move(got.error()));
      }
      buf.resize(old + *got);
      if (*got == 0) input_ended = true;
    }
    return true;
  }

  Result<void> need_or_early(size_t n) {
    if (!TRY(need(n))) return fail(codecs::ends_early(ends_early));
    return {};
  }

  void deliver(const uint8_t* bytes, size_t n) {
    out = bytes;
    out_size = n;
    read_pos = 0;
  }

  // Copies from the block being handed on; 0 when none is.
  size_t copy_out(std::span<uint8_t> dest) {
    size_t n = std::min(dest.size(), out_size - read_pos);
    std::memcpy(dest.data(), out + read_pos, n);
    read_pos += n;
    if (read_pos == out_size) {
      held.reset();
      decoded = ahead::Pages();
      out = nullptr;
      out_size = read_pos = 0;
    }
    return n;
  }

  // The front job's bytes when it succeeded, for the walk to hand on.
  bool take_job(uint64_t key) {
    std::shared_ptr<ahead::JobSlot> slot = jobs.front(key);
    if (!slot) return false;
    auto [filled, state] = slot->wait_result();
    if (state != ahead::JobSlot::State::Succeeded) return false;
    held = std::move(slot);
    deliver(held->bytes.data(), filled);
    jobs.count_taken();
    return true;
  }
};

// The walk of either walker: what is being handed on, then the front of the
// queue, decoded as it arrives or taken whole.
template <class S>
Result<size_t> walk(S& s, std::span<uint8_t> dest) {
  for (;;) {
    if (s.read_pos < s.out_size) return s.copy_out(dest);
    if (dest.empty()) return size_t{0};
    s.fill_queue();
    if (s.queue.empty()) {
      if (s.scan_error) return fail(*s.scan_error);
      if (s.finished()) return size_t{0};
      continue;
    }
    if (s.queue.front().streamed) {
      size_t n = TRY(s.stream_front(dest));
      if (n) return n;
      continue;
    }
    TRY(s.take_front());
  }
}

struct XzWalker::State : PipeState {
  State(codecs::Source in, std::string early, ahead::Limits limits)
      : PipeState(std::move(in), std::move(early), WORKER_NAME, limits) {}
  ~State() {
    if (hash) lzma_index_hash_end(hash, nullptr);
    if (streaming) lzma_end(&stream);
  }

  enum class Phase { StreamStart, Block, Index, Footer, Padding, Done };
  struct Item {
    uint64_t key = 0;
    bool streamed = false;  // decoded on the walk's thread as it arrives
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint64_t uncompressed = 0;
    lzma_check check = LZMA_CHECK_NONE;
  };

  std::deque<Item> queue;
  Phase phase = Phase::StreamStart;
  lzma_stream_flags header_flags{};
  lzma_index_hash* hash = nullptr;
  uint64_t padding = 0;
  uint64_t next_key = 0;
  bool scan_paused = false;  // behind a block the walk decodes as it arrives
  std::optional<Error> scan_error;

  // The block the walk decodes as it arrives.
  bool streaming = false;
  lzma_stream stream = LZMA_STREAM_INIT;
  std::unique_ptr<Header> stream_header;

  // The stream header, and the index hash it starts.
  Result<bool> scan_stream_start() {
    TRY(need_or_early(LZMA_STREAM_HEADER_SIZE));
    if (lzma_ret rc = lzma_stream_header_decode(&header_flags, at()); rc != LZMA_OK)
      return fail(codecs::xz_failure(rc));
    pos += LZMA_STREAM_HEADER_SIZE;
    hash = lzma_index_hash_init(hash, nullptr);
    if (!hash) return fail(codecs::xz_failure(LZMA_MEM_ERROR));
    phase = Phase::Block;
    return true;
  }

  // A block header: the block is queued, sent ahead when it fits, or left to the walk.
  Result<bool> scan_block() {
    TRY(need_or_early(1));
    if (*at() == 0) {
      phase = Phase::Index;
      return true;
    }
    const size_t header_size = lzma_block_header_size_decode(*at());
    TRY(need_or_early(header_size));
    Header h;
    if (lzma_ret rc = h.decode(at(), header_flags.check); rc != LZMA_OK) return fail(codecs::xz_failure(rc));
    if (lzma_raw_decoder_memusage(h.filters) > codecs::XZ_DECODER_MEMORY)
      return fail(codecs::xz_failure(LZMA_MEMLIMIT_ERROR));
    Item item;
    item.key = next_key;
    item.check = header_flags.check;
    const bool sized = h.block.compressed_size != LZMA_VLI_UNKNOWN && h.block.uncompressed_size != LZMA_VLI_UNKNOWN;
    const uint64_t total = sized ? lzma_block_total_size(&h.block) : 0;
    if (!sized || total == 0 || total > MOST_AHEAD || h.block.uncompressed_size == 0 ||
        h.block.uncompressed_size > MOST_AHEAD) {
      item.streamed = true;
      queue.push_back(std::move(item));
      ++next_key;
      scan_paused = true;
      return false;
    }
    item.uncompressed = h.block.uncompressed_size;
    const uint64_t estimate = total + item.uncompressed + lzma_raw_decoder_memusage(h.filters);
    if (!queue.empty() && !jobs.room_for(estimate)) return false;
    TRY(need_or_early(static_cast<size_t>(total)));
    if (lzma_ret rc = lzma_index_hash_append(hash, lzma_block_unpadded_size(&h.block), item.uncompressed);
        rc != LZMA_OK)
      return fail(codecs::xz_failure(rc));
    item.bytes = std::make_shared<const std::vector<uint8_t>>(at(), at() + total);
    pos += static_cast<size_t>(total);
    auto work = [bytes = item.bytes, check = item.check, size = item.uncompressed](ahead::JobSlot& slot,
                                                                                   const ahead::Cancel&) {
      ahead::Pages pages;
      auto n = decode_sized(*bytes, check, size, pages);
      if (!n) return ahead::JobSlot::State::Failed;
      {
        std::lock_guard lk(slot.lock);
        slot.bytes = std::move(pages);
      }
      slot.publish(*n);
      return ahead::JobSlot::State::Succeeded;
    };
    // Without room the walk decodes the block itself when it gets there.
    jobs.schedule(item.key, estimate, std::move(work));
    queue.push_back(std::move(item));
    ++next_key;
    return true;
  }

  // The index, checked against the blocks read.
  Result<bool> scan_index() {
    for (;;) {
      TRY(need_or_early(1));
      size_t in_pos = pos;
      lzma_ret rc = lzma_index_hash_decode(hash, buf.data(), &in_pos, buf.size());
      pos = in_pos;
      if (rc == LZMA_STREAM_END) break;
      if (rc != LZMA_OK) return fail(codecs::xz_failure(rc));
    }
    phase = Phase::Footer;
    return true;
  }

  // The stream footer, checked against the header and the index.
  Result<bool> scan_footer() {
    TRY(need_or_early(LZMA_STREAM_HEADER_SIZE));
    lzma_stream_flags footer{};
    if (lzma_ret rc = lzma_stream_footer_decode(&footer, at()); rc != LZMA_OK) return fail(codecs::xz_failure(rc));
    if (lzma_ret rc = lzma_stream_flags_compare(&header_flags, &footer); rc != LZMA_OK)
      return fail(codecs::xz_failure(rc));
    if (footer.backward_size != lzma_index_hash_size(hash)) return fail(codecs::xz_failure(LZMA_DATA_ERROR));
    pos += LZMA_STREAM_HEADER_SIZE;
    padding = 0;
    phase = Phase::Padding;
    return true;
  }

  // Zero bytes in fours between streams and after the last.
  Result<bool> scan_padding() {
    for (;;) {
      if (!TRY(need(1))) {
        if (padding % 4 != 0) return fail(codecs::damaged(PADDING));
        phase = Phase::Done;
        return true;
      }
      if (*at() != 0) break;
      ++pos;
      ++padding;
    }
    if (padding % 4 != 0) return fail(codecs::damaged(PADDING));
    phase = Phase::StreamStart;
    return true;
  }

  // One step of the scan; false when it has to wait (no room, or a block the
  // walk decodes first).
  Result<bool> scan_step() {
    switch (phase) {
      case Phase::StreamStart:
        return scan_stream_start();
      case Phase::Block:
        return scan_block();
      case Phase::Index:
        return scan_index();
      case Phase::Footer:
        return scan_footer();
      case Phase::Padding:
        return scan_padding();
      case Phase::Done:
        return false;
    }
    return false;
  }

  void fill_queue() {
    jobs.drop_before(queue.empty() ? next_key : queue.front().key);
    while (!scan_error && !scan_paused && phase != Phase::Done && !jobs.full() && queue.size() < jobs.limits().queued) {
      auto step = scan_step();
      if (!step) {
        scan_error = std::move(step.error());
        return;
      }
      if (!*step) return;
    }
  }

  bool finished() const { return phase == Phase::Done; }

  // The sized block at the front: from its job, or decoded here.
  Result<void> take_front() {
    Item item = queue.front();
    if (take_job(item.key)) {
      queue.pop_front();
      return {};
    }
    // Decoded again here, for the decoder's own words when it fails.
    size_t n = TRY(decode_sized(*item.bytes, item.check, item.uncompressed, decoded));
    deliver(decoded.data(), n);
    queue.pop_front();
    return {};
  }

  // Decodes the front block as it arrives, straight into `dest`; 0 once it ended.
  Result<size_t> stream_front(std::span<uint8_t> dest) {
    if (!streaming) {
      stream_header = std::make_unique<Header>();
      if (lzma_ret rc = stream_header->decode(at(), header_flags.check); rc != LZMA_OK)
        return fail(codecs::xz_failure(rc));
      pos += stream_header->block.header_size;
      stream = LZMA_STREAM_INIT;
      if (lzma_ret rc = lzma_block_decoder(&stream, &stream_header->block); rc != LZMA_OK)
        return fail(codecs::xz_failure(rc));
      streaming = true;
    }
    for (;;) {
      if (held_bytes() == 0 && !TRY(need(1))) return fail(codecs::ends_early(ends_early));
      stream.next_in = at();
      stream.avail_in = held_bytes();
      stream.next_out = dest.data();
      stream.avail_out = dest.size();
      lzma_ret rc = lzma_code(&stream, LZMA_RUN);
      pos += held_bytes() - stream.avail_in;
      size_t produced = dest.size() - stream.avail_out;
      if (rc == LZMA_STREAM_END) {
        lzma_end(&stream);
        streaming = false;
        if (lzma_ret r = lzma_index_hash_append(hash, lzma_block_unpadded_size(&stream_header->block),
                                                stream_header->block.uncompressed_size);
            r != LZMA_OK)
          return fail(codecs::xz_failure(r));
        stream_header.reset();
        queue.pop_front();
        scan_paused = false;
        return produced;
      }
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return fail(codecs::xz_failure(rc));
      if (produced) return produced;
    }
  }
};

XzWalker::XzWalker(codecs::Source input, std::string ends_early, ahead::Limits limits)
    : s_(std::make_unique<State>(std::move(input), std::move(ends_early), limits)) {}

XzWalker::~XzWalker() = default;

ahead::Stats XzWalker::ahead_stats() const { return s_->jobs.stats(); }

Result<size_t> XzWalker::read(std::span<uint8_t> dest) { return walk(*s_, dest); }

// ---- zstd ----

namespace {

constexpr uint32_t ZSTD_MAGIC = 0xFD2FB528;
// The one-frame decoder's own window limit (the library's default).
constexpr uint64_t ZSTD_WINDOW_MOST = uint64_t{1} << 27;

// Decodes one frame in one go into `out`; the checksum, when the frame has
// one, is checked by the library.
bool decode_frame(const std::vector<uint8_t>& bytes, uint64_t size, ahead::Pages& out) {
  out = ahead::Pages(static_cast<size_t>(std::max<uint64_t>(size, 1)));
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) return false;
  size_t n = ZSTD_decompressDCtx(d, out.data(), static_cast<size_t>(size), bytes.data(), bytes.size());
  ZSTD_freeDCtx(d);
  return !ZSTD_isError(n) && n == size;
}

// The one-frame decoder over a frame held whole: its bytes, or its error.
Result<size_t> decode_frame_again(const std::vector<uint8_t>& bytes, uint64_t size, ahead::Pages& out,
                                  const std::string& ends_early) {
  auto d = TRY(codecs::zstd());
  out = ahead::Pages(static_cast<size_t>(size) + 1);
  size_t in = 0, produced = 0;
  for (;;) {
    codecs::Step st = TRY(d->step(std::span(bytes.data() + in, bytes.size() - in),
                                  std::span(out.data() + produced, out.capacity() - produced)));
    in += st.consumed;
    produced += st.produced;
    if (st.finished) break;
    if (!st.consumed && !st.produced) return fail(codecs::ends_early(ends_early));
  }
  if (produced != size) return fail(codecs::damaged("the zstd data is damaged (the frame's size is wrong)"));
  return produced;
}

}  // namespace

struct ZstdWalker::State : PipeState {
  State(codecs::Source in, std::string early, ahead::Limits limits)
      : PipeState(std::move(in), std::move(early), ZSTD_WORKER_NAME, limits) {}

  struct Item {
    uint64_t key = 0;
    bool streamed = false;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint64_t size = 0;
  };
  std::deque<Item> queue;
  uint64_t next_key = 0;
  bool done = false;
  bool scan_paused = false;
  std::optional<Error> scan_error;
  std::unique_ptr<codecs::Decoder> streaming;

  // The frame at `pos`, when it can go to a worker: its compressed and decoded sizes.
  Result<std::optional<std::pair<size_t, uint64_t>>> sized_frame() {
    TRY(need(6));
    if (held_bytes() < 6 || le32(at()) != ZSTD_MAGIC) return std::nullopt;
    const uint8_t fhd = at()[4];
    // A dictionary, or a window beyond the decoder's limit: the one-frame decoder tells.
    if (fhd & 0x03) return std::nullopt;
    if (!(fhd & 0x20)) {
      const unsigned e = at()[5] >> 3, m = at()[5] & 7;
      if ((uint64_t{1} << (10 + e)) + (uint64_t{m} << (e + 7)) > ZSTD_WINDOW_MOST) return std::nullopt;
    }
    TRY(need(18));  // the longest frame header
    const unsigned long long size = ZSTD_getFrameContentSize(at(), held_bytes());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size == 0 || size > MOST_AHEAD)
      return std::nullopt;
    for (;;) {
      size_t n = ZSTD_findFrameCompressedSize(at(), held_bytes());
      if (!ZSTD_isError(n)) return std::make_pair(n, uint64_t{size});
      if (ZSTD_getErrorCode(n) != ZSTD_error_srcSize_wrong || held_bytes() > MOST_AHEAD) return std::nullopt;
      if (!TRY(need(held_bytes() + 1))) return std::nullopt;
    }
  }

  Result<bool> scan_step() {
    if (!TRY(need(1))) {
      done = true;
      return false;
    }
    auto sized = TRY(sized_frame());
    Item item;
    item.key = next_key;
    if (!sized) {
      item.streamed = true;
      queue.push_back(std::move(item));
      ++next_key;
      scan_paused = true;
      return false;
    }
    auto [compressed, size] = *sized;
    const uint64_t estimate = compressed + size + (1 << 20);
    if (!queue.empty() && !jobs.room_for(estimate)) return false;
    item.size = size;
    item.bytes = std::make_shared<const std::vector<uint8_t>>(at(), at() + compressed);
    pos += compressed;
    auto work = [bytes = item.bytes, size](ahead::JobSlot& slot, const ahead::Cancel&) {
      ahead::Pages pages;
      if (!decode_frame(*bytes, size, pages)) return ahead::JobSlot::State::Failed;
      {
        std::lock_guard lk(slot.lock);
        slot.bytes = std::move(pages);
      }
      slot.publish(static_cast<size_t>(size));
      return ahead::JobSlot::State::Succeeded;
    };
    jobs.schedule(item.key, estimate, std::move(work));
    queue.push_back(std::move(item));
    ++next_key;
    return true;
  }

  void fill_queue() {
    jobs.drop_before(queue.empty() ? next_key : queue.front().key);
    while (!scan_error && !scan_paused && !done && !jobs.full() && queue.size() < jobs.limits().queued) {
      auto step = scan_step();
      if (!step) {
        scan_error = std::move(step.error());
        return;
      }
      if (!*step) return;
    }
  }

  bool finished() const { return done; }

  // The frame at the front, from its job or decoded again here.
  Result<void> take_front() {
    Item& front = queue.front();
    if (!take_job(front.key)) {
      size_t n = TRY(decode_frame_again(*front.bytes, front.size, decoded, ends_early));
      deliver(decoded.data(), n);
    }
    queue.pop_front();
    return {};
  }

  // The one-frame decoder over the front frame as it arrives; 0 once it ended.
  Result<size_t> stream_front(std::span<uint8_t> dest) {
    if (!streaming) streaming = TRY(codecs::zstd());
    for (;;) {
      if (held_bytes() == 0 && !TRY(need(1))) return fail(codecs::ends_early(ends_early));
      codecs::Step st = TRY(streaming->step(std::span(at(), held_bytes()), dest));
      pos += st.consumed;
      if (st.finished) {
        streaming.reset();
        queue.pop_front();
        scan_paused = false;
        return st.produced;
      }
      if (st.produced) return st.produced;
      if (!st.consumed && !TRY(need(held_bytes() + 1))) return fail(codecs::ends_early(ends_early));
    }
  }
};

ZstdWalker::ZstdWalker(codecs::Source input, std::string ends_early, ahead::Limits limits)
    : s_(std::make_unique<State>(std::move(input), std::move(ends_early), limits)) {}

ZstdWalker::~ZstdWalker() = default;

ahead::Stats ZstdWalker::ahead_stats() const { return s_->jobs.stats(); }

Result<size_t> ZstdWalker::read(std::span<uint8_t> dest) { return walk(*s_, dest); }

}  // namespace kestrune::inline archive::pipe_blocks
