// One solid LZMA2 block of a 7z archive as a resumable stream: a cursor walks
// the block's files in order, checks each against its CRC-32, stops at every
// chunk that resets the dictionary (a restart point, where decoding can
// start again from nothing), and reopens the block at such a point read back
// from the journal. Between two walks the packed bytes before each restart
// point are compared, so that bytes the engine releases behind a restart
// point are the bytes that were checked.
//
// A solid LZMA2 block of at least `thresholds().progressive` (or one the
// journal resumes in) is a `ResumableStream`. The chunk scan finds the chunks
// that reset the dictionary; the cursor reads the block through a
// `sevenz::SegmentReader`, stops at each of them as a restart point, checks
// every file's CRC-32 and the CRC of the packed bytes between restart points
// against a complete earlier walk (`ReadChanged` when they differ), and names
// the journal's "7z" stream point; the space figures feed the engine's space
// plan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/archive/codec/lzma2.hpp"
#include "core/archive/codec/raw_stream.hpp"
#include "core/archive/decode.hpp"
#include "core/archive/io/adapters.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/sevenz/segments.hpp"
#include "core/archive/stream.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::sevenz {

// The longest link target a block's data may hold.
inline constexpr uint64_t LINK_TARGET_MAX = 65536;

// One file of the block, in block order, with the CRC it must have. Only the
// fields a 7z entry carries, so that a block of a million tiny files costs
// a third of what its entries would as records of their own.
struct BlockFile {
  BlockFile() = default;
  BlockFile(const archive::UnitEntry& entry, bool has_crc, uint32_t crc);
  archive::UnitEntry entry() const;

  std::string path;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint32_t mode = 0;
  uint32_t crc = 0;
  archive::EntryKind kind = archive::EntryKind::File;
  bool has_mode = false;
  bool has_mtime = false;
  bool has_crc = false;
  bool operator==(const BlockFile&) const = default;
};

// What extracting the block from (b, a) needs: the most written over released
// at any restart point (never below 0), the regular files' rounded sizes less
// what lies before a, the other entries' rounded sizes, and the most written
// between two restart points (the last to the end included).
struct SpaceFigures {
  __int128 peak = 0;
  uint64_t written = 0;
  uint64_t separate = 0;
  uint64_t largest_stretch = 0;
  // Most written over the packed bytes before the point of the last commit,
  // a commit at the first point past each restart interval written.
  __int128 commit_peak = 0;
  bool operator==(const SpaceFigures&) const = default;
};
SpaceFigures space_figures(uint64_t packed_from, uint64_t unpacked_from, std::span<const lzma2::RestartPoint> points,
                           std::span<const BlockFile> files);

// The record of the block a stream stands for, with the figures the engine's
// space plan reads.
struct BlockSummary : raw::StreamSummary {
  uint64_t block = 0;
  Lzma2Data data;
  uint32_t dictionary = 0;
  // Offsets from the data start, in order.
  std::vector<lzma2::RestartPoint> restart_points;
  SpaceFigures figures;
};

// What a block stream is made from.
struct BlockSource {
  storage::StoragePtr storage;
  std::shared_ptr<const storage::SavedTail> tail;
  uint64_t block = 0;
  Lzma2Data data;
  std::vector<BlockFile> files;
  // The run's resume point when it lies in this block's unit.
  std::optional<stream::Resume> resume;
};

// The block as a resumable stream, or none when it cannot be walked that way
// (too small, no scan, a file without a CRC); built once per block.
std::shared_ptr<const stream::ResumableStream> open_block_stream(BlockSource source);

}  // namespace kestrune::inline archive::sevenz
