/*
 * Reads a 7z archive's headers and decodes its blocks into files. Opening goes from the signature
 * header to the next header, which read_header unwraps while it is itself encoded, then through
 * the checks on methods and offsets to a table with one unit for each block that holds data. A
 * pass decodes a block as one continuous stream, and FileReader cuts that stream into files by
 * their declared sizes, so a block's files must be read in order and to their ends. The parsed
 * Archive is filled during opening and then shared as const by the reader and its passes. A
 * resumed run has its unit trimmed at opening, and run_block later works out from the missing
 * entries how many files to pass over.
 */
#include "core/archive/sevenz/sevenz.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/archive/codec/lzma2.hpp"
#include "core/archive/entry_path.hpp"
#include "core/archive/io/adapters.hpp"
#include "core/archive/io/volumes.hpp"
#include "core/archive/sevenz/coders.hpp"
#include "core/archive/sevenz/segments.hpp"
#include "core/base/arith.hpp"
#include "core/base/crc32.hpp"
#include "core/base/display_text.hpp"
#include "core/base/parallel.hpp"
#include "core/base/text.hpp"

namespace kestrune::inline archive::sevenz {

namespace {

constexpr uint64_t MAX_U64 = UINT64_MAX;
// The most header bytes read into memory: the saved tail holds the header
// and is bounded the same way.
constexpr uint64_t MAX_HEADER = 1'000'000'000;
// An encoded header may hold another; none in practice goes deeper.
constexpr int MAX_HEADER_LEVELS = 4;
// Buffer size for reading the file bytes that a consumer left or was never offered.
constexpr size_t DRAIN = 8192;
// What parallel blocks may hold decoded at once.
constexpr uint64_t THREAD_DATA_BUDGET = 201'326'592;

// The two numbers are what explain_error puts into its sentence, the value found first and the
// limit second: a header of 2,000,000,000 bytes is reported against the 1,000,000,000 allowed.
Error header_fault(HeaderFault fault, std::string text, uint64_t first = 0, uint64_t second = 0) {
  return Error::of(HeaderError{fault, first, second, std::move(text)});
}

// On false `out` holds the wrapped sum, so a caller has to stop there and not use it.
bool add_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// A source over `size` archive bytes at `start`.
codecs::Source pack_source(const storage::ArchiveStorage& s, std::shared_ptr<const storage::SavedTail> tail,
                           uint64_t start, uint64_t size) {
  // Each source gets a reader of its own, so a decoder that takes several packed streams in turns
  // does not move one stream's position by reading another.
  auto reader = std::make_shared<storage::StorageReader>(storage::new_reader(s, std::move(tail)));
  reader->seek(start);
  // The count sits behind a shared pointer like the reader: a copy of the returned function goes
  // on with the same stream and cannot read past its share.
  auto left = std::make_shared<uint64_t>(size);
  return [reader, left](std::span<uint8_t> buf) -> Result<size_t> {
    if (*left == 0 || buf.empty()) return size_t{0};
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), *left));
    size_t got = TRY(reader->read(buf.first(n)));
    // Zero means the stream's regular end only once `left` is used up. Passed on here, it would
    // make a truncated archive look like a finished stream.
    if (got == 0) return fail(Error::io(IoKind::UnexpectedEof, "the 7z archive ends inside its packed data"));
    *left -= got;
    return got;
  };
}

// The whole buffer is allocated before anything is read, so the caller has to bound `len` first.
// The calls here ask for the signature header, for at most MAX_HEADER bytes, or for one byte.
Result<std::vector<uint8_t>> read_at(const storage::ArchiveStorage& s, std::shared_ptr<const storage::SavedTail> tail,
                                     uint64_t offset, uint64_t len) {
  storage::StorageReader r = storage::new_reader(s, std::move(tail));
  r.seek(offset);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  TRY(storage::read_exact(r, out));
  return out;
}

// Hands out the decoded bytes of one file and checks its CRC at its end.
class FileReader final : public storage::Reader {
 public:
  // Borrows the block's decoder, which must outlive this object. Nothing marks the border between
  // files in the decoded data, so a new one may be set up only when the previous file has been
  // read to its end. Without a CRC only the length is checked.
  FileReader(codecs::Reader& block, uint64_t size, std::optional<uint32_t> crc)
      : block_(block), left_(size), crc_(crc) {}
  Result<size_t> read(std::span<uint8_t> buf) override {
    if (left_ == 0 || buf.empty()) return size_t{0};
    // Asking for no more than what is left matters: the byte after it is the next file's first.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    size_t got = TRY(block_.read(buf.first(n)));
    if (got == 0) return fail(Error::io(IoKind::UnexpectedEof, "decoded data shorter than declared size"));
    running_ = crc32_update(running_, buf.first(got));
    left_ -= got;
    // The check runs within the read that delivers the last bytes. A file of 10 bytes read as 8
    // and 2 gives its mismatch in place of the second count, so the consumer sees the error before
    // it could take the file as complete. A file of size 0 returns earlier and is not compared.
    if (left_ == 0 && crc_ && *crc_ != running_)
      return fail(Error::wrap(DamagedData{Fault::Checksum}, Error::of(WrongChecksum{})));
    return got;
  }
  std::optional<uint32_t> crc_so_far() const override { return running_; }
  // What the consumer has not taken; run_block reads this many bytes away before it goes on to the
  // next file.
  uint64_t left() const { return left_; }

 private:
  codecs::Reader& block_;
  uint64_t left_;
  std::optional<uint32_t> crc_;
  uint32_t running_ = 0;
};

// The block number is the common index: `starts.starts`, `check_codes`, `header.folder_files` and
// `header.streams.folders` run in parallel. For an empty archive they are empty, hence the bounds
// checks on a unit's index.
struct Archive {
  Header header;
  BlockStarts starts;
  std::vector<uint8_t> check_codes;  // per block: 0, 1 or 2 as EntryCheck numbers them
};

bool has_coder(const Folder& f, bool (*pred)(std::span<const uint8_t>)) {
  return std::any_of(f.coders.begin(), f.coders.end(), [&](const Coder& c) { return pred(c.id); });
}

// A block's packed streams follow each other in the size table from `first_pack_stream` on.
// Indexes past the table count as nothing, so the sum can be taken before the layout has been
// checked.
uint64_t packed_size(const Header& h, size_t block) {
  const Folder& f = h.streams.folders[block];
  uint64_t sum = 0;
  for (size_t i = 0; i < f.packed.size(); ++i) {
    uint64_t k = f.first_pack_stream + i;
    if (k < h.streams.pack_sizes.size()) sum = add_sat(sum, h.streams.pack_sizes[k]);
  }
  return sum;
}

class SevenZipParallel final : public stream::ParallelCoder {
 public:
  explicit SevenZipParallel(uint32_t threads) : threads(threads) {}
  uint32_t threads;
};

class SevenZipReader;

// Keeps a reference to the reader that made it, so the reader has to outlive the pass.
class SevenZipPass final : public stream::DecodePass {
 public:
  SevenZipPass(const SevenZipReader& reader, uint32_t threads) : reader_(reader), threads_(threads) {}
  Result<void> run(const archive::Unit& unit, const stream::EntryConsumer& consume) override;
  const stream::ParallelCoder* parallel_coder(const archive::Unit& unit) const override;

 private:
  Result<void> run_block(const archive::Unit& unit, const stream::EntryConsumer& consume);
  Result<std::unique_ptr<codecs::Reader>> decode_in_segments(size_t block, const BlockOptions& options);

  const SevenZipReader& reader_;
  uint32_t threads_;
  // Mutable because parallel_coder is const yet returns a pointer to this member. The next call
  // that gets that far replaces the object the pointer leads to.
  mutable std::optional<SevenZipParallel> parallel_;
};

// One block's resumable stream, made on the first request.
struct StreamSlot {
  // Threads may ask for the same block at once: one builds the stream while the others wait, and
  // from then on it is only read.
  std::once_flag once;
  std::shared_ptr<const stream::ResumableStream> stream;
};

// Names are written from the last coder to the first, so coders stored as A, B come out as "B A".
// An id without a name is written as hex digits, the bytes 03 01 as "0301".
std::string coder_chain(const Folder& f) {
  std::string out;
  for (size_t i = f.coders.size(); i-- > 0;) {
    if (!out.empty()) out += ' ';
    const std::vector<uint8_t>& id = f.coders[i].id;
    if (auto name = method_name(id)) {
      out += *name;
    } else {
      for (uint8_t b : id) out += text::format("{:02X}", b);
    }
  }
  return out;
}

// Indexes by block without a check; the caller has tested the number against the folder count.
uint64_t block_bytes(const Header& h, size_t block) {
  uint64_t sum = 0;
  for (uint64_t i : h.folder_files[block]) sum = add_sat(sum, h.files[i].size);
  return sum;
}

// open_sevenz fills the fields after construction and nothing here changes them later, apart from
// the slots, each guarded by its own flag. That is why the const methods can serve several passes.
class SevenZipReader final : public archive::ArchiveReader {
 public:
  storage::StoragePtr storage;
  std::shared_ptr<const storage::SavedTail> tail;
  std::shared_ptr<const Archive> archive;
  std::optional<std::string> password;
  std::optional<stream::Resume> resume;
  // One slot per block, null for an empty archive, which unit_of tests for. The array is never
  // resized, as a once_flag can be neither copied nor moved.
  std::unique_ptr<StreamSlot[]> slots;

  // The run's resume point when it lies in the block.
  std::optional<stream::Resume> resume_in(size_t block) const {
    // The resume point names its block by the archive offset of the block's packed data, not by
    // its number, so it is compared with the start that check_header worked out.
    if (resume && block < archive->starts.starts.size() && resume->unit == archive->starts.starts[block]) return resume;
    return std::nullopt;
  }

  const stream::ResumableStream* unit_of(const archive::Unit& unit) const override {
    const Header& h = archive->header;
    if (!slots || unit.index >= h.streams.folders.size()) return nullptr;
    const size_t b = static_cast<size_t>(unit.index);
    StreamSlot& slot = slots[b];
    std::call_once(slot.once, [&] {
      auto data = lzma2_data(h, b);
      auto files = block_files(h, b);
      // Leaving the slot empty is an answer too: the flag counts as done, so later calls return
      // null at once without looking at the block again.
      if (!std::holds_alternative<Lzma2Data>(data) || !files) return;
      BlockSource source;
      source.storage = storage;
      source.tail = tail;
      source.block = b;
      source.data = std::get<Lzma2Data>(data);
      source.files = std::move(*files);
      source.resume = resume_in(b);
      slot.stream = open_block_stream(std::move(source));
    });
    return slot.stream.get();
  }

  std::unique_ptr<archive::RestartReport> scan_restart_points(const archive::Unit& unit,
                                                              archive::ChunkBudget& budget) const override {
    using Outcome = archive::LzmaRestartReport::Outcome;
    const Header& h = archive->header;
    if (unit.index >= h.streams.folders.size()) return nullptr;
    const size_t b = static_cast<size_t>(unit.index);
    auto report = std::make_unique<archive::LzmaRestartReport>();
    report->method = coder_chain(h.streams.folders[b]);
    report->uncompressed_size = block_bytes(h, b);
    // Moves the report out, so it can only be used as the last step, directly in a return.
    const auto not_searched = [&](uint8_t reason) {
      report->outcome = Outcome::NotSearched;
      report->reason = reason;
      return std::unique_ptr<archive::RestartReport>(std::move(report));
    };
    auto found = lzma2_data(h, b);
    if (auto* no = std::get_if<NoLzma2>(&found)) return not_searched(static_cast<uint8_t>(*no));
    const Lzma2Data& d = std::get<Lzma2Data>(found);
    uint64_t from = d.start, packed = d.packed, unpacked = d.unpacked;
    const std::optional<stream::Resume> at = resume_in(b);
    if (at) {
      const uint64_t byte = at->bit / 8;
      // The lower bound is tested first because the subtraction after it is unsigned and would
      // wrap for a byte before the block.
      if (byte < d.start || !at->stream || at->stream->kind != stream::StreamKind::SevenZ ||
          byte - d.start >= d.packed || at->stream->tar_pos >= d.unpacked)
        return not_searched(static_cast<uint8_t>(NoLzma2::Invalid));
      // Only the rest of the block is searched. With a block at 32 of 1000 packed and 5000 decoded
      // bytes, a resume at byte 232 after 1500 decoded bytes leaves 800 packed and 3500 decoded
      // bytes to walk.
      from = byte;
      packed = d.packed - (byte - d.start);
      unpacked = d.unpacked - at->stream->tar_pos;
    }
    report->packed_size = packed;
    storage::StorageReader reader = storage::new_reader(*storage, tail);
    lzma2::ChunkScan scan = lzma2::scan_chunks(reader, from, packed, unpacked, budget);
    if (std::holds_alternative<lzma2::ChunkRefused>(scan)) return not_searched(5);
    if (std::holds_alternative<lzma2::ChunkReadFailed>(scan)) return not_searched(6);
    if (std::holds_alternative<lzma2::ChunkGivenUp>(scan)) return not_searched(7);
    const lzma2::ChunkWalk& walk = std::get<lzma2::ChunkWalk>(scan);
    // The resume point is a place to restart from as well, and is counted beside those the walk
    // found from there on.
    report->restart_points = walk.restart_points.size() + (at ? 1 : 0);
    if (!walk.complete) {
      report->outcome = Outcome::Stopped;
      report->searched = walk.decoded;
      return report;
    }
    // Gaps are measured from the walk's start to the first point, between points, and from the
    // last point to the end. Points at 30 and 70 in 100 decoded bytes give 30, 40 and 30, so the
    // largest is 40; with no points it is the whole length.
    uint64_t last = 0;
    for (const lzma2::RestartPoint& p : walk.restart_points) {
      report->largest_gap = std::max(report->largest_gap, p.unpacked - last);
      last = p.unpacked;
    }
    report->largest_gap = std::max(report->largest_gap, walk.decoded - last);
    return report;
  }

  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t threads) const override {
    return std::unique_ptr<stream::DecodePass>(std::make_unique<SevenZipPass>(*this, threads));
  }

  archive::EntryCheck entry_check(const archive::Unit& unit) const override {
    if (unit.index >= archive->check_codes.size()) return archive::EntryCheck::NeverDamage;
    return static_cast<archive::EntryCheck>(archive->check_codes[unit.index]);
  }

  // One password, nothing to choose: the pass decodes with it.
  void password_probe(const archive::Unit&, uint64_t) const override {}

  // The size is summed over the unit's entries, so a unit trimmed for a resumed run counts only
  // what is left of it. A unit that belongs to no block never gets more than one thread.
  uint32_t budget(uint32_t requested, const archive::Unit& unit) const {
    if (unit.index >= archive->header.streams.folders.size()) return requested < 2 ? requested : 1;
    uint64_t bytes = 0;
    for (size_t k = 0; k < unit.entry_count(); ++k) bytes = add_sat(bytes, unit.view(k).size);
    return thread_budget(requested, bytes, packed_size(archive->header, unit.index),
                         archive->header.streams.folders.size());
  }
};

// Takes its count from the same budget call as run_block, so what is announced here is what the
// decoding gets. Null means the block has one thread or no LZMA2 coder to share out.
const stream::ParallelCoder* SevenZipPass::parallel_coder(const archive::Unit& unit) const {
  const Header& h = reader_.archive->header;
  if (unit.index >= h.streams.folders.size()) return nullptr;
  uint32_t n = reader_.budget(threads_, unit);
  if (n < 2 || !has_coder(h.streams.folders[unit.index], is_lzma2)) return nullptr;
  parallel_.emplace(n);
  return &*parallel_;
}

Result<void> SevenZipPass::run(const archive::Unit& unit, const stream::EntryConsumer& consume) {
  // These entries have no data in any block, such as folders and empty files. The consumer still
  // has to see each of them to create it, with a reader that has nothing to give.
  if (unit.index == NO_BLOCK) {
    for (size_t k = 0; k < unit.entry_count(); ++k) {
      stream::MemoryReader none;
      TRY(consume(unit.entry(k), none));
    }
    return {};
  }
  // Only a missing password is caught here, before anything is read; a wrong one shows itself
  // while decoding.
  if (unit.encrypted && !reader_.password) return fail(Error::of(PasswordNeeded{}));
  return run_block(unit, consume);
}

// A block of plain LZMA2 with restart points, its segments decoded by
// several threads; none when it is not such a block, and the coders' own
// decoding then tells what is wrong with it.
Result<std::unique_ptr<codecs::Reader>> SevenZipPass::decode_in_segments(size_t block, const BlockOptions& options) {
  const Header& h = reader_.archive->header;
  const auto found = lzma2_data(h, block);
  const auto* data = std::get_if<Lzma2Data>(&found);
  // A null reader inside a successful result means "not this way" and sends run_block to
  // decode_block. A real error is returned as one and is not tried again.
  if (!data) return nullptr;
  const std::optional<uint32_t> dict = dictionary_size(data->dict_prop);
  // The window never has to hold more than the block decodes to: a 64 MiB dictionary over a block
  // of 5 MiB counts as 5 MiB against the limit.
  if (!dict || std::min<uint64_t>(*dict, data->unpacked) > options.memory_limit) return nullptr;
  storage::StorageReader r = storage::new_reader(*reader_.storage, reader_.tail);
  archive::ChunkBudget budget{[] { return false; }, lzma2::CHUNK_BUDGET};
  lzma2::ChunkScan scan = lzma2::scan_chunks(r, data->start, data->packed, data->unpacked, budget);
  const auto* walk = std::get_if<lzma2::ChunkWalk>(&scan);
  // Without a restart point the block is a single segment, which several threads cannot share.
  if (!walk || !walk->complete || walk->restart_points.empty()) return nullptr;
  // `options.threads` must be at least 2 here, since one is taken off for the calling thread and
  // the count is unsigned. run_block tests that before it calls.
  SegmentPlan plan;
  plan.storage = reader_.storage;
  plan.tail = reader_.tail;
  plan.data = *data;
  plan.dictionary = static_cast<uint32_t>(std::min<uint64_t>(*dict, data->unpacked));
  plan.points = std::make_shared<const std::vector<lzma2::RestartPoint>>(walk->restart_points);
  // This thread decodes too.
  plan.limits = ahead::Limits{ahead::MEMORY, ahead::MAX_QUEUED, options.threads - 1};
  auto segments = std::make_unique<SegmentReader>(std::move(plan), 0, data->start, 0);
  TRY(segments->open(std::nullopt));
  return bounded(segments_reader(std::move(segments)), data->unpacked);
}

Result<void> SevenZipPass::run_block(const archive::Unit& unit, const stream::EntryConsumer& consume) {
  const Archive& a = *reader_.archive;
  const Header& h = a.header;
  if (unit.index >= h.streams.folders.size()) return fail("the 7z archive has no block {}", unit.index);
  const std::vector<uint32_t>& files = h.folder_files[unit.index];
  if (files.empty() || unit.entry_count() == 0) return {};
  const Folder& folder = h.streams.folders[unit.index];

  std::vector<codecs::Source> sources;
  // The block's packed streams lie back to back in the archive, so each source begins where the
  // one before it ends.
  uint64_t at = a.starts.starts[unit.index];
  for (size_t i = 0; i < folder.packed.size(); ++i) {
    uint64_t size = h.streams.pack_sizes[folder.first_pack_stream + i];
    sources.push_back(pack_source(*reader_.storage, reader_.tail, at, size));
    at += size;
  }
  BlockOptions options;
  options.password = reader_.password;
  options.threads = reader_.budget(threads_, unit);
  auto opened =
      options.threads > 1 ? decode_in_segments(unit.index, options) : Result<std::unique_ptr<codecs::Reader>>(nullptr);
  // The sources are still untouched at this point, because decode_in_segments opens a reader of
  // its own, so the ordinary decoder starts at the block's first byte. An error from the segments
  // stays an error.
  if (opened && !*opened) opened = decode_block(folder, std::move(sources), options);
  if (!opened) return fail(std::move(opened.error()).context("decoding a 7z block"));
  codecs::Reader& block = **opened;

  // The unit's entries are the block's files in order, less those a resumed
  // run already extracted: the first entries of the block are passed over.
  const size_t skip = files.size() - std::min(files.size(), unit.entry_count());
  std::vector<uint8_t> drain(DRAIN);
  // Passed over files are decoded and checked all the same, since the data after them can only be
  // reached through them. With 5 files and 3 entries `skip` is 2: files 0 and 1 are drained, and
  // file 2 is paired with entry 0.
  for (size_t k = 0; k < files.size(); ++k) {
    const File& f = h.files[files[k]];
    FileReader data(block, f.size, f.crc());
    if (k >= skip) {
      const archive::UnitEntry record = unit.entry(k - skip);
      // Entries pair with the block's files by place: a unit that lost a
      // file from its middle must fail, not hand one file's bytes to another.
      if (record.size != f.size)
        return fail("the unit's entry '{}' does not match the 7z block's file '{}'",
                    display_text::escape_controls(record.path), display_text::escape_controls(f.name));
      auto r = consume(record, data);
      if (!r) {
        Error e = std::move(r.error());
        // Only a checksum or I/O failure is given the block as its context. Other errors the
        // consumer returns are passed on as they are.
        if (find<WrongChecksum>(e) || io_kind(e) != IoKind::None)
          return fail(std::move(e).context("decoding a 7z block"));
        return fail(std::move(e));
      }
    }
    // A consumer may return before it has read everything. The rest must go, or the next file
    // would begin inside this one, and reading it completes the CRC. The loop ends because each
    // read either lowers the count or fails.
    while (data.left() > 0) {
      auto n = data.read(drain);
      if (!n) return fail(std::move(n.error()).context("checking '{}'", display_text::escape_controls(f.name)));
    }
  }
  // Nothing may follow the last file.
  uint8_t extra = 0;
  size_t more = TRY(block.read(std::span<uint8_t>(&extra, 1)));
  if (more)
    return fail(Error::io(IoKind::InvalidData, "decoded data exceeds declared size").context("decoding a 7z block"));
  return {};
}

// ---- Opening ----

std::string hex_id(std::span<const uint8_t> id) {
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i) out += ' ';
    // The bytes are set apart with spaces here, "03 01", where coder_chain runs them together.
    out += text::format("{:02X}", id[i]);
  }
  return out;
}

// Wrapped in Damaged so that callers looking for that type find it, whatever the text says.
Error inconsistent_header() { return Error::wrap(Damaged{}, Error(std::string(INCONSISTENT))); }

// The closing remark belongs to a first opening only, when no saved tail shows that an earlier run
// has already worked on the archive.
std::string cannot_read(const Error& e, bool first_open) {
  return text::format("this 7z archive cannot be read: {}{}", explain_error(e),
                      first_open ? ". Nothing was modified" : "");
}

// The header read with the password, or the facility's own error.
struct HeaderRead {
  Header header;
  // The lowest archive offset of the header's bytes (its packed data when it
  // is encoded), for the check that it lies after the packed data.
  uint64_t lowest = 0;
  bool encrypted = false;  // some level of it was
};

// Each round parses `bytes`; when they turn out to be an encoded header, its first folder is
// decoded and the result becomes the `bytes` of the next round, until a plain header appears.
Result<HeaderRead> read_header(const storage::ArchiveStorage& s, std::shared_ptr<const storage::SavedTail> tail,
                               const SignatureHeader& sig, const std::optional<std::string>& password,
                               uint64_t length) {
  HeaderRead out;
  // The next header's offset is counted from the end of the signature header, not from the start
  // of the archive.
  uint64_t start = SIGNATURE_HEADER_SIZE + sig.next_offset;
  // Comes before read_at, which allocates the full size at once.
  if (sig.next_size > MAX_HEADER)
    return fail(header_fault(HeaderFault::TooManyBytes, "the header is too large", sig.next_size, MAX_HEADER));
  out.lowest = start;
  std::vector<uint8_t> bytes = TRY(read_at(s, tail, start, sig.next_size));
  // Checked before parsing, so bytes damaged in the archive are reported as such. It also keeps
  // such damage from being taken for a wrong password further down.
  if (crc32_update(0, bytes) != sig.next_crc)
    return fail(header_fault(HeaderFault::HeaderChecksum, "the next header's CRC does not match"));
  Limits limits;
  limits.archive_length = length;
  // Bytes a password decrypted that make no header were decrypted with the
  // wrong key.
  bool decrypted = false;
  for (int level = 0;; ++level) {
    auto parsed = parse_header(bytes, limits);
    if (!parsed && decrypted && password) return fail(Error::of(WrongPassword{}));
    if (!parsed) return fail(std::move(parsed.error()));
    if (auto* h = std::get_if<Header>(&*parsed)) {
      out.header = std::move(*h);
      out.encrypted = decrypted;
      // Files stored without a name all get the archive's default name. It is added to the name
      // storage once and the files share the view. This has to happen here, before the entries
      // start to refer to that storage.
      std::string_view unnamed;
      for (File& f : out.header.files) {
        if (!f.name.empty()) continue;
        if (unnamed.empty()) unnamed = out.header.names->add(default_name(storage::first_volume(s)));
        f.name = unnamed;
      }
      return out;
    }
    // Levels count from 0, so with a limit of 4 the fourth header parsed must be a plain one; at
    // most three are decoded.
    if (level + 1 >= MAX_HEADER_LEVELS)
      return fail(header_fault(HeaderFault::Damaged, "the header is encoded too deeply"));
    const Streams& st = std::get<EncodedHeader>(*parsed).streams;
    if (st.folders.empty() || st.folders[0].packed.empty())
      return fail(header_fault(HeaderFault::Inconsistent, "an encoded header without packed streams"));
    const Folder& f = st.folders[0];
    uint64_t at = 0;
    if (!add_ok(SIGNATURE_HEADER_SIZE, st.pack_pos, at))
      return fail(header_fault(HeaderFault::Inconsistent, "the encoded header's pack position"));
    // Moves past the packed streams that come before this folder's first. The loop stops at the
    // table's end, and an index beyond it is refused below.
    for (uint64_t k = 0; k < f.first_pack_stream && k < st.pack_sizes.size(); ++k)
      if (!add_ok(at, st.pack_sizes[k], at)) return fail(header_fault(HeaderFault::Inconsistent, "pack sizes"));
    // Each encoded level has packed data of its own, which may lie before the header that
    // describes it. check_layout compares the lowest of these offsets with the end of the blocks'
    // data.
    out.lowest = std::min(out.lowest, at);
    std::vector<codecs::Source> sources;
    for (size_t i = 0; i < f.packed.size(); ++i) {
      uint64_t k = f.first_pack_stream + i;
      if (k >= st.pack_sizes.size()) return fail(header_fault(HeaderFault::Inconsistent, "pack stream index"));
      uint64_t end = 0;
      // Ruling out a cut archive here is what allows a later decoding failure to be blamed on
      // damage or on the key.
      if (!add_ok(at, st.pack_sizes[k], end) || end > length)
        return fail(header_fault(HeaderFault::CutOff, "the encoded header lies past the end"));
      sources.push_back(pack_source(s, tail, at, st.pack_sizes[k]));
      at = end;
    }
    const uint64_t size = f.unpack_size();
    if (size > MAX_HEADER)
      return fail(header_fault(HeaderFault::TooManyBytes, "the header is too large", size, MAX_HEADER));
    BlockOptions options;
    options.password = password;
    const bool encrypted = has_coder(f, is_aes);
    auto reader = decode_block(f, std::move(sources), options);
    if (!reader) return fail(std::move(reader.error()));
    // Grown as bytes arrive: a forged size costs only what really decodes.
    std::vector<uint8_t> decoded;
    size_t filled = 0;
    while (filled < size) {
      // Grows only when full, to twice the filled size but at least 1 MiB and at most the declared
      // size. For 3 MiB the buffer goes from 1 to 2 to 3 MiB.
      if (filled == decoded.size())
        decoded.resize(static_cast<size_t>(std::min<uint64_t>(size, std::max<uint64_t>(2 * filled, 1 << 20))));
      auto n = (*reader)->read(std::span<uint8_t>(decoded).subspan(filled));
      if (!n) {
        Error e = std::move(n.error());
        // Asked first: a failing disk says nothing about the password, and must not be reported as
        // a wrong one.
        if (os_errno(e)) return fail(std::move(e));
        // A wrong key decodes to garbage: the data's own failure, not the disk's.
        if (encrypted && password) return fail(Error::of(WrongPassword{}));
        // All its packed bytes are there (checked above): what fails to
        // decode, or ends early, is damaged.
        return fail(
            Error::wrap(HeaderError{HeaderFault::Damaged, 0, 0, "the encoded header does not decode"}, std::move(e)));
      }
      // An early end is not an error yet; the size comparison after the loop turns it into one.
      if (*n == 0) break;
      filled += *n;
    }
    decoded.resize(filled);
    // A folder may carry no CRC, and then only the length is compared. With a password in use, a
    // mismatch is put down to the wrong key.
    if (filled != size || (f.crc && crc32_update(0, decoded) != *f.crc)) {
      if (encrypted && password) return fail(Error::of(WrongPassword{}));
      return fail(header_fault(HeaderFault::HeaderChecksum, "the encoded header does not match its CRC"));
    }
    bytes = std::move(decoded);
    // Stays set for the levels inside. If a level that is merely compressed sits within an
    // encrypted one and its content does not parse, the password is still what gets the blame.
    decrypted = decrypted || encrypted;
  }
}

}  // namespace

// ---- Public functions ----

Result<BlockStarts> check_header(const Header& h) {
  // Turns the header's pack sizes into one archive offset per block and the end of all packed
  // data, refusing sums that overflow. The other code here relies on the result having one start
  // for each folder.
  const Error bad = inconsistent_header();
  BlockStarts out;
  uint64_t base = 0;
  if (h.streams.pack_pos > MAX_U64 - SIGNATURE_HEADER_SIZE) return fail(bad);
  base = SIGNATURE_HEADER_SIZE + h.streams.pack_pos;
  std::vector<uint64_t> offsets(h.streams.pack_sizes.size());
  uint64_t end = base;
  // Running sums: with a base of 32 and sizes 10, 20 and 30 the offsets are 0, 10 and 30 and the
  // end is 92. A folder whose first stream is number 2 then starts at 62.
  for (size_t i = 0; i < h.streams.pack_sizes.size(); ++i) {
    offsets[i] = end - base;
    if (!add_ok(end, h.streams.pack_sizes[i], end)) return fail(bad);
  }
  for (const Folder& f : h.streams.folders) {
    if (f.first_pack_stream >= h.streams.pack_sizes.size()) return fail(bad);
    out.starts.push_back(base + offsets[f.first_pack_stream]);
  }
  // This equality is what lets the rest of the code index `folder_files` by block number without
  // testing it.
  if (h.folder_files.size() != h.streams.folders.size()) return fail(bad);
  out.end = end;
  return out;
}

// For a numbered volume the stem is used. "a.tar.7z" gives "a.tar" and "a.bin" gives "a". A name
// with no dot, or with only a leading one, gets a tilde, so "data" becomes "data~" and the result
// always differs from the archive's own name.
std::string default_name(const std::filesystem::path& archive) {
  const auto numbered = storage::parse_numbered_name(archive);
  std::string name = text::lossy_utf8((numbered ? numbered->stem : archive).filename().native());
  if (name.size() > 3 && text::iends_with_ascii(name, ".7z")) return name.substr(0, name.size() - 3);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) return name.substr(0, dot);
  return name + "~";
}

// No value means that the name cannot be made into a relative path. add_units then refuses the
// archive, while block_files only gives up on the resumable stream.
std::optional<archive::UnitEntry> entry_record(const File& f) {
  auto path = archive::entry_relative_path(f.name);
  if (!path) return std::nullopt;
  archive::UnitEntry e;
  e.path = std::move(*path);
  const auto attributes = f.attributes();
  // The Unix extension's flag with a mode of 0 is a mode never filled in.
  const bool unix_mode = attributes && (*attributes & 0x8000) && (*attributes >> 16) != 0;
  // The directory flag wins over the mode. Otherwise the upper 16 bits are a Unix mode, and its
  // type bits decide: attributes of 0xA1FF8000 hold the mode 0120777, a symbolic link.
  if (f.is_dir) {
    e.kind = archive::EntryKind::Folder;
  } else if (unix_mode && ((*attributes >> 16) & 0170000) == 0120000) {
    e.kind = archive::EntryKind::Link;
  }
  if (unix_mode) e.mode = *attributes >> 16;
  else if (attributes && e.kind != archive::EntryKind::Link) e.mode = archive::windows_mode(*attributes, f.is_dir);
  // A time of 0 is treated as not recorded, rather than as a date centuries back.
  if (const auto mtime = f.mtime(); mtime && *mtime != 0) {
    const uint64_t t = *mtime;
    // Converts 100-nanosecond steps since 1601 to seconds and nanoseconds since 1970. The value
    // 116,444,736,015,000,000 gives 1 second and 500,000,000 nanoseconds. The quotient is made
    // signed before the subtraction, so earlier dates come out negative instead of wrapping.
    e.mtime = archive::Time{static_cast<int64_t>(t / 10'000'000) - 11'644'473'600,
                            static_cast<uint32_t>((t % 10'000'000) * 100)};
  }
  e.size = f.size;
  return e;
}

// The result is the subject of a sentence ending in "can extract it", hence the comma that closes
// the first answer. A name beginning with a bracket is treated like no name at all.
std::string_view tool_for_method(std::optional<std::string_view> method) {
  if (!method || method->starts_with("[")) return "7-Zip, or the program that created it,";
  for (std::string_view zs : {"LZ4", "LZS", "ZSTD", "BROTLI", "LIZARD"})
    if (*method == zs) return "7-Zip ZS";
  return "7-Zip";
}

// Returns a clause without a capital or a full stop, because cannot_read sets it after a colon. A
// HeaderError anywhere it can be found decides first; the password and I/O kinds are looked at
// only without one.
std::string explain_error(const Error& e) {
  if (const HeaderError* h = header_error(e)) {
    switch (h->fault) {
      case HeaderFault::NotSevenZ:
        return "not a 7z archive";
      case HeaderFault::Version:
        return text::format("it uses 7z format version {}.{}, which this build does not read", h->first, h->second);
      case HeaderFault::CutOff:
        return "cut off";
      case HeaderFault::ExternalHeader:
        return "its header is stored apart from it, which this build does not read";
      case HeaderFault::Unsupported: {
        std::string_view method = h->text;
        return text::format("it uses compression method {}, which this build does not decode; {} can extract it",
                            method, tool_for_method(method));
      }
      case HeaderFault::MemoryLimit:
        return text::format("it needs {} KiB of memory to decode, more than the {} KiB allowed", h->first, h->second);
      case HeaderFault::NeedsPassword:
        return "it needs a password";
      case HeaderFault::TooManyEntries:
        return text::format("it lists {} entries, more than the {} allowed", h->first, h->second);
      case HeaderFault::TooManyBytes:
        return text::format("it holds {} bytes, more than the {} allowed", h->first, h->second);
      // A header that a password decrypted is WrongPassword before it gets
      // here, so a checksum that fails says only that the bytes are damaged.
      case HeaderFault::HeaderChecksum:
      case HeaderFault::Inconsistent:
      case HeaderFault::Damaged:
        return "its header is damaged";
    }
  }
  if (find<PasswordNeeded>(e)) return "it needs a password";
  // Must come before the general I/O case, which would show the bare system text for an archive
  // that simply ends too soon.
  if (io_kind(e) == IoKind::UnexpectedEof) return "cut off";
  if (io_kind(e) != IoKind::None) return display(e);
  return "its header is damaged";
}

uint32_t thread_budget(uint32_t n, uint64_t unit_bytes, uint64_t packed_bytes, uint64_t blocks) {
  if (n < 2) return n;
  const uint64_t c = add_sat(unit_bytes, packed_bytes);
  const uint64_t p = usable_cores();
  // How many blocks could be decoded side by side with `n` threads each. With 4 threads, 16 cores
  // and 3 blocks this is 3, so a block keeps its threads while its packed and decoded bytes
  // together are at most 67,108,864; above that it gets one thread.
  const uint64_t g = p < n ? 1 : std::min<uint64_t>(p / n, blocks ? blocks : 1);
  uint64_t product = 0;
  if (__builtin_mul_overflow(c, g, &product) || product > THREAD_DATA_BUDGET) return 1;
  return n;
}

// The order of the tests picks the reason given: a block that is both encrypted and uses BCJ2 is
// told as encrypted. Only a block with LZMA2 as its single coder yields data.
std::variant<Lzma2Data, NoLzma2> lzma2_data(const Header& h, size_t block) {
  const Folder& f = h.streams.folders[block];
  if (has_coder(f, is_aes)) return NoLzma2::Encrypted;
  if (has_coder(f, is_bcj2)) return NoLzma2::Bcj2;
  if (f.coders.size() == 1 && is_lzma2(f.coders[0].id)) {
    const Coder& c = f.coders[0];
    if (c.props.empty() || c.props[0] > 40 || f.packed.size() != 1 ||
        f.first_pack_stream >= h.streams.pack_sizes.size() || h.streams.pack_pos > MAX_U64 - SIGNATURE_HEADER_SIZE)
      return NoLzma2::Invalid;
    uint64_t start = SIGNATURE_HEADER_SIZE + h.streams.pack_pos;
    // Arrives at the same offset as check_header does for this block, by adding up the packed
    // streams before it. Resume points are compared with both, so the two must stay in step.
    for (uint64_t k = 0; k < f.first_pack_stream; ++k)
      if (!add_ok(start, h.streams.pack_sizes[k], start)) return NoLzma2::Invalid;
    if (start > MAX_U64 - SIGNATURE_HEADER_SIZE) return NoLzma2::Invalid;
    const uint64_t first_unpack = f.unpack_sizes.empty() ? 0 : f.unpack_sizes[0];
    return Lzma2Data{start, h.streams.pack_sizes[f.first_pack_stream], first_unpack, c.props[0]};
  }
  if (has_coder(f, is_lzma)) return NoLzma2::Lzma;
  // Tells LZMA2 behind simple filters from everything else. One coder of another kind in the chain
  // makes it OtherMethod.
  const bool filtered = has_coder(f, is_lzma2) && std::all_of(f.coders.begin(), f.coders.end(), [](const Coder& c) {
                          return is_lzma2(c.id) || is_simple_filter(c.id);
                        });
  return filtered ? NoLzma2::Filter : NoLzma2::OtherMethod;
}

std::optional<std::vector<BlockFile>> block_files(const Header& h, size_t block) {
  const std::vector<uint32_t>& ids = h.folder_files[block];
  std::vector<BlockFile> out;
  out.reserve(ids.size());
  size_t with_crc = 0, with_data = 0;
  // One refused name gives up the whole list: leaving a file out would shift the places of those
  // after it in the decoded data.
  for (uint64_t i : ids) {
    const File& f = h.files[i];
    auto record = entry_record(f);
    if (!record) return std::nullopt;
    const auto crc = f.crc();
    out.push_back({std::move(*record), crc.has_value(), crc.value_or(0)});
    with_crc += crc.has_value();
    with_data += f.size != 0;
  }
  // A block of one file may carry that file's CRC as its own.
  const Folder& folder = h.streams.folders[block];
  // Sound only when a single file holds data: the empty ones add no bytes, so the block's CRC
  // covers exactly that file. With two such files it would match neither, and with a CRC on any
  // file the block's is not needed.
  if (with_crc == 0 && with_data == 1 && folder.crc)
    for (BlockFile& f : out)
      if (f.size != 0) {
        f.has_crc = true;
        f.crc = *folder.crc;
      }
  return out;
}

Result<void> check_journal_point(archive::UnitTable& units, const Header& h, const storage::ArchiveStorage& storage,
                                 const std::shared_ptr<const storage::SavedTail>& tail, const stream::Resume& resume) {
  if (!resume.stream || resume.stream->kind != stream::StreamKind::SevenZ)
    return fail("the journal's resume point does not belong to a 7z block");
  const stream::StreamPoint& p = *resume.stream;
  const Error archive_mismatch = Error("the journal's resume point does not match the 7z archive");
  const Error block_mismatch = Error("the journal's resume point does not match the 7z block");
  std::optional<size_t> unit;
  // The index test leaves out the unit of files without a block, whose start is merely the end of
  // the packed data.
  for (size_t i = 0; i < units.size(); ++i)
    if (units.start(i) == resume.unit && units.index(i) < h.streams.folders.size()) unit = i;
  if (!unit) return fail(archive_mismatch);
  auto data = lzma2_data(h, static_cast<size_t>(units.index(*unit)));
  const Lzma2Data* d = std::get_if<Lzma2Data>(&data);
  const uint64_t byte = resume.bit / 8;
  // A resume point is kept in bits, but an LZMA2 chunk begins on a whole byte, so any remainder
  // means that it does not fit this archive.
  if (!d || resume.bit % 8 != 0 || byte < d->start || byte - d->start >= d->packed) return fail(archive_mismatch);
  auto read = read_at(storage, tail, byte, 1);
  if (!read) return fail(std::move(read.error()).context("reading the 7z archive"));
  // Decoding can begin here only if the chunk clears the dictionary; otherwise it would refer back
  // to data that was never decoded. Reading the byte from the archive itself also exposes a
  // journal that belongs to another one.
  if (!resets_dictionary((*read)[0])) return fail(archive_mismatch);

  // The entry being resumed, by the decoded bytes before it.
  const stream::TarAt::File* in_file = p.at.get<stream::TarAt::File>();
  // Two forms are accepted: a point inside a file, or one between files with nothing written yet.
  if (!in_file && !(p.at.is<stream::TarAt::Boundary>() && resume.written == 0)) return fail(block_mismatch);
  std::optional<size_t> found;
  uint64_t running = 0;
  // `running` is the decoded offset at which entry k begins. For sizes 100, 200 and 300, a point
  // inside a file with data start 300, position 450 and 150 bytes written finds entry 2. Between
  // files the first entry at the offset is taken, so for sizes 100, 0 and 50 and position 100 the
  // empty file is kept.
  for (size_t k = 0; k < units.entry_count(*unit) && !found; ++k) {
    const archive::EntryView e = units.entry(*unit, k);
    if (in_file) {
      if (running == in_file->data_start && e.path == in_file->path.native() && e.size == in_file->size &&
          e.kind == archive::EntryKind::File && p.tar_pos >= running && p.tar_pos - running == resume.written &&
          resume.written < e.size)
        found = k;
    } else if (running == p.tar_pos) {
      found = k;
    }
    running = add_sat(running, e.size);
  }
  if (!found) return fail(block_mismatch);
  const size_t trimmed = *unit, skip = *found;
  // Removes only the entries before the resumed one, and only in its unit. run_block depends on
  // the missing ones being the block's first.
  units = units.picked([&](size_t i, size_t k) { return i != trimmed || k >= skip; });
  return {};
}

Result<Header> read_saved_header(const storage::ArchiveStorage& storage, std::shared_ptr<const storage::SavedTail> tail,
                                 const std::optional<std::string>& password, bool* encrypted) {
  // With a saved tail the archive's length is where the tail ends; what the storage itself still
  // holds does not enter into it.
  const uint64_t length = tail ? tail->start + tail->bytes.size() : storage.length();
  const auto sig_bytes = TRY(read_at(storage, tail, 0, std::min<uint64_t>(length, SIGNATURE_HEADER_SIZE)));
  const SignatureHeader sig = TRY(parse_signature(sig_bytes, length));
  // Set before the blank case returns, so the caller gets a defined value there and also when
  // reading the header fails.
  if (encrypted) *encrypted = false;
  if (sig.blank) return Header{};
  HeaderRead read = TRY(read_header(storage, std::move(tail), sig, password, length));
  if (encrypted) *encrypted = read.encrypted;
  return std::move(read.header);
}

namespace {

// Why the header could not be read, as an opening tells it.
Result<Opened> header_failure(Error e, bool first_open) {
  // Every path fails; the result type only lets open_sevenz return it directly. The specific
  // faults are picked out first, and the last line takes what remains.
  const HeaderError* h = header_error(e);
  // Not marked as Damaged: such a file is something other than a 7z archive this code reads, not a
  // broken one.
  if (h && (h->fault == HeaderFault::NotSevenZ || h->fault == HeaderFault::Version))
    return fail(cannot_read(e, first_open));
  if (h && h->fault == HeaderFault::Inconsistent) return fail(inconsistent_header());
  if (h && h->fault == HeaderFault::CutOff)
    return fail(Error::wrap(
        Damaged{},
        Error::of(CutShort{text::format(
            "this 7z archive cannot be read: it was cut short, like a download that stopped early or a split set "
            "missing its later parts{}{} it again, or put every part of the set next to it",
            first_open ? ". Nothing was modified" : "", first_open ? "; download" : ". Download")})));
  // A missing password can arrive as a header fault or as an error of its own. Both leave as
  // PasswordNeeded, so a caller has one type to look for.
  if ((h && h->fault == HeaderFault::NeedsPassword) || find<PasswordNeeded>(e))
    return fail(Error::of(PasswordNeeded{}));
  if (find<WrongPassword>(e)) return fail(std::move(e));
  if (h && h->fault == HeaderFault::Unsupported) return fail(cannot_read(e, first_open));
  if (os_errno(e)) return fail(std::move(e).context("reading the 7z archive"));
  // The header reading tells a wrong key apart itself: whatever else fails
  // is said of the archive as it is, and damage counts as damage.
  if (h && (h->fault == HeaderFault::HeaderChecksum || h->fault == HeaderFault::Damaged))
    return fail(Error::wrap(Damaged{}, Error(cannot_read(e, first_open))));
  return fail(cannot_read(e, first_open));
}

// What no extraction here can take: deletion records, and methods this
// build does not decode.
Result<void> check_methods(const Header& h, bool first_open) {
  for (const File& f : h.files)
    if (f.is_anti)
      return fail(
          "this 7z archive contains deletion records (anti-items), which Kestrune cannot extract. The archive was not "
          "modified; 7-Zip can extract it");

  for (const Folder& f : h.streams.folders)
    for (const Coder& c : f.coders) {
      // The first coder that cannot be decoded ends the search and is the one named in the
      // message.
      if (decodes(c.id)) continue;
      auto name = method_name(c.id);
      std::string what = name ? text::format("the {} compression method", *name)
                              : text::format("a compression method this build does not know ({})", hex_id(c.id));
      std::string_view tool = tool_for_method(name);
      std::string advice = first_open
                               ? text::format("Nothing was modified; {} can extract it", tool)
                               : text::format("Run `kestrune restore` on it, then {} can extract what is left", tool);
      return fail(Error::wrap(
          Unsupported{},
          Error(text::format("this 7z archive uses {}, which this build does not decode. {}", what, advice))));
    }
  return {};
}

// What extraction in place needs of an archive first opened: every packed
// stream used in order, a start header written, and the header after the data.
Result<void> check_layout(const Header& h, const SignatureHeader& sig, const std::vector<uint8_t>& sig_bytes,
                          uint64_t lowest, const BlockStarts& starts) {
  // Packed streams taken in order by the blocks, none left over.
  uint64_t used = 0;
  // `used` is the stream that the next block has to begin with. Blocks of 1 and 2 streams must
  // start at 0 and 1, and the table must then hold exactly 3; a gap, an overlap or a different
  // order is refused.
  for (const Folder& f : h.streams.folders) {
    if (f.packed.empty()) continue;
    if (f.first_pack_stream != used) return fail(inconsistent_header());
    used += f.packed.size();
  }
  if (used < h.streams.pack_sizes.size())
    return fail(
        "this 7z archive holds packed data that no block uses, which cannot be extracted in place safely. "
        "Nothing was modified");
  if (used > h.streams.pack_sizes.size()) return fail(inconsistent_header());
  if (sig.start_crc == crc32_update(0, std::span<const uint8_t>(sig_bytes.data() + 12, 20)) &&
      std::all_of(sig_bytes.begin() + 12, sig_bytes.end(), [](uint8_t b) { return b == 0; }))
    return fail(
        "the start header of this 7z archive is blank, as an interrupted write leaves it, so it cannot be "
        "extracted in place safely. Nothing was modified");
  if (lowest < starts.end)
    return fail(
        "the header of this 7z archive lies among its packed data instead of after it, so extracting in "
        "place would destroy it before the extraction completes. Nothing was modified");
  return {};
}

// Check codes: AES and the ZS coders are never trusted; BZip2's early end
// is not damage.
std::vector<uint8_t> check_codes(const Header& h) {
  std::vector<uint8_t> codes;
  for (const Folder& f : h.streams.folders) {
    uint8_t code = 1;
    // Tested before BZip2, so a block that uses both AES and BZip2 gets 2.
    if (has_coder(f, is_aes) || has_coder(f, is_zs)) code = 2;
    else if (has_coder(f, is_bzip2)) code = 0;
    codes.push_back(code);
  }
  return codes;
}

// A unit per block that holds data, and one at the data's end for the files
// of no block or of empty blocks.
Result<void> add_units(const Header& h, const BlockStarts& starts, UnitTable& units) {
  std::vector<uint32_t> loose;  // the parse's limits keep the files' indexes within 32 bits
  for (size_t i = 0; i < h.files.size(); ++i)
    if (!h.files[i].folder()) loose.push_back(static_cast<uint32_t>(i));
  // A path that is the stored name is a view of the header's names, which
  // nothing adds to from here on: each name is held once.
  const std::shared_ptr<const archive::NameArena> names = h.names;
  auto add_entries = [&](const std::vector<uint32_t>& files) -> Result<void> {
    for (uint64_t i : files) {
      auto record = entry_record(h.files[i]);
      if (!record)
        return fail(Error(archive::refused_name_text(h.files[i].name, display_text::escape_controls(h.files[i].name))));
      archive::EntryView view = archive::viewed(*record);
      if (names && record->path == h.files[i].name) {
        view.path = h.files[i].name;
        units.add_entry(view, names);
      } else {
        units.add_entry(view);
      }
    }
    return {};
  };
  units.reserve(h.streams.folders.size() + 1, h.files.size());
  for (size_t b = 0; b < h.streams.folders.size(); ++b) {
    const std::vector<uint32_t>& files = h.folder_files[b];
    // Without packed bytes a block can decode to nothing, so a file in it that claims a size
    // contradicts the header. The empty files go to the unit of files without a block, and this
    // block gets no unit.
    if (packed_size(h, b) == 0) {
      for (uint64_t i : files)
        if (h.files[i].size != 0) return fail(inconsistent_header());
      loose.insert(loose.end(), files.begin(), files.end());
      continue;
    }
    // Packed data that no file refers to makes no unit either, as there is nothing to extract from
    // it.
    if (files.empty()) continue;
    units.add_unit(starts.starts[b], b, has_coder(h.streams.folders[b], is_aes));
    TRY(add_entries(files));
  }
  if (!loose.empty()) {
    // Files of empty blocks were appended after those of no block; sorting by index brings back
    // the header's order.
    std::sort(loose.begin(), loose.end());
    units.add_unit(starts.end, NO_BLOCK, false);
    TRY(add_entries(loose));
  }
  return {};
}

}  // namespace

// The absence of a saved tail is what marks a first opening. That choice decides which checks run,
// how messages are worded and where the data is said to end.
Result<Opened> open_sevenz(storage::StoragePtr storage, std::shared_ptr<const storage::SavedTail> tail,
                           const stream::Resume* resume, std::optional<std::string> password) {
  const bool first_open = !tail;
  const uint64_t length = tail ? tail->start + tail->bytes.size() : storage->length();
  // Filled in through this pointer and handed to the reader, which sees it as const. `h` and
  // `starts` below refer into it, so it must not be replaced.
  auto archive = std::make_shared<Archive>();

  auto sig_bytes = read_at(*storage, tail, 0, std::min<uint64_t>(length, SIGNATURE_HEADER_SIZE));
  if (!sig_bytes) return fail(std::move(sig_bytes.error()).context("reading the 7z archive"));
  auto sig = parse_signature(*sig_bytes, length);
  if (sig && sig->blank) {
    // An empty archive: no blocks, nothing but the signature header.
    if (first_open) TRY(storage::volume_past_end(*storage, SIGNATURE_HEADER_SIZE));
    auto reader = std::make_unique<SevenZipReader>();
    reader->storage = storage;
    reader->tail = tail;
    reader->archive = archive;
    reader->password = std::move(password);
    Opened out;
    out.reader = std::move(reader);
    out.data_end = tail ? tail->start : SIGNATURE_HEADER_SIZE;
    return out;
  }
  // An error in the signature takes the same way as one in the header, so both are worded by
  // header_failure.
  Result<HeaderRead> read = sig ? read_header(*storage, tail, *sig, password, length) : fail(std::move(sig.error()));
  if (!read) return header_failure(std::move(read.error()), first_open);
  archive->header = std::move(read->header);
  const Header& h = archive->header;

  // Comes before the offset checks, so an archive with a method that cannot be decoded is told as
  // that and not as damaged.
  TRY(check_methods(h, first_open));

  archive->starts = TRY(check_header(h));
  const BlockStarts& starts = archive->starts;

  if (first_open) {
    TRY(check_layout(h, *sig, *sig_bytes, read->lowest, starts));
    TRY(storage::volume_past_end(*storage, SIGNATURE_HEADER_SIZE + sig->next_offset + sig->next_size));
  }

  archive->check_codes = check_codes(h);

  Opened out;
  // The unit table must be complete before check_journal_point, which looks for the resumed unit
  // in it and trims it in place.
  TRY(add_units(h, starts, out.units));
  if (resume) TRY(check_journal_point(out.units, h, *storage, tail, *resume));

  auto reader = std::make_unique<SevenZipReader>();
  reader->storage = storage;
  reader->tail = tail;
  reader->archive = archive;
  reader->password = std::move(password);
  if (resume) reader->resume = *resume;
  reader->slots = std::make_unique<StreamSlot[]>(h.streams.folders.size());
  out.reader = std::move(reader);
  // On a later opening the packed data reaches up to the saved tail; on a first one the end is the
  // sum check_header made.
  out.data_end = tail ? tail->start : starts.end;
  return out;
}

}  // namespace kestrune::inline archive::sevenz
