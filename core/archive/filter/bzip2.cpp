#include "core/archive/filter/bzip2.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

#include "core/archive/codec/codecs.hpp"

namespace kestrune::inline archive::bzip2 {

bool bid(std::span<const uint8_t> head) { return head.size() >= 3 && std::memcmp(head.data(), "BZh", 3) == 0; }

namespace {

constexpr uint64_t MASK48 = (uint64_t{1} << 48) - 1;
// The walk reads little at a time while its blocks come from jobs: only
// block starts and stream ends.
constexpr size_t HEADER_READ = 65536;

Error early_end() {
  return Error::of(CutShort{with_advice("the bzip2 data ends early or is damaged (no CRC-checked boundary)")});
}

// The pairs of whole bytes that either magic holds at some bit alignment, as
// a bit per value of two bytes.
const std::array<uint64_t, 1024>& pair_table() {
  static const std::array<uint64_t, 1024> table = [] {
    std::array<uint64_t, 1024> t{};
    for (uint64_t magic : {BLOCK_MAGIC, END_MAGIC}) {
      for (unsigned s = 0; s < 8; ++s) {
        uint64_t v = magic << (16 - s);  // the magic s bits into the first of eight bytes
        for (unsigned k = s == 0 ? 0 : 1; k + 1 <= 5; ++k) {
          unsigned pair = static_cast<unsigned>((v >> (48 - 8 * k)) & 0xFFFF);
          t[pair >> 6] |= uint64_t{1} << (pair & 63);
        }
      }
    }
    return t;
  }();
  return table;
}

// Where the search for a block's end gives up: the first level × 400000 +
// 65536 bytes from the byte that holds the block start.
uint64_t search_limit(uint64_t block_start, uint8_t level) {
  return block_start / 8 + static_cast<uint64_t>(level) * 400000 + 65536;
}

// The most a block of the level decodes to.
size_t most_decoded(uint8_t level) { return static_cast<size_t>(level) * 5200000; }

// Writes the low n bits of v at bit `pos` (most significant first) into a zeroed buffer.
void put_bits(std::string& out, uint64_t pos, uint64_t v, unsigned n) {
  for (unsigned k = 0; k < n; ++k) {
    if ((v >> (n - 1 - k)) & 1) {
      uint64_t p = pos + k;
      out[p / 8] = static_cast<char>(static_cast<uint8_t>(out[p / 8]) | (0x80u >> (p % 8)));
    }
  }
}

// A stream of the one block of `b` bits that starts `shift` bits into
// `bytes`: the header of the level, the block, the end magic and the block's
// CRC as the combined CRC.
std::string one_block_stream(std::span<const uint8_t> bytes, unsigned shift, uint64_t b, uint8_t level,
                             uint32_t block_crc) {
  std::string built(4 + (b + 80 + 7) / 8, '\0');
  built[0] = 'B';
  built[1] = 'Z';
  built[2] = 'h';
  built[3] = static_cast<char>('0' + level);
  uint64_t whole = (b + 7) / 8;
  for (uint64_t j = 0; j < whole; ++j) {
    uint8_t hi = bytes[j];
    uint8_t lo = j + 1 < bytes.size() ? bytes[j + 1] : 0;
    uint8_t v = shift ? static_cast<uint8_t>((hi << shift) | (lo >> (8 - shift))) : hi;
    built[4 + j] = static_cast<char>(v);
  }
  if (b % 8) {
    uint8_t keep = static_cast<uint8_t>(0xFF << (8 - b % 8));
    built[4 + whole - 1] = static_cast<char>(static_cast<uint8_t>(built[4 + whole - 1]) & keep);
  }
  put_bits(built, 32 + b, END_MAGIC, 48);
  put_bits(built, 32 + b + 48, block_crc, 32);
  return built;
}

enum class Proof { Accepted, Rejected, TooLarge };

// Decodes a one-block stream into `out` (room for more than `most` bytes);
// the decoder's own checks verify the block CRC and the combined CRC.
// Accepted only when it ends cleanly, produced at most `most` bytes and
// consumed the whole stream. `more`, when given, is asked before the output
// goes past `first` bytes and then before each further `first` bytes; a
// refusal is TooLarge.
Proof prove_block(const std::string& built, ahead::Pages& out, size_t most, size_t& produced, size_t first = 0,
                  const std::function<bool(size_t)>& more = nullptr) {
  auto decoder = codecs::bzip2();
  if (!decoder) return more ? Proof::TooLarge : Proof::Rejected;
  const auto* in = reinterpret_cast<const uint8_t*>(built.data());
  size_t consumed = 0;
  size_t allowed = more ? std::min(first, out.capacity()) : out.capacity();
  produced = 0;
  for (;;) {
    auto step = (*decoder)->step(std::span<const uint8_t>(in + consumed, built.size() - consumed),
                                 std::span<uint8_t>(out.data() + produced, allowed - produced));
    if (!step) return Proof::Rejected;
    consumed += step->consumed;
    produced += step->produced;
    if (step->finished) return consumed == built.size() && produced <= most ? Proof::Accepted : Proof::Rejected;
    // The decoder stops when its input or the output runs out.
    if (produced < allowed || produced > most || allowed == out.capacity()) return Proof::Rejected;
    size_t grow = std::min(first, out.capacity() - allowed);
    if (!more(grow)) return Proof::TooLarge;
    allowed += grow;
  }
}

}  // namespace

std::string with_advice(const std::string& what) { return what + ". To get the files, " + ADVICE; }

// ---- the window ----

BitWindow::BitWindow(resumable::ReadAt source, uint64_t data_end, uint64_t first_byte, size_t read_size,
                     bool open_ended)
    : source_(std::move(source)),
      data_end_(open_ended ? UNKNOWN_END : data_end),
      offset_(first_byte),
      read_size_(read_size),
      open_ended_(open_ended) {}

Result<void> BitWindow::fill(uint64_t byte) {
  while (byte >= end()) {
    uint64_t wend = end();
    if (wend >= data_end_) return fail(early_end());
    size_t want = static_cast<size_t>(std::min<uint64_t>(data_end_ - wend, read_size_));
    size_t old = bytes_.size();
    bytes_.resize(old + want);
    size_t got = 0;
    while (got < want) {
      auto n = source_(wend + got, std::span<uint8_t>(bytes_.data() + old + got, want - got));
      if (!n) {
        bytes_.resize(old + got);
        return fail(std::move(n.error()).context("reading the bzip2 archive; check that all volumes are available"));
      }
      if (*n == 0) break;
      got += *n;
    }
    bytes_.resize(old + got);
    if (got == 0 && open_ended_) {
      ended_ = true;
      data_end_ = end();
      continue;
    }
    if (got == 0)
      return fail(Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer")
                      .context("reading the bzip2 archive; check that all volumes are available"));
  }
  return {};
}

void BitWindow::cut(uint64_t byte) {
  if (byte <= offset_) return;
  uint64_t drop = std::min<uint64_t>(byte - offset_, bytes_.size());
  // A little off a large window waits until half of it can go: the bytes kept
  // are moved once, not at every cut.
  if (drop < bytes_.size() && drop < bytes_.size() / 2) return;
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(drop));
  offset_ += drop;
  if (bytes_.empty()) offset_ = byte;
}

uint64_t BitWindow::bits48(uint64_t bit) const {
  uint64_t idx = bit / 8 - offset_;
  uint64_t v = 0;
  for (unsigned k = 0; k < 7; ++k) {
    uint64_t j = idx + k;
    v = (v << 8) | (j < bytes_.size() ? bytes_[j] : 0);
  }
  return (v >> (8 - bit % 8)) & MASK48;
}

// ---- finding candidates ----

Result<std::optional<Candidate>> CandidateScan::next(BitWindow& w) {
  const auto& table = pair_table();
  for (;;) {
    // An open-ended window learns its data end as it goes: the bound comes down to it.
    bound_ = std::min(bound_, w.data_end() * 8);
    // The positions the last pair of interest asked for, skipping those
    // already compared: candidates come in increasing order.
    for (; compared_ < upto_; ++compared_) {
      uint64_t p = compared_;
      if (p < first_ || p + 48 > bound_) continue;
      uint64_t v = w.bits48(p);
      if (v == BLOCK_MAGIC || v == END_MAGIC) {
        ++compared_;
        return Candidate{p, v == END_MAGIC};
      }
    }
    // The next pair of interest at an even offset. A magic at bit p holds
    // such a pair whose first bit lies from p to p + 32.
    if (bound_ < 16 || 8 * pair_ > bound_ - 16) return std::nullopt;
    uint64_t need = std::min(pair_ + 6, w.data_end() - 1);
    if (need >= w.end()) TRY(w.fill(need));
    const uint8_t* d = w.data();
    const uint64_t off = w.offset();
    // Pairs whose positions to compare lie in the window, and within the bound.
    uint64_t in_window = w.end() == w.data_end() ? w.end() - 1 : w.end() - 6;
    uint64_t lim = std::min(in_window, (bound_ - 16) / 8 + 1);
    uint64_t e = pair_;
    while (e < lim) {
      unsigned v = static_cast<unsigned>(d[e - off]) << 8 | d[e - off + 1];
      if ((table[v >> 6] >> (v & 63)) & 1) break;
      e += 2;
    }
    pair_ = e;
    if (e >= lim) continue;  // more of the window, or the bound
    compared_ = std::max(compared_, 8 * e >= 32 ? 8 * e - 32 : 0);
    upto_ = 8 * e + 1;
    pair_ = e + 2;
  }
}

// ---- the scout: finds the blocks ahead of the walk, hands them to workers ----

namespace {

// A block the scout handed over: where it ends, and what the walk must stand at.
struct Scouted {
  uint8_t level = 9;
  uint32_t crc = 0;
  Candidate end;
};

// What a job holds of its decoded block at first, and then more at a time.
uint64_t output_step(uint8_t level) { return uint64_t{level} * 200000; }

// Decodes a scouted block as the walk would prove it, into the slot. Its
// reservation grows with the block as long as the budget has room, and is
// lowered to the block once it is decoded.
ahead::JobSlot::State decode_job(std::shared_ptr<const std::vector<uint8_t>>& bytes, uint64_t start, const Scouted& b,
                                 ahead::JobSlot& slot) {
  using State = ahead::JobSlot::State;
  std::string built = one_block_stream(*bytes, static_cast<unsigned>(start % 8), b.end.bit - start, b.level, b.crc);
  bytes.reset();
  size_t produced = 0;
  ahead::Pages out(most_decoded(b.level) + 1);
  Proof proof = prove_block(built, out, most_decoded(b.level), produced, static_cast<size_t>(output_step(b.level)),
                            [&](size_t n) { return slot.memory.try_raise(n); });
  built = std::string();
  if (proof != Proof::Accepted) {
    out = ahead::Pages();
    slot.memory.lower_to(0);
    return proof == Proof::TooLarge ? State::Abandoned : State::Failed;
  }
  {
    std::lock_guard lk(slot.lock);
    slot.bytes = std::move(out);
  }
  slot.memory.lower_to((produced + 4095) / 4096 * 4096);
  slot.publish(produced);
  return State::Succeeded;
}

// The block sorting tables of a decoder of the level.
uint64_t decoder_memory(uint8_t level) { return uint64_t{level} * 400000 + 65536; }

// What a job of `bytes` compressed bytes holds when it starts: its input,
// the stream built of it and the first part of its block; the decoder's
// tables are counted for each worker.
uint64_t job_memory(size_t bytes, uint8_t level) { return 2 * uint64_t{bytes} + 14 + output_step(level); }

// The most a block of the level takes compressed: bzip2 expands
// incompressible data by about one percent.
uint64_t compressed_most(uint8_t level) { return uint64_t{level} * 101000 + 600; }

// What a pipe's walk holds beside its jobs: the window with the compressed
// bytes of every item queued (twice at most before it is cut), a decoder for
// each worker, and the decoder and block of its own proving.
uint64_t pipe_walk_memory(const ahead::Limits& limits) {
  return 2 * limits.queued * compressed_most(9) + READ_SIZE + uint64_t{limits.workers + 1} * decoder_memory(9) +
         most_decoded(9) + 1;
}

// The limits with as many workers as the budget holds beside what `beside`
// counts for them: each worker's decoder is held beside the walk, and each
// needs a job's worth of room to be of use.
ahead::Limits fitted(ahead::Limits limits, uint64_t (*beside)(const ahead::Limits&)) {
  const uint64_t job = job_memory(static_cast<size_t>(compressed_most(9)), 9);
  while (limits.workers > 1 && beside(limits) + uint64_t{limits.workers} * job > limits.memory) --limits.workers;
  return limits;
}

uint64_t scout_walk_memory(const ahead::Limits& limits) { return walk_share(limits.workers); }

}  // namespace

// What is held beside the jobs: the walk's window, the stream it builds, the
// decoder and the block it decodes itself; the scout's window and the block
// it found waiting for room; a decoder for each worker.
uint64_t walk_share(unsigned workers) {
  const uint64_t limit = uint64_t{9} * 400000 + 65536;
  return 2 * (limit + READ_SIZE) + (limit + 14) + decoder_memory(9) + most_decoded(9) + 1 + limit +
         uint64_t{workers} * decoder_memory(9);
}

class BlockScout {
 public:
  BlockScout(resumable::ReadAt source, uint64_t data_end, ahead::Limits limits)
      : window_(std::move(source), data_end, 0, READ_SIZE),
        jobs_(WORKER_NAME, fitted(limits, scout_walk_memory), walk_share(fitted(limits, scout_walk_memory).workers)) {}

  // The walk stands at the block magic at `bit`, in a stream of `level`:
  // keeps the workers busy with the blocks from there on.
  void schedule(uint64_t bit, uint8_t level) {
    // The blocks the walk has passed give their room back before any more
    // are queued.
    jobs_.drop_before(bit);
    scouted_.erase(scouted_.begin(), scouted_.lower_bound(bit));
    bool on_track = scouted_.empty() ? next_ == bit && level_ == level
                                     : scouted_.begin()->first == bit && scouted_.begin()->second.level == level;
    if (!on_track) {
      jobs_.drop_all();
      scouted_.clear();
      pending_.reset();
      next_ = bit;
      level_ = level;
      stopped_ = false;
    }
    while (!stopped_ && !failure_ && !jobs_.full()) {
      if (!pending_) {
        pending_ = look_ahead();
        if (!pending_) {
          stopped_ = true;
          return;
        }
      }
      const Pending& p = *pending_;
      uint64_t start = next_;
      Scouted b = p.block;
      auto work = [bytes = p.bytes, start, b](ahead::JobSlot& slot, const ahead::Cancel&) mutable {
        return decode_job(bytes, start, b, slot);
      };
      if (!jobs_.schedule(start, job_memory(p.size, b.level), std::move(work))) return;
      scouted_[start] = b;
      pending_.reset();
      stopped_ = !move_on(b);
    }
  }

  // The job of the block at `bit` when it is the first one queued.
  std::shared_ptr<ahead::JobSlot> take(uint64_t bit, Scouted& b) {
    auto slot = jobs_.front(bit);
    auto it = scouted_.find(bit);
    if (!slot || it == scouted_.end()) return nullptr;
    b = it->second;
    return slot;
  }

  // A read ahead that the system failed, once the walk has taken every job
  // queued before it.
  std::optional<Error> failure() const { return failure_; }
  void count_taken() { jobs_.count_taken(); }
  ahead::Stats stats() const { return jobs_.stats(); }

 private:
  struct Pending {
    Scouted block;
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // from the block's first byte to its last
    size_t size = 0;
  };

  // The block at `next_`, found as the walk would find it: its magic, its
  // CRC, and the first candidate after them within the search limit. None
  // where the walk has to look itself (or fails).
  std::optional<Pending> look_ahead() {
    auto found = [&]() -> Result<std::optional<Pending>> {
      window_.cut(next_ / 8);
      TRY(window_.fill(std::min(next_ / 8 + 10, window_.data_end() - 1)));
      if (next_ + 80 > window_.data_end() * 8 || window_.bits48(next_) != BLOCK_MAGIC) return std::nullopt;
      Pending p;
      p.block.level = level_;
      p.block.crc = static_cast<uint32_t>(window_.bits48(next_ + 32) & 0xFFFFFFFF);
      uint64_t bound = std::min(search_limit(next_, level_), window_.data_end()) * 8;
      CandidateScan scan(next_ + 80, bound);
      std::optional<Candidate> c = TRY(scan.next(window_));
      if (!c) return std::nullopt;
      p.block.end = *c;
      uint64_t first = next_ / 8, last = (c->bit - 1) / 8;
      p.size = static_cast<size_t>(last - first + 1);
      p.bytes = std::make_shared<const std::vector<uint8_t>>(window_.data() + (first - window_.offset()),
                                                             window_.data() + (last + 1 - window_.offset()));
      return p;
    }();
    if (!found) {
      // A read the system failed is the walk's own failure once it gets
      // there; the data's end it meets itself.
      if (os_errno(found.error())) failure_ = std::move(found.error());
      return std::nullopt;
    }
    return std::move(*found);
  }

  // Past the block: the next block magic, in the next stream when the block
  // ended its stream. False where the walk has to look itself.
  bool move_on(const Scouted& b) {
    if (!b.end.stream_end) {
      next_ = b.end.bit;
      return true;
    }
    // The end magic, the combined CRC, padding to a byte, then the next
    // stream's header.
    uint64_t header = (b.end.bit + 80 + 7) / 8;
    if (header + 4 > window_.data_end()) return false;
    window_.cut(b.end.bit / 8);
    if (auto read = window_.fill(header + 3); !read) {
      if (os_errno(read.error())) failure_ = std::move(read.error());
      return false;
    }
    if (window_.byte_at(header) != 'B' || window_.byte_at(header + 1) != 'Z' || window_.byte_at(header + 2) != 'h')
      return false;
    uint8_t digit = window_.byte_at(header + 3);
    if (digit < '1' || digit > '9') return false;
    level_ = static_cast<uint8_t>(digit - '0');
    next_ = 8 * (header + 4);
    return true;
  }

  BitWindow window_;
  ahead::Scheduler jobs_;
  std::map<uint64_t, Scouted> scouted_;  // the queued blocks, by their start
  std::optional<Pending> pending_;       // found, waiting for room
  std::optional<Error> failure_;
  uint64_t next_ = UINT64_MAX;  // the block magic to look at next
  uint8_t level_ = 9;
  bool stopped_ = true;
};

// ---- the walk ----

BlockWalker::BlockWalker(resumable::ReadAt source, uint64_t data_end, WalkStart start, bool decode_ahead,
                         ahead::Limits limits)
    : window_(source, data_end, start.bit / 8, decode_ahead ? HEADER_READ : READ_SIZE),
      bit_pos_(start.bit),
      block_start_(start.bit),
      combined_crc_(start.combined_crc),
      level_(start.level),
      at_stream_start_(start.at_stream_start) {
  if (decode_ahead) scout_ = std::make_unique<BlockScout>(std::move(source), data_end, limits);
}

BlockWalker::~BlockWalker() {
  // The workers end before the slots they fill go.
  scout_.reset();
}

ahead::Stats BlockWalker::ahead_stats() const { return scout_ ? scout_->stats() : ahead::Stats{}; }

Result<uint64_t> BlockWalker::read_bits(unsigned n) {
  if (bit_pos_ + n > window_.data_end() * 8) return fail(early_end());
  uint64_t v = 0;
  for (unsigned left = n; left > 0;) {
    uint64_t byte = bit_pos_ / 8;
    TRY(window_.fill(byte));
    unsigned in_byte = 8 - static_cast<unsigned>(bit_pos_ % 8);
    unsigned take = std::min(in_byte, left);
    uint8_t b = window_.byte_at(byte);
    uint64_t bits = (b >> (in_byte - take)) & ((1u << take) - 1);
    v = (v << take) | bits;
    bit_pos_ += take;
    left -= take;
  }
  return v;
}

Result<void> BlockWalker::start_stream() {
  const uint64_t data_end = window_.data_end();
  if (bit_pos_ == data_end * 8) {
    if (bit_pos_ == 0) return fail(with_advice("the file does not start with a bzip2 stream; the archive is damaged"));
    finished_ = true;
    return {};
  }
  window_.cut(bit_pos_ / 8);
  uint64_t at = bit_pos_ / 8;
  auto no_stream_or_trailing = [&] {
    if (at == 0) return Error(with_advice("the file does not start with a bzip2 stream; the archive is damaged"));
    return codecs::trailing_data(data_end - at, at, "bzip2");
  };
  uint64_t b = TRY(read_bits(8));
  if (b == 0) {
    if (at == 0) return fail(no_stream_or_trailing());
    // Zero padding after the last stream is accepted.
    for (uint64_t pos = bit_pos_ / 8; pos < data_end;) {
      TRY(window_.fill(pos));
      for (uint64_t wend = window_.end(); pos < wend; ++pos)
        if (window_.byte_at(pos) != 0) return fail(no_stream_or_trailing());
      bit_pos_ = pos * 8;
      window_.cut(bit_pos_ / 8);
    }
    bit_pos_ = data_end * 8;
    block_start_ = bit_pos_;
    finished_ = true;
    return {};
  }
  if (b == 0x42) {
    uint64_t zh = TRY(read_bits(16));
    if (zh == 0x5A68) {
      uint64_t digit = TRY(read_bits(8));
      if (digit < '1' || digit > '9')
        return fail(
            with_advice(text::format("the bzip2 stream at byte {} has an invalid level; the archive is damaged", at)));
      level_ = static_cast<uint8_t>(digit - '0');
      combined_crc_ = 0;
      at_stream_start_ = false;
      block_start_ = bit_pos_;
      return {};
    }
  }
  return fail(no_stream_or_trailing());
}

Result<void> BlockWalker::finish_stream() {
  uint64_t stored = TRY(read_bits(32));
  if (stored != combined_crc_)
    return fail(with_advice("the bzip2 stream is damaged (combined CRC mismatch); the archive is damaged"));
  unsigned pad = static_cast<unsigned>((8 - bit_pos_ % 8) % 8);
  if (pad) {
    uint64_t bits = TRY(read_bits(pad));
    if (bits != 0) return fail(with_advice("the bzip2 stream has nonzero padding; the archive is damaged"));
  }
  block_start_ = bit_pos_;
  at_stream_start_ = true;
  combined_crc_ = 0;
  return {};
}

bool BlockWalker::prove(uint64_t candidate, uint32_t block_crc) {
  uint64_t src = block_start_ / 8 - window_.offset();
  std::span<const uint8_t> from(window_.data() + src, static_cast<size_t>(window_.end() - block_start_ / 8));
  std::string built =
      one_block_stream(from, static_cast<unsigned>(block_start_ % 8), candidate - block_start_, level_, block_crc);
  size_t produced = 0;
  ahead::Pages out(most_decoded(level_) + 1);
  if (prove_block(built, out, most_decoded(level_), produced) != Proof::Accepted) return false;
  decoded_ = std::move(out);
  out_ = decoded_.data();
  out_size_ = produced;
  read_pos_ = 0;
  return true;
}

Result<void> BlockWalker::accept(Candidate c, uint32_t block_crc) {
  combined_crc_ = ((combined_crc_ << 1) | (combined_crc_ >> 31)) ^ block_crc;
  bit_pos_ = block_start_ = c.bit;
  if (c.stream_end) {
    window_.cut(bit_pos_ / 8);
    TRY(read_bits(48));
    TRY(finish_stream());
  }
  return {};
}

Result<void> BlockWalker::find_block_end(uint32_t block_crc, std::optional<uint64_t> rejected_ahead) {
  const uint64_t start = block_start_;
  const uint64_t data_end = window_.data_end();
  uint64_t limit_byte = search_limit(start, level_);
  CandidateScan scan(start + 80, std::min(limit_byte, data_end) * 8);
  // The whole block is searched here: its bytes in large reads.
  window_.set_read_size(READ_SIZE);
  int candidates = 0;
  for (;;) {
    auto c = scan.next(window_);
    if (!c) {
      window_.set_read_size(scout_ ? HEADER_READ : READ_SIZE);
      return fail(std::move(c.error()));
    }
    if (!*c) break;
    if (++candidates > MAX_CANDIDATES)
      return fail(with_advice(
          text::format("the bzip2 block at bit {} holds more than {} false block signatures; the archive is damaged",
                       start, MAX_CANDIDATES)));
    if (!prove((*c)->bit, block_crc)) continue;
    window_.set_read_size(scout_ ? HEADER_READ : READ_SIZE);
    if (rejected_ahead == (*c)->bit)
      return fail(ahead::readings_differ(text::format("the bzip2 block at bit {}", start)));
    return accept(**c, block_crc);
  }
  window_.set_read_size(scout_ ? HEADER_READ : READ_SIZE);
  if (limit_byte < data_end)
    return fail(with_advice(
        "the bzip2 block is damaged, or larger than any bzip2 compressor writes (no CRC-checked boundary). If it is "
        "not damaged, recompress it with bzip2"));
  return fail(early_end());
}

Result<bool> BlockWalker::take_job(std::optional<uint64_t>& rejected) {
  using State = ahead::JobSlot::State;
  scout_->schedule(block_start_, level_);
  Scouted b;
  std::shared_ptr<ahead::JobSlot> slot = scout_->take(block_start_, b);
  if (!slot) {
    if (std::optional<Error> e = scout_->failure()) return fail(std::move(*e));
    return false;
  }
  auto [filled, state] = slot->wait_result();
  if (state == State::Failed) rejected = b.end.bit;
  if (state != State::Succeeded) return false;
  held_ = std::move(slot);
  out_ = held_->bytes.data();
  out_size_ = filled;
  read_pos_ = 0;
  TRY(accept(b.end, b.crc));
  scout_->count_taken();
  return true;
}

void BlockWalker::delivered() {
  held_.reset();
  decoded_ = ahead::Pages();
  out_ = nullptr;
  out_size_ = 0;
  read_pos_ = 0;
}

Result<size_t> BlockWalker::walk_stream(std::span<uint8_t> buf) {
  for (;;) {
    if (holds_undelivered()) {
      size_t n = std::min(buf.size(), out_size_ - read_pos_);
      std::memcpy(buf.data(), out_ + read_pos_, n);
      read_pos_ += n;
      if (read_pos_ == out_size_) delivered();
      return n;
    }
    if (finished_ || buf.empty()) return size_t{0};
    if (at_stream_start_) {
      TRY(start_stream());
      continue;
    }
    std::optional<uint64_t> rejected;
    if (scout_ && TRY(take_job(rejected))) continue;
    window_.cut(bit_pos_ / 8);
    uint64_t magic = TRY(read_bits(48));
    if (magic == END_MAGIC) {
      TRY(finish_stream());
      continue;
    }
    if (magic != BLOCK_MAGIC)
      return fail(with_advice(
          text::format("the bzip2 block at bit {} has a damaged header; the archive is damaged", block_start_)));
    uint32_t crc = static_cast<uint32_t>(TRY(read_bits(32)));
    TRY(find_block_end(crc, rejected));
  }
}

// ---- a pipe ----

struct PipeWalker::Item {
  uint64_t start = 0;  // the bit of the block magic, or of the end magic
  bool stream_end = false;
  bool new_stream = false;  // the first item of its stream: the combined CRC starts again
  uint8_t level = 9;
  uint32_t crc = 0;  // the block's CRC, or the stream's combined CRC
  Candidate end;     // a block's first candidate end
};

ahead::Limits PipeWalker::pipe_limits() {
  ahead::Limits l = AHEAD_LIMITS;
  // A few blocks beyond one a worker keep them all busy; more would only hold
  // more of the pipe in memory.
  l.queued = std::min<size_t>(l.queued, size_t{std::max(1u, l.workers)} + 4);
  return l;
}

PipeWalker::PipeWalker(codecs::Source input, std::string ends_early, ahead::Limits limits)
    : input_error_(std::make_shared<std::optional<Error>>()),
      window_(
          [input = std::move(input), err = input_error_](uint64_t, std::span<uint8_t> buf) -> Result<size_t> {
            auto n = input(buf);
            if (!n) *err = n.error();
            return n;
          },
          UNKNOWN_END, 0, READ_SIZE, true),
      ends_early_(std::move(ends_early)),
      // The window holds the compressed bytes of every block queued, twice at
      // most before it is cut.
      jobs_(std::make_unique<ahead::Scheduler>(WORKER_NAME, fitted(limits, pipe_walk_memory),
                                               pipe_walk_memory(fitted(limits, pipe_walk_memory)))) {}

PipeWalker::~PipeWalker() { jobs_.reset(); }

ahead::Stats PipeWalker::ahead_stats() const { return jobs_->stats(); }

Error PipeWalker::stopped_error() const {
  if (*input_error_) return **input_error_;
  if (window_.ended()) return codecs::ends_early(ends_early_);
  return codecs::damaged(codecs::BZIP2_DAMAGED);
}

void PipeWalker::cut_window() { window_.cut((queue_.empty() ? scan_bit_ : queue_.front().start) / 8); }

void PipeWalker::fill_queue() {
  // The window's failures read as the decoder's: the input ended, or could not be read.
  auto need = [&](uint64_t byte) -> Result<void> {
    if (window_.fill(byte)) return {};
    return fail(stopped_error());
  };
  jobs_->drop_before(queue_.empty() ? scan_bit_ : queue_.front().start);
  // Items without a job (stream ends) are bounded too, or many small streams
  // would have the whole pipe read ahead.
  while (!scan_stopped_ && !jobs_->full() && queue_.size() < 2 * jobs_->limits().queued) {
    auto found = [&]() -> Result<bool> {
      if (scan_at_stream_start_) {
        uint64_t at = scan_bit_ / 8;
        // The end of the input between streams is the clean end.
        auto present = window_.fill(at);
        if (!present && window_.ended() && !*input_error_ && window_.end() == at) return false;
        if (!present) return fail(stopped_error());
        static constexpr char HEADER[] = "BZh";
        for (uint64_t k = 0; k < 4; ++k) {
          TRY(need(at + k));
          uint8_t b = window_.byte_at(at + k);
          if (k < 3 ? b != static_cast<uint8_t>(HEADER[k]) : (b < '1' || b > '9')) {
            if (at == 0) return fail(codecs::damaged(codecs::BZIP2_DAMAGED));
            // After a whole stream: padding or other data, told once the
            // streams before it are handed on.
            after_streams_ = at;
            return false;
          }
        }
        scan_level_ = static_cast<uint8_t>(window_.byte_at(at + 3) - '0');
        scan_bit_ = 8 * (at + 4);
        scan_at_stream_start_ = false;
        scan_new_stream_ = true;
        return true;
      }
      // The magic and the CRC after it.
      TRY(need((scan_bit_ + 79) / 8));
      Item item;
      item.start = scan_bit_;
      item.level = scan_level_;
      item.new_stream = std::exchange(scan_new_stream_, false);
      uint64_t magic = window_.bits48(scan_bit_);
      item.crc = static_cast<uint32_t>(window_.bits48(scan_bit_ + 32) & 0xFFFFFFFF);
      if (magic == END_MAGIC) {
        // The combined CRC, then padding to a byte, which the decoder does not look at.
        item.stream_end = true;
        queue_.push_back(item);
        scan_bit_ = (scan_bit_ + 80 + 7) / 8 * 8;
        scan_at_stream_start_ = true;
        return true;
      }
      if (magic != BLOCK_MAGIC) return fail(codecs::damaged(codecs::BZIP2_DAMAGED));
      CandidateScan scan(scan_bit_ + 80, search_limit(scan_bit_, scan_level_) * 8);
      auto next = scan.next(window_);
      if (!next) return fail(stopped_error());
      std::optional<Candidate> c = *next;
      if (!c) return fail(stopped_error());
      item.end = *c;
      uint64_t first = scan_bit_ / 8, last = (c->bit - 1) / 8;
      size_t size = static_cast<size_t>(last - first + 1);
      if (!jobs_->room_for(job_memory(size, scan_level_))) {
        // No room now: the walk takes the block when it gets there.
        scan_new_stream_ = item.new_stream;
        return false;
      }
      auto bytes = std::make_shared<const std::vector<uint8_t>>(window_.data() + (first - window_.offset()),
                                                                window_.data() + (last + 1 - window_.offset()));
      Scouted b{item.level, item.crc, item.end};
      uint64_t start = scan_bit_;
      auto work = [bytes = std::move(bytes), start, b](ahead::JobSlot& slot, const ahead::Cancel&) mutable {
        return decode_job(bytes, start, b, slot);
      };
      if (!jobs_->schedule(start, job_memory(size, scan_level_), std::move(work))) {
        scan_new_stream_ = item.new_stream;
        return false;
      }
      queue_.push_back(item);
      scan_bit_ = c->bit;
      return true;
    }();
    if (!found) {
      scan_stopped_ = true;
      scan_error_ = std::move(found.error());
      return;
    }
    if (!*found) {
      // The clean end, or no room: either way the walk goes on with what is queued.
      if (scan_at_stream_start_) scan_stopped_ = true;
      return;
    }
  }
}

Result<void> PipeWalker::prove_front(const Item& item) {
  // Every candidate from the block's start on, proved on this thread: the
  // job refused its boundary, or gave no verdict.
  CandidateScan scan(item.start + 80, search_limit(item.start, item.level) * 8);
  // A candidate that did not prove makes the block damaged, wherever the
  // input ends; none at all before the input ends, a cut stream.
  int candidates = 0;
  auto none_proved = [&] { return candidates > 0 ? codecs::damaged(codecs::BZIP2_DAMAGED) : stopped_error(); };
  for (; candidates < MAX_CANDIDATES; ++candidates) {
    auto c = scan.next(window_);
    if (!c) return fail(*input_error_ ? **input_error_ : none_proved());
    if (!*c) break;
    uint64_t src = item.start / 8 - window_.offset();
    std::span<const uint8_t> from(window_.data() + src, static_cast<size_t>(window_.end() - item.start / 8));
    std::string built =
        one_block_stream(from, static_cast<unsigned>(item.start % 8), (*c)->bit - item.start, item.level, item.crc);
    size_t produced = 0;
    ahead::Pages out(most_decoded(item.level) + 1);
    if (prove_block(built, out, most_decoded(item.level), produced) != Proof::Accepted) continue;
    decoded_ = std::move(out);
    out_ = decoded_.data();
    out_size_ = produced;
    read_pos_ = 0;
    if ((*c)->bit != item.end.bit || queue_.size() == 1) {
      // The scan went on from another boundary: it starts again from this one.
      jobs_->drop_all();
      queue_.clear();
      scan_bit_ = (*c)->bit;
      scan_level_ = item.level;
      scan_at_stream_start_ = false;
      scan_new_stream_ = false;
      scan_stopped_ = false;
      scan_error_.reset();
    } else {
      queue_.pop_front();
    }
    return {};
  }
  return fail(none_proved());
}

Result<void> PipeWalker::walk_front() {
  using State = ahead::JobSlot::State;
  Item item = queue_.front();
  if (item.new_stream) combined_crc_ = 0;
  if (item.stream_end) {
    if (item.crc != combined_crc_) return fail(codecs::damaged(codecs::BZIP2_DAMAGED));
    queue_.pop_front();
    return {};
  }
  std::shared_ptr<ahead::JobSlot> slot = jobs_->front(item.start);
  State state = State::Abandoned;
  size_t filled = 0;
  if (slot) std::tie(filled, state) = slot->wait_result();
  if (state == State::Succeeded) {
    held_ = std::move(slot);
    out_ = held_->bytes.data();
    out_size_ = filled;
    read_pos_ = 0;
    jobs_->count_taken();
    queue_.pop_front();
  } else {
    TRY(prove_front(item));
  }
  combined_crc_ = ((combined_crc_ << 1) | (combined_crc_ >> 31)) ^ item.crc;
  return {};
}

// Zero padding to the end of the input is the clean end, as it is in a file;
// anything else is counted to the end and told as data after the streams.
Result<size_t> PipeWalker::read_after_streams() {
  const uint64_t at = *after_streams_;
  after_streams_.reset();
  bool zeros = true;
  uint64_t pos = at;
  for (;;) {
    auto present = window_.fill(pos);
    if (!present) {
      if (*input_error_) return fail(**input_error_);
      if (window_.ended() && window_.end() == pos) break;
      return fail(std::move(present.error()));
    }
    for (const uint64_t end = window_.end(); pos < end; ++pos) zeros = zeros && window_.byte_at(pos) == 0;
    window_.cut(pos);
  }
  if (zeros) return size_t{0};
  return fail(codecs::trailing_data(pos - at, at, "bzip2"));
}

Result<size_t> PipeWalker::read(std::span<uint8_t> out) {
  for (;;) {
    if (read_pos_ < out_size_) {
      size_t n = std::min(out.size(), out_size_ - read_pos_);
      std::memcpy(out.data(), out_ + read_pos_, n);
      read_pos_ += n;
      if (read_pos_ == out_size_) {
        held_.reset();
        decoded_ = ahead::Pages();
        out_ = nullptr;
        out_size_ = read_pos_ = 0;
      }
      return n;
    }
    if (out.empty()) return size_t{0};
    fill_queue();
    if (queue_.empty()) {
      if (scan_error_) return fail(*scan_error_);
      if (after_streams_) return read_after_streams();
      if (scan_stopped_) return size_t{0};
      // No room for the block at the scan: the walk takes it itself.
      Item item;
      item.start = scan_bit_;
      item.level = scan_level_;
      item.new_stream = std::exchange(scan_new_stream_, false);
      item.crc = static_cast<uint32_t>(window_.bits48(scan_bit_ + 32) & 0xFFFFFFFF);
      item.end.bit = UINT64_MAX;
      queue_.push_back(item);
    }
    TRY(walk_front());
    cut_window();
  }
}

}  // namespace kestrune::inline archive::bzip2

// ---- the reader ----

namespace kestrune::inline archive::bzip2 {

namespace {

class WalkerSource final : public raw::ByteSource {
 public:
  explicit WalkerSource(std::unique_ptr<BlockWalker> w) : w_(std::move(w)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return w_->walk_stream(buf); }
  bool at_restart_point() const override { return w_->at_restart_point(); }
  BlockWalker& walker() { return *w_; }

 private:
  std::unique_ptr<BlockWalker> w_;
};

}  // namespace

Result<std::unique_ptr<stream::DecodePass>> Bzip2Reader::start_pass(uint32_t) const {
  return std::unique_ptr<stream::DecodePass>(std::make_unique<raw::StreamPass<Bzip2Reader>>(*this));
}

Result<std::unique_ptr<stream::StreamCursor>> Bzip2Reader::open_cursor(const stream::Resume* at) const {
  auto c = TRY(open_at(*this, at));
  return std::unique_ptr<stream::StreamCursor>(std::move(c));
}

Result<std::unique_ptr<Bzip2Cursor>> open_at(const Bzip2Reader& reader, const stream::Resume* at) {
  const storage::ArchiveStorage& s = *reader.archive_storage();
  uint64_t end = raw::data_end(s, reader.tail());
  WalkStart start;
  if (at) {
    if (!at->stream) return fail(raw::NOT_A_STREAM_POINT);
    const stream::StreamPoint& sp = *at->stream;
    if (sp.kind != stream::StreamKind::Bzip2) return fail(raw::other_kind_refusal(sp.kind));
    if (!sp.at.is<stream::TarAt::File>() && at->written != 0)
      return fail("the journal's resume point claims a file is open where none is; the archive will not be modified");
    if (!sp.combined_crc)
      return fail("the journal lacks the bzip2 combined CRC; restore the original journal before resuming");
    if (!sp.level) return fail("the journal lacks the bzip2 level; restore the original journal before resuming");
    if (at->bit / 8 > end || *sp.level < 1 || *sp.level > 9 ||
        (sp.member_start && (at->bit % 8 != 0 || *sp.combined_crc != 0)))
      return fail(
          "the journal's bzip2 resume point is inconsistent; the archive was not changed. Restore the original "
          "journal before resuming");
    start = WalkStart{at->bit, *sp.level, *sp.combined_crc, sp.member_start};
  }
  auto walker = std::make_unique<BlockWalker>(raw::storage_read_at(s, reader.tail()), end, start, true);
  BlockWalker& w = *walker;
  auto source = std::make_unique<WalkerSource>(std::move(walker));
  const raw::StreamContent& content = reader.stream_summary().content;
  if (content.single)
    return std::make_unique<Bzip2Cursor>(
        raw::CursorCore::single(std::move(source), content.name, content.size, at ? at->written : 0), w);
  if (!at) return std::make_unique<Bzip2Cursor>(raw::CursorCore::tar(std::move(source)), w);
  auto core = TRY(raw::CursorCore::tar_at(std::move(source), at->stream->at, at->stream->tar_pos, at->written));
  return std::make_unique<Bzip2Cursor>(std::move(core), w);
}

Result<stream::Resume> check_resume_point(const BlockWalker& walker, const raw::CursorPosition& pos) {
  if (!walker.at_restart_point()) return fail("the bzip2 stream cannot be resumed here");
  stream::Resume r;
  r.written = pos.written;
  r.bit = walker.block_start();
  stream::StreamPoint sp;
  sp.kind = stream::StreamKind::Bzip2;
  sp.member_start = walker.at_stream_start();
  sp.level = walker.level();
  sp.combined_crc = walker.combined_crc();
  sp.tar_pos = pos.tar_pos;
  sp.at = pos.at;
  r.stream = std::move(sp);
  return r;
}

std::optional<uint64_t> restart_byte(const BlockWalker& walker) {
  if (!walker.at_restart_point()) return std::nullopt;
  return walker.block_start() / 8;
}

Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s) {
  BlockWalker w(raw::storage_read_at(s, nullptr), raw::data_end(s, nullptr));
  std::vector<uint8_t> out(512);
  size_t filled = 0;
  while (filled < out.size()) {
    size_t n = TRY(w.walk_stream(std::span<uint8_t>(out.data() + filled, out.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

Result<raw::Opened<Bzip2Reader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                             std::shared_ptr<const storage::SavedTail> tail) {
  std::string name = raw::archive_name(*s);
  auto built = [&]() -> Result<raw::Opened<Bzip2Reader>> {
    uint64_t end = raw::data_end(*s, tail);
    raw::start_reading(*s, end, at);
    raw::StreamContent content;
    if (single) content = TRY(raw::single_content(*s, at, SUFFIXES));
    auto reader =
        std::make_shared<Bzip2Reader>(s, tail, at ? std::optional<stream::Resume>(*at) : std::nullopt, content);
    auto listing = TRY(reader->take_listing(at, single));
    return raw::Opened<Bzip2Reader>{reader, raw::unit_of_listing(std::move(listing)),
                                    single ? archive::Kind::Bz2 : archive::Kind::TarBz2, end};
  }();
  if (!built) return fail(raw::as_damage(std::move(built.error())).context("checking {} (nothing was changed)", name));
  return built;
}

Result<raw::Opened<Bzip2Reader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                       std::shared_ptr<const storage::SavedTail> tail) {
  return raw::with_single_file_advice(open_reader(std::move(s), at, true, std::move(tail)));
}

}  // namespace kestrune::inline archive::bzip2
