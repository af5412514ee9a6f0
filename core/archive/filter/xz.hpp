// The xz reader: `.tar.xz` and `.txz` archives and single `.xz` files,
// extracted in place.
//
// The byte source is the block walk: each block is decoded from its own
// start with its own filter chain (liblzma's raw decoder), and its last
// bytes are handed on only once its check has matched, so every boundary
// between blocks is a restart point and nothing else is. While one block is
// read, following blocks are decoded ahead into memory on a few worker
// threads; a block that failed there is decoded again by the walk so that
// the failure is reported with its own text.
//
// With `xz_index` and `lzma2`: opening reads only the container structure from
// the end backwards (padding, footer, index, one header per block, every CRC
// checked) into a block table; each block is decoded from its own start through
// liblzma's raw decoder with its own filter chain, its last bytes handed on
// only after its check matches and the padding before the check is all zero, so
// every block boundary is a restart point. Up to nine following blocks are
// decoded ahead on an "xz blocks" thread for each core (`ahead::MAX_WORKERS`,
// the processors the process's affinity mask allows, `usable_cores` in
// `core/base/parallel.hpp`); a block whose job failed is decoded again on the
// walk's thread, and the bytes the job handed on already must come out the
// same. The LZMA2 chunk scan finds dictionary resets inside one LZMA2 stream
// without decoding it. When the opener refuses in place on any keep reason (a
// new `extract` without `--keep-archive`, a text `check`:
// `GivenParts::stop_at_keep_reason`, set on the storage), a tar.xz or tar.zst
// whose layout already gives the reason (one block or frame, or blocks without
// checks) gets a reader with that reason and no listing, so nothing is decoded;
// with nothing decoded no entry is known to hold no data, so a tar of only
// folders and empty files in one block is refused there too (with a listing, as
// `list` and `--keep-archive` make one, it is not).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/codec/ahead.hpp"
#include "core/archive/filter/raw.hpp"
#include "core/archive/filter/xz_index.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/base/errors.hpp"
#include "core/base/sha.hpp"

namespace kestrune::inline archive::xz {

// Whether the head begins with the xz stream header magic.
bool bid(std::span<const uint8_t> head);

inline const std::vector<std::string> SUFFIXES = {".xz"};

inline constexpr uint64_t AHEAD_MEMORY = ahead::MEMORY;
inline constexpr size_t MAX_QUEUED = ahead::MAX_QUEUED;
inline const unsigned MAX_WORKERS = ahead::MAX_WORKERS;
inline constexpr size_t DECODE_BUFFER = 1048576;
inline constexpr const char* WORKER_NAME = "xz blocks";

// ---- Checks ----

struct CheckState {
  xz_index::CheckKind kind = xz_index::CheckKind::None;
  uint32_t crc32 = 0;
  uint64_t crc64 = 0;
  std::optional<sha::Hasher> sha;
};

void reset_check(CheckState& c, xz_index::CheckKind kind);
void update_check(CheckState& c, std::span<const uint8_t> bytes);
// CRC-32 and CRC-64 little-endian, SHA-256 as its digest, none as nothing.
std::vector<uint8_t> finish_check(CheckState& c);
// The block's stored check, as many bytes as its kind has; none when the
// padding between its compressed data and the check is not all zero.
Result<std::optional<std::vector<uint8_t>>> read_check(storage::StorageReader& r, const xz_index::XzBlock& b,
                                                       const xz_index::XzCheck& check);

// ---- One block's decoder chain ----

class BlockChain {
 public:
  BlockChain(const BlockChain&) = delete;
  BlockChain& operator=(const BlockChain&) = delete;
  ~BlockChain();

  // Up to buf.size() decoded bytes; 0 once the data ended.
  Result<size_t> read(std::span<uint8_t> buf);
  // After the block's last byte: the end marker must follow and close its
  // compressed data exactly.
  Result<void> finish();

 private:
  friend Result<std::unique_ptr<BlockChain>> build_chain(const xz_index::XzBlock&, storage::StorageReader,
                                                         std::shared_ptr<const std::atomic<bool>>);
  struct State;
  explicit BlockChain(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The chain of one block over a storage reader (positioned by the chain);
// a set cancel flag fails every later read of compressed data.
Result<std::unique_ptr<BlockChain>> build_chain(const xz_index::XzBlock& b, storage::StorageReader reader,
                                                std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// Dictionaries, the decoded block and the chain's input buffer: what
// decoding it ahead costs.
uint64_t memory_estimate(const xz_index::XzBlock& b);

// ---- Decoding ahead ----

// Where the walk reads: the storage (kept alive when owned), its saved tail.
struct WalkInput {
  const storage::ArchiveStorage* storage = nullptr;
  storage::StoragePtr keep;
  std::shared_ptr<const storage::SavedTail> tail;
};

using AheadStats = ahead::Stats;

class XzBlockWalk {
 public:
  XzBlockWalk(WalkInput input, std::vector<xz_index::XzBlock> blocks, xz_index::XzCheck check, size_t first,
              bool decode_ahead, ahead::Limits limits = {});
  ~XzBlockWalk();
  XzBlockWalk(const XzBlockWalk&) = delete;
  XzBlockWalk& operator=(const XzBlockWalk&) = delete;

  // Fills up to buf.size() bytes of one block; 0 when the walk has finished.
  Result<size_t> walk_blocks(std::span<uint8_t> buf);

  // Between two blocks: the previous one delivered and verified, blocks left.
  bool at_restart_point() const;
  bool finished() const { return finished_; }
  // The block being decoded, or the next one between blocks.
  size_t index() const { return index_; }
  const std::vector<xz_index::XzBlock>& blocks() const { return blocks_; }
  AheadStats ahead_stats() const;

 private:
  Result<void> start_inline(const xz_index::XzBlock& b);
  Result<size_t> read_inline(std::span<uint8_t> buf);
  // Copies from the taken job; none when the walk fell back to decoding inline.
  Result<std::optional<size_t>> read_job(std::span<uint8_t> buf);
  Result<void> verify_block();
  void block_done();
  // Hands the blocks from `current` on to the workers while the queue and
  // the budget hold them.
  void schedule_ahead(size_t current);

  WalkInput input_;
  std::vector<xz_index::XzBlock> blocks_;
  xz_index::XzCheck check_;
  size_t index_;
  uint64_t left_ = 0;
  std::unique_ptr<BlockChain> chain_;
  std::shared_ptr<ahead::JobSlot> job_;
  uint64_t delivered_ = 0;
  CheckState state_;
  bool passed_block_ = false;
  bool finished_ = false;
  std::unique_ptr<ahead::Scheduler> ahead_;
  size_t next_ = 0;  // the next block to schedule
};

// ---- The reader ----

class XzReader final : public archive::ArchiveReader, public stream::ResumableStream {
 public:
  XzReader(xz_index::XzStructure structure, raw::StreamContent content);

  Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t threads) const override;
  const stream::ResumableStream* as_stream() const override { return this; }
  const stream::ResumableStream* unit_of(const archive::Unit&) const override { return this; }
  std::optional<std::string> no_release_reason() const override;

  const stream::StreamSummary& summary() const override { return summary_; }
  Result<std::unique_ptr<stream::StreamCursor>> open_cursor(const stream::Resume* at) const override;
  bool is_tar() const override { return true; }
  std::vector<archive::PassedOver> passed_over() const override { return summary_.passed_over; }

  const xz_index::XzStructure& structure() const { return structure_; }
  const raw::StreamSummary& stream_summary() const { return summary_; }
  const std::optional<stream::Resume>& resume() const { return structure_.resume; }
  bool no_file_data() const { return no_file_data_; }

 private:
  friend Result<raw::Opened<XzReader>> open_reader(storage::StoragePtr, const stream::Resume*, bool,
                                                   std::shared_ptr<const storage::SavedTail>);
  xz_index::XzStructure structure_;
  raw::StreamSummary summary_;
  bool no_file_data_ = false;
  // The layout's reason, given before anything was listed.
  std::optional<std::string> unlisted_reason_;
};

using XzCursor = raw::WalkerCursor<XzBlockWalk>;

// Packs the walk's block and the tar position into a journal point.
Result<stream::Resume> check_resume_point(const XzBlockWalk& walk, raw::CursorPosition pos);
// The byte a restart could begin at: the start of the block being read.
std::optional<uint64_t> restart_byte(const XzBlockWalk& walk);

// Why nothing can be freed while the archive is extracted, or none.
// `content` is "tar" or "file".
std::optional<std::string> no_release_reason(const xz_index::XzStructure& s, const std::string& content,
                                             bool no_file_data);

// The first up to 512 decoded bytes, for detection; no worker threads.
Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s);

// Builds the reader for a tar or a single file, at an optional point.
Result<raw::Opened<XzReader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                          std::shared_ptr<const storage::SavedTail> tail = nullptr);
// The same for a single file, its failure advice rewritten for a single file.
Result<raw::Opened<XzReader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                    std::shared_ptr<const storage::SavedTail> tail = nullptr);

// A cursor at the start or at a journal point, decoding ahead.
Result<std::unique_ptr<XzCursor>> open_at(const XzReader& reader, const stream::Resume* at);

}  // namespace kestrune::inline archive::xz
