/*
 * Decodes .xz archives block by block and hands the bytes to the shared tar or single-file cursor.
 * open_reader scans the stream's structure, checks any journal point against it, and lists the
 * entries; open_at then builds a cursor over an XzBlockWalk. The walk goes through the blocks in
 * order, taking each from a worker that decoded it ahead or else decoding it itself through a
 * BlockChain, a raw liblzma decoder fed with that block's compressed bytes. A block's last bytes
 * are handed on once its stored check has been compared, and the gap before the next block is
 * where decoding can restart. A worker reports failure without a text, so the walk decodes that
 * block again to produce the error.
 */
#include "core/archive/filter/xz.hpp"
#include "core/base/arith.hpp"
#include "core/base/thresholds.hpp"

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/archive/io/adapters.hpp"
#include "core/archive/tar/tar.hpp"

namespace kestrune::inline archive::xz {

// A head shorter than the magic is turned down by the size test, before memcmp could read past its
// end.
bool bid(std::span<const uint8_t> head) {
  static constexpr uint8_t MAGIC[] = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
  return head.size() >= sizeof MAGIC && std::memcmp(head.data(), MAGIC, sizeof MAGIC) == 0;
}

namespace {

constexpr const char* INCONSISTENT = "the journal's resume point is inconsistent; the archive will not be modified";
constexpr const char* NO_STREAM = "the archive holds no xz stream";

// The two wrappers decide how a failure is classed: damaged() marks the archive's bytes as bad,
// refused() marks a format feature that is not supported.
Error damaged(Fault fault, std::string text) { return Error::wrap(DamagedData{fault}, Error(std::move(text))); }
Error refused(std::string text) { return Error::wrap(Unsupported{}, Error(std::move(text))); }

// Expects a failure code: BlockChain::read deals with LZMA_OK, LZMA_STREAM_END and LZMA_BUF_ERROR
// before it calls this. Running out of memory becomes ENOMEM, so that it is not reported as damage
// to the archive.
Error decoder_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return Error::from_errno(ENOMEM);
    case LZMA_OPTIONS_ERROR:
      return refused("the block's filter options are not supported");
    case LZMA_DATA_ERROR:
      return damaged(Fault::Decode, "compressed data is corrupt");
    default:
      return damaged(Fault::Decode, text::format("the decoder failed (liblzma code {})", static_cast<int>(ret)));
  }
}

// A match cannot reach back before the start of its block, so a dictionary larger than the decoded
// block would waste memory. A filter naming 8 MiB on a block of 10001 bytes gives 10001, rounded
// up to a multiple of 16: 10016. build_chain refuses oversized dictionaries before calling this,
// which keeps the rounded value within the 32 bits of dict_size.
uint64_t lzma2_dictionary(const xz_index::XzFilter& f, uint64_t uncompressed) {
  uint64_t d = std::min<uint64_t>({f.value, std::max<uint64_t>(4096, uncompressed), 0xFFFFFFFFull});
  return (d + 15) & ~uint64_t{15};
}

// Dictionaries in pages of their own, which go back to the system with the
// chain whichever thread ends it.
const lzma_allocator MAPPED = {[](void*, size_t nmemb, size_t size) -> void* {
                                 // The product below would wrap for huge counts and yield too
                                 // small a mapping. Null makes liblzma report LZMA_MEM_ERROR,
                                 // which decoder_error turns into ENOMEM.
                                 if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
                                 return ahead::map_alloc(nmemb * size);
                               },
                               [](void*, void* p) { ahead::map_free(p); }, nullptr};

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot
// truncate it.
std::string hex_id(uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

}  // namespace

// ---- checks ----

void reset_check(CheckState& c, xz_index::CheckKind kind) {
  // Must run before the first update_check of a block: it clears what the previous block left and
  // creates the SHA-256 state, which update_check and finish_check dereference without a test.
  c.kind = kind;
  c.crc32 = 0;
  c.crc64 = 0;
  c.sha.reset();
  if (kind == xz_index::CheckKind::Sha256) c.sha.emplace();
}

// Bytes must arrive in stream order, in pieces of any size, since each CRC call continues from the
// previous value. The kinds None and Other accumulate nothing.
void update_check(CheckState& c, std::span<const uint8_t> bytes) {
  switch (c.kind) {
    case xz_index::CheckKind::Crc32:
      c.crc32 = lzma_crc32(bytes.data(), bytes.size(), c.crc32);
      break;
    case xz_index::CheckKind::Crc64:
      c.crc64 = lzma_crc64(bytes.data(), bytes.size(), c.crc64);
      break;
    case xz_index::CheckKind::Sha256:
      c.sha->update(bytes.data(), bytes.size());
      break;
    default:
      break;
  }
}

// Gives the check in the byte order the file stores, so that callers can compare vectors directly.
// CRCs come out lowest byte first: 0x11223344 becomes 44 33 22 11. None gives an empty vector,
// which equals the empty one read_check returns; Other gives one too, so callers must turn that
// kind away themselves.
std::vector<uint8_t> finish_check(CheckState& c) {
  std::vector<uint8_t> out;
  switch (c.kind) {
    case xz_index::CheckKind::Crc32:
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(c.crc32 >> (8 * i)));
      break;
    case xz_index::CheckKind::Crc64:
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(c.crc64 >> (8 * i)));
      break;
    case xz_index::CheckKind::Sha256: {
      sha::Digest d = c.sha->finish();
      out.assign(d.begin(), d.end());
      break;
    }
    default:
      break;
  }
  return out;
}

Result<std::optional<std::vector<uint8_t>>> read_check(storage::StorageReader& r, const xz_index::XzBlock& b,
                                                       const xz_index::XzCheck& check) {
  // There are three outcomes: an error when the read fails, an empty optional when the padding
  // holds a byte that is not zero, and otherwise the stored check, which may be an empty vector.
  size_t n = 0;
  switch (check.kind) {
    case xz_index::CheckKind::None:
      n = 0;
      break;
    case xz_index::CheckKind::Crc32:
      n = 4;
      break;
    case xz_index::CheckKind::Crc64:
      n = 8;
      break;
    case xz_index::CheckKind::Sha256:
      n = 32;
      break;
    case xz_index::CheckKind::Other:
      n = check.size;
      break;
  }
  // The padding that rounds the compressed data up to 4 bytes lies right before the check.
  const uint64_t data_end = b.data_start + b.compressed;
  // With the data ending at byte 1013 and the check at 1016, the padding is 3 bytes; it is 0 when
  // the data already ends on a multiple of 4.
  const size_t padding = static_cast<size_t>(b.check_at - data_end);
  std::vector<uint8_t> out(padding + n);
  // No padding and no check means nothing to read. The optional returned here holds an empty
  // vector, which is not the empty optional that reports bad padding.
  if (out.empty()) return out;
  r.seek(data_end);
  TRY(storage::reader_read_exact(r, out));
  if (std::any_of(out.begin(), out.begin() + static_cast<ptrdiff_t>(padding), [](uint8_t v) { return v != 0; }))
    return std::optional<std::vector<uint8_t>>();
  // Padding and check were fetched in one read; dropping the padding leaves just the check's bytes
  // for the comparison.
  out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(padding));
  return out;
}

// ---- the decoder chain ----

struct BlockChain::State {
  // The input buffer is no larger than the block's compressed data needs, but holds at least one
  // byte: a read into an empty buffer would return 0, which read() takes for the end of the input.
  State(storage::StorageReader reader, uint64_t compressed, std::shared_ptr<const std::atomic<bool>> cancel)
      : input(std::move(reader), compressed, std::move(cancel)),
        inbuf(static_cast<size_t>(std::clamp<uint64_t>(compressed, 1, DECODE_BUFFER))) {}
  // Also correct when lzma_raw_decoder failed or was not reached, because lzma_end accepts a
  // stream that is merely initialised.
  ~State() { lzma_end(&strm); }
  storage::BlockReader input;
  std::vector<uint8_t> inbuf;
  lzma_stream strm = LZMA_STREAM_INIT;
  // Set once the block's compressed bytes are used up; from then on liblzma is called with
  // LZMA_FINISH and the input is not read again.
  bool input_done = false;
  // Set when liblzma has seen the end marker. It separates a finished block from one whose input
  // ran out, as both make read() return 0.
  bool ended = false;
};

BlockChain::BlockChain(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here, where State is a complete type, as its unique_ptr needs in order to delete it.
BlockChain::~BlockChain() = default;

// Fills the buffer unless the data ends first, so a short count means either the end marker or
// compressed data that ran out. Telling these apart is left to finish().
Result<size_t> BlockChain::read(std::span<uint8_t> buf) {
  State& s = *s_;
  if (s.ended || buf.empty()) return size_t{0};
  s.strm.next_out = buf.data();
  s.strm.avail_out = buf.size();
  for (;;) {
    // Refills once liblzma has consumed all it was given, since next_in points into inbuf and a
    // new read overwrites it.
    if (s.strm.avail_in == 0 && !s.input_done) {
      size_t n = TRY(s.input.read(s.inbuf));
      if (n == 0) s.input_done = true;
      s.strm.next_in = s.inbuf.data();
      s.strm.avail_in = n;
    }
    lzma_ret ret = lzma_code(&s.strm, s.input_done ? LZMA_FINISH : LZMA_RUN);
    size_t produced = buf.size() - s.strm.avail_out;
    if (ret == LZMA_STREAM_END) {
      s.ended = true;
      return produced;
    }
    // No progress is possible: the compressed data ran out before its end.
    if (ret == LZMA_BUF_ERROR) return produced;
    // Bytes produced in this call before the error are not reported, so the caller must not use
    // what the buffer holds.
    if (ret != LZMA_OK) return fail(decoder_error(ret));
    if (s.strm.avail_out == 0) return produced;
  }
}

// Call it when the expected number of bytes has been read. The caller's last read may have filled
// its buffer before liblzma reached the end marker, so one more byte is asked for: this drives the
// decoder to the marker and also exposes a block that decodes to more than was declared.
Result<void> BlockChain::finish() {
  uint8_t one = 0;
  size_t n = TRY(read(std::span<uint8_t>(&one, 1)));
  if (n > 0) return fail(damaged(Fault::Decode, "it decodes to more bytes than its container says"));
  if (!s_->ended) return fail(damaged(Fault::Decode, "its compressed data ends before its end marker"));
  // Input left over can sit in two places: in inbuf, already read but not consumed, or still
  // unread in the storage. Both must be empty for the block's compressed size to be right.
  if (s_->strm.avail_in != 0 || s_->input.remaining() != 0)
    return fail(damaged(Fault::Decode, "its compressed data goes on after its end marker"));
  return {};
}

Result<std::unique_ptr<BlockChain>> build_chain(const xz_index::XzBlock& b, storage::StorageReader reader,
                                                std::shared_ptr<const std::atomic<bool>> cancel) {
  // Refusals are checked from the filter applied first when decoding.
  for (size_t k = b.filters.size(); k-- > 0;) {
    const xz_index::XzFilter& f = b.filters[k];
    switch (f.kind) {
      case xz_index::FilterKind::Lzma2:
        // Checked against the value the filter names, before it is cut down to the block's size,
        // so a small block naming a huge dictionary is refused as well.
        if (f.value > xz_index::MAX_DICTIONARY)
          return fail(refused("a block of the archive names an LZMA2 dictionary beyond 1 GiB, which is not supported"));
        break;
      case xz_index::FilterKind::Other:
        return fail(refused("a block of the archive uses an xz filter that is not supported"));
      case xz_index::FilterKind::Bcj:
        if (f.id < xz_index::FILTER_BCJ_FIRST || f.id > xz_index::FILTER_BCJ_LAST)
          return fail(text::format("{} is not a BCJ filter architecture, and it parses as one", hex_id(f.id)));
        // liblzma of this build has no RISC-V filter.
        if (!lzma_filter_decoder_is_supported(f.id))
          return fail(refused("a block of the archive uses an xz filter that is not supported"));
        break;
      case xz_index::FilterKind::Delta:
        break;
    }
  }
  // Bounds the arrays below, and refuses a block without a filter.
  if (b.filters.empty() || b.filters.size() > LZMA_FILTERS_MAX)
    return fail(refused("a block of the archive uses an xz filter that is not supported"));

  // One element more than the longest chain, for the terminator. The entries point into the option
  // arrays, which are locals, so they must stay in place until lzma_raw_decoder has read them.
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_options_lzma lzma_opts[LZMA_FILTERS_MAX];
  lzma_options_delta delta_opts[LZMA_FILTERS_MAX];
  lzma_options_bcj bcj_opts[LZMA_FILTERS_MAX];
  size_t n = 0;
  // liblzma takes the filters in the order the block lists them, for decoding too, hence forwards
  // here although the refusals above were tested backwards.
  for (const xz_index::XzFilter& f : b.filters) {
    filters[n].id = f.id;
    switch (f.kind) {
      case xz_index::FilterKind::Lzma2:
        // The preset gives every field a defined value; the dictionary size is then replaced by
        // the one for this block.
        lzma_lzma_preset(&lzma_opts[n], 0);
        lzma_opts[n].dict_size = static_cast<uint32_t>(lzma2_dictionary(f, b.uncompressed));
        filters[n].options = &lzma_opts[n];
        break;
      case xz_index::FilterKind::Delta:
        delta_opts[n] = lzma_options_delta{};
        delta_opts[n].type = LZMA_DELTA_TYPE_BYTE;
        delta_opts[n].dist = f.value;
        filters[n].options = &delta_opts[n];
        break;
      default:
        // Bcj is the one kind that gets here: the loop above has returned for Other.
        bcj_opts[n] = lzma_options_bcj{};
        bcj_opts[n].start_offset = f.value;
        filters[n].options = &bcj_opts[n];
        break;
    }
    ++n;
  }
  filters[n].id = LZMA_VLI_UNKNOWN;
  filters[n].options = nullptr;

  // The reader has to stand at the compressed data before it is moved into the state, because the
  // chain reads on from there.
  reader.seek(b.data_start);
  auto state = std::make_unique<BlockChain::State>(std::move(reader), b.compressed, std::move(cancel));
  // Set before the decoder is created, as liblzma must free its memory with the same allocator
  // that provided it.
  state->strm.allocator = &MAPPED;
  lzma_ret ret = lzma_raw_decoder(&state->strm, filters);
  if (ret != LZMA_OK) return fail(decoder_error(ret));
  return std::unique_ptr<BlockChain>(new BlockChain(std::move(state)));
}

// What a job for this block is expected to hold, for the scheduler to reserve. A block of 64 MiB
// with an 8 MiB dictionary counts as 72 MiB plus the input buffer, which is at most DECODE_BUFFER.
uint64_t memory_estimate(const xz_index::XzBlock& b) {
  // The decoded block, and the chain's buffer of compressed bytes.
  uint64_t est = b.uncompressed + std::clamp<uint64_t>(b.compressed, 1, DECODE_BUFFER);
  for (const xz_index::XzFilter& f : b.filters) {
    if (f.kind != xz_index::FilterKind::Lzma2) continue;
    uint64_t d = std::min<uint64_t>(
        {f.value, std::max<uint64_t>(4096, b.uncompressed), 0xFFFFFFFFull, xz_index::MAX_DICTIONARY});
    // A sum that wraps becomes the largest value, so that an enormous block does not pass for a
    // small one.
    est = est + d < est ? UINT64_MAX : est + d;
  }
  return est;
}

// ---- decoding ahead ----

namespace {

// Decodes one whole block into its slot and verifies its check.
ahead::JobSlot::State decode_job(const xz_index::XzBlock& b, const WalkInput& input, const xz_index::XzCheck& check,
                                 ahead::JobSlot& slot, const ahead::Cancel& cancel) {
  using State = ahead::JobSlot::State;
  // Every failure in this job is a bare state with no text; read_job decodes the block again on
  // the walk's own thread to find out what to say.
  auto chain = build_chain(b, storage::new_reader(*input.storage, input.tail), cancel);
  if (!chain) return State::Failed;
  CheckState state;
  reset_check(state, check.kind);
  {
    std::lock_guard lk(slot.lock);
    // Room for the whole block is put in place before anything is published, so read_job can copy
    // from any published offset.
    slot.bytes = ahead::Pages(static_cast<size_t>(b.uncompressed));
  }
  // Decoded straight into the slot: the walk reads only what is published.
  uint8_t* out = slot.bytes.data();
  uint64_t done = 0;
  while (done < b.uncompressed) {
    // Looked at before each piece, so a job nobody wants any more stops after at most
    // DECODE_BUFFER further bytes.
    if (cancel->load() || slot.dropped.load()) return State::Abandoned;
    size_t want = static_cast<size_t>(std::min<uint64_t>(b.uncompressed - done, DECODE_BUFFER));
    auto got = (*chain)->read(std::span<uint8_t>(out + done, want));
    if (!got) return cancel->load() ? State::Abandoned : State::Failed;
    // The data ended before the declared size. Without this the loop would not end.
    if (*got == 0) return State::Failed;
    update_check(state, std::span<const uint8_t>(out + done, *got));
    done += *got;
    // The walk may hand these bytes on before the block's check is known. What it holds back until
    // the job has succeeded is the block's last piece.
    slot.publish(*got);
  }
  if (!(*chain)->finish()) return State::Failed;
  // Failing here sends the block to the walk, where verify_block gives the refusal its wording.
  if (check.kind == xz_index::CheckKind::Other) return State::Failed;
  storage::StorageReader r = storage::new_reader(*input.storage, input.tail);
  auto stored = read_check(r, b, check);
  return stored && *stored && **stored == finish_check(state) ? State::Succeeded : State::Failed;
}

}  // namespace

void XzBlockWalk::schedule_ahead(size_t current) {
  // Moves past blocks the walk has already dealt with. If block 3 is empty, scheduling stops there
  // with next_ at 3; when the walk has passed it and calls with 4, scheduling goes on from block
  // 4.
  next_ = std::max(next_, current);
  while (next_ < blocks_.size() && !ahead_->full()) {
    const xz_index::XzBlock& b = blocks_[next_];
    // An empty block or one whose header was not read gets no job; the walk meets it in its turn
    // and verifies or refuses it there.
    if (!b.header_read || b.uncompressed == 0) return;
    // The block, the input and the check kind are copied into the job, so it does not refer to the
    // walk's own members while it runs on another thread.
    auto work = [b, input = input_, check = check_](ahead::JobSlot& slot, const ahead::Cancel& cancel) {
      return decode_job(b, input, check, slot, cancel);
    };
    // next_ stays where it is when the scheduler declines, so the same block is offered again at
    // the next call.
    if (!ahead_->schedule(next_, memory_estimate(b), std::move(work))) return;
    ++next_;
  }
}

// ---- the walk ----

XzBlockWalk::XzBlockWalk(WalkInput input, std::vector<xz_index::XzBlock> blocks, xz_index::XzCheck check, size_t first,
                         bool decode_ahead, ahead::Limits limits)
    : input_(std::move(input)), blocks_(std::move(blocks)), check_(check), index_(first) {
  // Without a scheduler the walk decodes each block itself, on the caller's thread.
  if (decode_ahead) ahead_ = std::make_unique<ahead::Scheduler>(WORKER_NAME, limits);
}

XzBlockWalk::~XzBlockWalk() {
  // The workers end before the slots and the storage they use go.
  ahead_.reset();
}

bool XzBlockWalk::at_restart_point() const {
  // True between two blocks: one has been verified, the next is not begun, and there is a next
  // one. passed_block_ keeps the walk from reporting the place where it started.
  return passed_block_ && !chain_ && !job_ && !finished_ && index_ < blocks_.size();
}

AheadStats XzBlockWalk::ahead_stats() const { return ahead_ ? ahead_->stats() : AheadStats{}; }

// Begins the block from its first byte with a fresh check, so a caller replacing a job halfway
// must decode again what was already delivered.
Result<void> XzBlockWalk::start_inline(const xz_index::XzBlock& b) {
  chain_ = TRY(build_chain(b, storage::new_reader(*input_.storage, input_.tail)));
  reset_check(state_, check_.kind);
  return {};
}

void XzBlockWalk::block_done() {
  // Noted before job_ is cleared. A block that read_job had to decode again has no job by now and
  // is not counted as taken.
  bool from_job = job_ != nullptr;
  chain_.reset();
  job_.reset();
  // Advanced before the calls below, so that drop_before covers the finished block's own slot and
  // makes room for new jobs.
  ++index_;
  left_ = 0;
  passed_block_ = true;
  if (ahead_) {
    if (from_job) ahead_->count_taken();
    // A block decoded again here held its job's reservation until now.
    ahead_->drop_before(index_);
    schedule_ahead(index_);
  }
}

// For blocks the walk decoded itself; decode_job does the same for its own. The end of the
// compressed data is tested before the check, so a wrong length is reported as such and not as a
// failed check.
Result<void> XzBlockWalk::verify_block() {
  size_t number = index_ + 1;
  if (chain_) {
    auto end = chain_->finish();
    if (!end) return fail(std::move(end.error()).context("decoding the archive's block {}", number));
  }
  if (check_.kind == xz_index::CheckKind::Other)
    return fail(
        refused("the archive's blocks are checked with a kind Kestrune does not verify, which is not supported"));
  storage::StorageReader r = storage::new_reader(*input_.storage, input_.tail);
  auto stored = read_check(r, blocks_[index_], check_);
  if (!stored) return fail(std::move(stored.error()).context("reading the check of the archive's block {}", number));
  if (!*stored)
    return fail(damaged(Fault::Decode, text::format("the archive's block {} is padded with bytes that are not zero; it "
                                                    "is damaged",
                                                    number)));
  // A block checked with none has nothing stored and nothing to compare.
  if (**stored != finish_check(state_))
    return fail(damaged(Fault::Checksum, text::format("the archive's block {} fails its {} check; it is damaged",
                                                      number, xz_index::check_name(check_.kind))));
  return {};
}

Result<size_t> XzBlockWalk::read_inline(std::span<uint8_t> buf) {
  size_t number = index_ + 1;
  // Does not ask for more than the block declares; surplus bytes are found by finish().
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
  auto got = chain_->read(buf.first(want));
  if (!got) return fail(std::move(got.error()).context("decoding the archive's block {}", number));
  if (*got == 0)
    return fail(damaged(Fault::Decode,
                        text::format("the archive's block {} decodes {} bytes short of what its container says; it is "
                                     "damaged",
                                     number, left_)));
  update_check(state_, buf.first(*got));
  left_ -= *got;
  if (left_ == 0) {
    // Runs before the count is returned, so when the check fails the caller gets an error in place
    // of the block's last bytes.
    TRY(verify_block());
    block_done();
  }
  return *got;
}

// Copies from the job's slot, or returns an empty optional after putting an inline chain in its
// place at the same position, with which walk_blocks carries on.
Result<std::optional<size_t>> XzBlockWalk::read_job(std::span<uint8_t> buf) {
  using State = ahead::JobSlot::State;
  ahead::JobSlot& slot = *job_;
  size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
  bool last = k == left_;
  // An offset from the block's start. With 60 of 100 bytes delivered and room for 16, it waits for
  // 76; with room for 64, k is 40, which is the last piece, and it waits for the job's result.
  size_t want = static_cast<size_t>(delivered_) + k;
  auto [filled, state] = last ? slot.wait_result() : slot.wait_for(want);
  bool have = filled >= want;
  if (!have || (last && state != State::Succeeded)) {
    // Decode the block here, so that its failure is told with its own text.
    // The bytes the job handed on already must come out the same again: the
    // job may have failed its check because a read returned wrong bytes. The
    // job stays queued until the block is done: its reservation covers the
    // walk's own chain.
    const xz_index::XzBlock& b = blocks_[index_];
    uint64_t redo = delivered_;
    // job_ is cleared so that walk_blocks turns to the chain, while this pointer keeps the slot
    // alive for the comparison below.
    const std::shared_ptr<ahead::JobSlot> handed = std::exchange(job_, nullptr);
    TRY(start_inline(b));
    // With nothing delivered yet the loop below does not run, and the buffer is a single byte.
    std::vector<uint8_t> scratch(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(redo, 1), DECODE_BUFFER)));
    uint64_t done = 0;
    while (done < redo) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(scratch.size(), redo - done));
      auto got = chain_->read(std::span<uint8_t>(scratch.data(), n));
      if (!got) return fail(std::move(got.error()).context("decoding the archive's block {}", index_ + 1));
      if (*got == 0)
        return fail(damaged(Fault::Decode, text::format("the archive's block {} decodes {} bytes short of what its "
                                                        "container says; it is damaged",
                                                        index_ + 1, b.uncompressed - done)));
      if (std::memcmp(handed->bytes.data() + done, scratch.data(), *got) != 0)
        return fail(
            "the archive's block {} decoded to other bytes when it was read a second time, so one of the two "
            "readings returned wrong bytes. Run the same command again; if this keeps happening, the drive, "
            "its connection or the computer's memory is unreliable",
            index_ + 1);
      // The repeated bytes go into the new check state too, since the stored check covers the
      // whole block. left_ is not touched, as it already leaves them out.
      update_check(state_, std::span<const uint8_t>(scratch.data(), *got));
      done += *got;
    }
    // The comparison was the last use of the decoded pages, so their memory goes back now and not
    // when the slot is dropped.
    handed->bytes = ahead::Pages();
    return std::optional<size_t>{};
  }
  std::memcpy(buf.data(), slot.bytes.data() + delivered_, k);
  delivered_ += k;
  left_ -= k;
  if (left_ == 0) block_done();
  return std::optional<size_t>(k);
}

// A return of 0 for a buffer with room means the end of the stream, so empty blocks are stepped
// over inside the loop. One call delivers bytes from a single block at most, which lets the caller
// see each restart point.
Result<size_t> XzBlockWalk::walk_blocks(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (!chain_ && !job_) {
      if (index_ >= blocks_.size()) {
        finished_ = true;
        return size_t{0};
      }
      const xz_index::XzBlock& b = blocks_[index_];
      if (!b.header_read)
        return fail(
            "the journal's resume point names a block this archive no longer holds whole, and will not be modified");
      left_ = b.uncompressed;
      if (ahead_) {
        ahead_->drop_before(index_);
        schedule_ahead(index_);
        // Null when the block has no job, for instance because it is empty or the scheduler
        // declined it; the block is then decoded inline.
        job_ = ahead_->front(index_);
        delivered_ = 0;
      }
      if (!job_) TRY(start_inline(b));
    }
    if (job_) {
      std::optional<size_t> got = TRY(read_job(buf));
      // An empty optional falls through to read_inline, as read_job has set up the chain by then.
      if (got) return *got;
    }
    if (left_ == 0) {  // a block that holds no bytes
      // An empty block still has an end marker and possibly a stored check, and both are verified.
      TRY(verify_block());
      block_done();
      continue;
    }
    return read_inline(buf);
  }
}

// ---- the reader ----

namespace {

// Owns the walk on the heap, so the reference an XzCursor keeps to it stays valid when the core
// holding this source is moved.
class WalkSource final : public raw::ByteSource {
 public:
  explicit WalkSource(std::unique_ptr<XzBlockWalk> w) : w_(std::move(w)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return w_->walk_blocks(buf); }
  bool at_restart_point() const override { return w_->at_restart_point(); }

 private:
  std::unique_ptr<XzBlockWalk> w_;
};

// The checks of a journal point against the archive's blocks.
Result<void> check_point(const xz_index::XzStructure& st, const stream::Resume& at, const raw::StreamContent& content) {
  if (!at.stream) return fail(raw::NOT_A_STREAM_POINT);
  const stream::StreamPoint& sp = *at.stream;
  if (sp.kind != stream::StreamKind::Xz) return fail(raw::other_kind_refusal(sp.kind));
  // The structure must hold a stream; both callers refuse one without before they get here.
  const std::vector<xz_index::XzBlock>& blocks = st.streams.front().blocks;
  if (sp.block >= blocks.size())
    return fail("the journal's resume point names block {}, which the archive's xz stream does not hold", sp.block + 1);
  const xz_index::XzBlock& b = blocks[static_cast<size_t>(sp.block)];
  // The point must lie exactly on the block's first byte, counted in bits: a block starting at
  // byte 4096 needs bit 32768. The bound on the start keeps the multiplication from wrapping.
  if (!b.header_read || b.start > UINT64_MAX / 8 || at.bit != b.start * 8) return fail(INCONSISTENT);
  if (!sp.at.is<stream::TarAt::File>() && at.written != 0)
    return fail("the journal's resume point claims a file is open where none is; the archive will not be modified");
  if (content.single) TRY(raw::check_resume_point(at.written, sp));
  else TRY(tar::check_resume_file(sp.at, sp.tar_pos, at.written));
  return {};
}

// The listing pass's figures for a single file, from the index alone: the
// cursor reports a restart point after every block that still has data after it.
archive::StreamListing single_listing(const xz_index::XzStream& st, const raw::StreamContent& content, size_t first,
                                      uint64_t written, uint64_t resume_byte) {
  archive::StreamListing out;
  out.table.add_unit(0, 0, false);
  archive::UnitEntry e;
  e.path = content.name;
  e.kind = archive::EntryKind::File;
  e.size = content.size.value_or(0);
  e.written = written;
  out.table.add_entry(e);
  const std::vector<xz_index::XzBlock>& blocks = st.blocks;
  // after[k] is the decoded size of block k and all that follow; the extra element is the zero
  // behind the last block.
  std::vector<uint64_t> after(blocks.size() + 1, 0);
  for (size_t k = blocks.size(); k-- > first;) after[k] = after[k + 1] + blocks[k].uncompressed;
  uint64_t at_last = 0;
  uint64_t at_last_commit = 0;
  int64_t released_at_commit = 0;
  int64_t commit_peak = 0;
  for (size_t k = first; k < blocks.size(); ++k) {
    out.data_total += blocks[k].uncompressed;
    // No restart point follows a block that is empty or has no data after it. Its size is already
    // in the total.
    if (blocks[k].uncompressed == 0 || k + 1 >= blocks.size() || after[k + 1] == 0) continue;
    uint64_t pos = blocks[k + 1].start;
    // Everything before the next block could be released here, counted from where this run began.
    // If the first block gives 1000 bytes and the second starts at byte 300, a run from the start
    // has 1000 written against 300 released, so the peak is 700.
    uint64_t released = pos > resume_byte ? pos - resume_byte : 0;
    out.peak = std::max(out.peak, static_cast<int64_t>(out.data_total) - static_cast<int64_t>(released));
    out.widest_gap = std::max(out.widest_gap, out.data_total - at_last);
    at_last = out.data_total;
    if (out.data_total - at_last_commit >= thresholds().restart_interval) {
      // Measured against the previous commit's release, because until this commit is made nothing
      // later has been given back.
      commit_peak = std::max(commit_peak, static_cast<int64_t>(out.data_total) - released_at_commit);
      at_last_commit = out.data_total;
      released_at_commit = static_cast<int64_t>(released);
    }
  }
  uint64_t count = written + out.data_total;
  // Adds just the rounding of the whole file, including what an earlier run wrote. With 4096 bytes
  // written before and 904 now, the count is 5000, which rounds to 8192; 3192 is added and the
  // total becomes 4096.
  out.data_total += round_up_4096(count) - count;
  out.widest_gap = std::max(out.widest_gap, out.data_total - at_last);
  // The stretch from the last commit to the end of the file counts as well, with its rounding.
  out.commit_peak = std::max(commit_peak, static_cast<int64_t>(out.data_total) - released_at_commit);
  return out;
}

}  // namespace

XzReader::XzReader(xz_index::XzStructure structure, raw::StreamContent content) : structure_(std::move(structure)) {
  summary_.content = std::move(content);
}

// The argument is ignored: a pass is the same whatever number is given, and its parallel work
// comes from the walk's scheduler.
Result<std::unique_ptr<stream::DecodePass>> XzReader::start_pass(uint32_t) const {
  return std::unique_ptr<stream::DecodePass>(std::make_unique<raw::StreamPass<XzReader>>(*this));
}

std::optional<std::string> XzReader::no_release_reason() const {
  // Set when open_reader stopped before listing; it holds the reason found then.
  if (unlisted_reason_) return unlisted_reason_;
  return xz::no_release_reason(structure_, summary_.content.single ? "file" : "tar", no_file_data_);
}

Result<std::unique_ptr<stream::StreamCursor>> XzReader::open_cursor(const stream::Resume* at) const {
  auto c = TRY(open_at(*this, at));
  return std::unique_ptr<stream::StreamCursor>(std::move(c));
}

Result<std::unique_ptr<XzCursor>> open_at(const XzReader& reader, const stream::Resume* at) {
  const xz_index::XzStructure& st = reader.structure();
  if (st.streams.empty()) return fail(NO_STREAM);
  const raw::StreamContent& content = reader.stream_summary().content;
  size_t first = 0;
  if (at) {
    TRY(check_point(st, *at, content));
    // check_point has shown that the point has a stream part and that its block exists, so both
    // can be used without a test.
    first = static_cast<size_t>(at->stream->block);
  }
  const xz_index::XzStream& xs = st.streams.front();
  auto walk =
      std::make_unique<XzBlockWalk>(WalkInput{st.storage.get(), st.storage, st.tail}, xs.blocks, xs.check, first, true);
  // Taken before the walk is moved into its source. The cursor owns the core, which owns the
  // source and so the walk, hence the reference lives as long as the cursor.
  XzBlockWalk& w = *walk;
  auto source = std::make_unique<WalkSource>(std::move(walk));
  if (content.single)
    return std::make_unique<XzCursor>(
        raw::CursorCore::single(std::move(source), content.name, content.size, at ? at->written : 0), w);
  if (!at) return std::make_unique<XzCursor>(raw::CursorCore::tar(std::move(source)), w);
  auto core = TRY(raw::CursorCore::tar_at(std::move(source), at->stream->at, at->stream->tar_pos, at->written));
  return std::make_unique<XzCursor>(std::move(core), w);
}

Result<stream::Resume> check_resume_point(const XzBlockWalk& walk, raw::CursorPosition pos) {
  const std::vector<xz_index::XzBlock>& blocks = walk.blocks();
  if (walk.index() >= blocks.size()) return fail("the stream has no block a resume point could follow");
  stream::Resume r;
  r.written = pos.written;
  // The walk's index is the block to be decoded next, so the point names that block's first byte:
  // a start at byte 5000 gives bit 40000. check_point demands the same equality when the point is
  // used.
  r.bit = 8 * blocks[walk.index()].start;
  stream::StreamPoint sp;
  sp.kind = stream::StreamKind::Xz;
  sp.block = walk.index();
  sp.tar_pos = pos.tar_pos;
  sp.at = std::move(pos.at);
  r.stream = std::move(sp);
  return r;
}

// Inside a block this is still that block's start, since decoding cannot begin in its middle.
// There is no value once the blocks are used up.
std::optional<uint64_t> restart_byte(const XzBlockWalk& walk) {
  if (walk.finished() || walk.index() >= walk.blocks().size()) return std::nullopt;
  return walk.blocks()[walk.index()].start;
}

std::optional<std::string> no_release_reason(const xz_index::XzStructure& s, const std::string& content,
                                             bool no_file_data) {
  if (s.streams.empty()) return std::nullopt;
  const xz_index::XzStream& st = s.streams.front();
  bool one_block = st.blocks.size() <= 1;
  if (st.check.kind != xz_index::CheckKind::None) {
    // One checked block is no obstacle when the entries hold no data. Without a check the reason
    // stands whether or not there is data.
    if (!one_block || no_file_data) return std::nullopt;
    return text::format(
        "the archive's whole {} is inside one xz block, so nothing of the archive can be freed as it is extracted",
        content);
  }
  if (one_block)
    return text::format(
        "the archive's whole {} is inside one xz block and its blocks carry no check, so nothing of it can be freed as "
        "it is extracted",
        content);
  return std::string(
      "the archive's xz blocks carry no check, so damage inside them could not be detected before the bytes behind "
      "are freed");
}

// Returns the first decoded bytes, up to 512, and fewer when the stream is shorter. A block longer
// than that is left unfinished, so its check is not compared.
Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s) {
  xz_index::XzStructure st = TRY(xz_index::scan_structure(s, nullptr));
  if (st.streams.empty()) return fail(NO_STREAM);
  const xz_index::XzStream& xs = st.streams.front();
  // The walk borrows the storage without sharing ownership, which is enough because it ends with
  // this function and starts no workers.
  XzBlockWalk walk(WalkInput{&s, nullptr, nullptr}, xs.blocks, xs.check, 0, false);
  std::vector<uint8_t> out(512);
  size_t filled = 0;
  while (filled < out.size()) {
    size_t n = TRY(walk.walk_blocks(std::span<uint8_t>(out.data() + filled, out.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

Result<raw::Opened<XzReader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                          std::shared_ptr<const storage::SavedTail> tail) {
  std::string name = raw::archive_name(*s);
  // Wrapped in a lambda so that each failure inside, from whichever step, gets the same context
  // with the archive's name.
  auto built = [&]() -> Result<raw::Opened<XzReader>> {
    uint64_t end = raw::data_end(*s, tail);
    raw::start_reading(*s, end, at);
    auto scanned = xz_index::scan_structure(s, at, tail);
    if (!scanned) return fail(raw::as_damage(std::move(scanned.error())));
    xz_index::XzStructure st = std::move(*scanned);
    if (st.streams.empty()) return fail(raw::as_damage(Error(NO_STREAM)));
    const xz_index::XzStream& xs = st.streams.front();
    raw::StreamContent content;
    content.single = single;
    if (single) {
      content = raw::StreamContent{true, raw::output_name(storage::first_volume(*s), SUFFIXES), xs.uncompressed};
      if (at) {
        if (!at->stream) return fail(raw::NOT_A_STREAM_POINT);
        if (at->stream->kind != stream::StreamKind::Xz) return fail(raw::other_kind_refusal(at->stream->kind));
        uint64_t before = 0;
        // The cap keeps the sum within the table when the point names a block that does not exist;
        // check_point refuses such a point further down.
        size_t upto = static_cast<size_t>(std::min<uint64_t>(at->stream->block, xs.blocks.size()));
        for (size_t k = 0; k < upto; ++k) before += xs.blocks[k].uncompressed;
        // A single file's output must have reached exactly the start of the point's block. With
        // blocks of 1000, 500 and 700 bytes, a point at index 2 needs 1500 bytes written.
        if (at->written != before) return fail(INCONSISTENT);
        content = TRY(raw::check_resume_point(at->written, *at->stream));
        // The content now comes from the journal's point, but the size is taken from the archive's
        // own index.
        content.size = xs.uncompressed;
      }
    }
    if (at) TRY(check_point(st, *at, content));
    size_t first = at ? static_cast<size_t>(at->stream->block) : 0;
    uint64_t resume_byte = at ? at->bit / 8 : 0;
    // xs refers into st, which the next line moves into the reader, so single_listing gets a copy.
    xz_index::XzStream stream_copy = xs;
    auto reader = std::make_shared<XzReader>(std::move(st), content);
    archive::StreamListing listing;
    // With nothing decoded, no entry is known to hold no data.
    if (!at && !single && s->stop_at_keep_reason)
      if ((reader->unlisted_reason_ = xz::no_release_reason(reader->structure(), "tar", false)))
        return raw::Opened<XzReader>{reader, raw::unit_of_listing(std::move(listing)), archive::Kind::TarXz, end};
    if (single) {
      // Needs the index alone and decodes nothing, so damage in the compressed data does not show
      // at this point.
      listing = single_listing(stream_copy, content, first, at ? at->written : 0, resume_byte);
    } else {
      auto listed = archive::list_stream_entries(
          tail ? nullptr : s.get(), [&](const stream::Resume* p) { return reader->open_cursor(p); }, at);
      if (!listed) return fail(raw::as_damage(std::move(listed.error())));
      listing = std::move(*listed);
    }
    // This and the figures are taken before the listing is moved into the unit table below.
    reader->no_file_data_ = raw::no_file_data(listing);
    raw::set_figures(reader->summary_, listing);
    return raw::Opened<XzReader>{reader, raw::unit_of_listing(std::move(listing)),
                                 single ? archive::Kind::Xz : archive::Kind::TarXz, end};
  }();
  if (!built) return fail(std::move(built.error()).context("checking {} (nothing was changed)", name));
  return built;
}

// Opens the archive as a single compressed file, whatever its content, and rewords a failure's
// advice for that case.
Result<raw::Opened<XzReader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                    std::shared_ptr<const storage::SavedTail> tail) {
  return raw::with_single_file_advice(open_reader(std::move(s), at, true, std::move(tail)));
}

}  // namespace kestrune::inline archive::xz
