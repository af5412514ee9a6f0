/*
 * Walks the chunk headers of an LZMA2 block without decoding it, to check its structure and sizes
 * and to note where the dictionary is reset. A small window over the reader holds the next header,
 * and chunk data beyond it is skipped by seeking. The walk ends as complete at the end marker, or
 * as refused, given up or failed to read; a stop request returns what was found, without marking
 * it complete.
 */
#include "core/archive/codec/lzma2.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune::inline archive::lzma2 {

namespace {

// Chunk sizes are stored less one, so callers add 1: 0xFFFF stands for 65536 bytes.
uint64_t be16(const uint8_t* p) { return uint64_t{p[0]} << 8 | p[1]; }

// What the chunks read so far say about the dictionary.
enum class Dict { Nothing, Reset, Properties };

}  // namespace

ChunkScan scan_chunks(storage::StorageReader& reader, uint64_t base, uint64_t packed, uint64_t declared,
                      archive::ChunkBudget& budget) {
  if (budget.chunks_left == 0) return ChunkGivenUp{};
  ChunkWalk walk;
  walk.packed = packed;
  walk.declared = declared;
  std::vector<uint8_t> window(static_cast<size_t>(std::min<uint64_t>(packed, WINDOW)));
  uint64_t win_off = 0;  // offset from base of window[0]
  size_t have = 0;
  uint64_t p = 0;
  Dict dict = Dict::Nothing;
  auto refused = [](const char* text) { return ChunkScan(ChunkRefused{text}); };

  for (;;) {
    // The end marker costs one too: a budget of 3 covers two chunks and the marker.
    --budget.chunks_left;
    // Only an empty block gets here, since each chunk must leave at least one byte after it.
    if (p >= packed) return refused("it has no end marker");

    // Only headers matter: the window is refilled from the chunk's start.
    size_t need = static_cast<size_t>(std::min<uint64_t>(packed - p, 6));
    if (p < win_off || p + need > win_off + have) {
      size_t keep = 0;
      if (p >= win_off && p < win_off + have) {
        // A header cut by the window's end keeps its first bytes: with 100 bytes held and p at 97,
        // 3 move to the front and reading goes on from 100.
        keep = static_cast<size_t>(win_off + have - p);
        std::memmove(window.data(), window.data() + (p - win_off), keep);
      }
      win_off = p;
      have = keep;
      while (have < need) {
        if (budget.stop && budget.stop()) return walk;
        uint64_t from = win_off + have;
        if (base > UINT64_MAX - from) return refused("it lies past the end of any file");
        size_t want = static_cast<size_t>(std::min<uint64_t>(window.size() - have, packed - from));
        reader.seek(base + from);
        auto got = reader.read(std::span<uint8_t>(window.data() + have, want));
        if (!got) {
          if (storage::is_interrupted(got.error())) continue;
          return ChunkReadFailed{std::move(got.error())};
        }
        if (*got == 0) return refused("the archive ends before it does");
        have += *got;
      }
    }
    const uint8_t* h = window.data() + (p - win_off);
    uint64_t avail = packed - p;

    uint8_t c = h[0];
    bool candidate = false;
    uint64_t header_size = 0, data_size = 0, unpacked = 0;
    if (c == 0x00) {
      if (p != packed - 1) return refused("it goes on after its end marker");
      if (walk.decoded != declared) return refused("it decodes to less than the block declares");
      walk.complete = true;
      return walk;
    } else if (c == 0x01 || c == 0x02) {
      if (c == 0x02 && dict == Dict::Nothing) return refused("it does not start with a dictionary reset");
      if (c == 0x01) {
        // This also withdraws earlier properties, so the next LZMA chunk must bring its own.
        dict = Dict::Reset;
        candidate = true;
      }
      header_size = 3;
      if (avail < header_size) return refused("a chunk runs past its end");
      data_size = be16(h + 1) + 1;
      unpacked = data_size;
    } else if (c < 0x80) {
      return refused("a chunk has a reserved control byte");
    } else {
      if (dict == Dict::Nothing && c < 0xE0) return refused("it does not start with a dictionary reset");
      if (c <= 0xBF && dict != Dict::Properties) return refused("a chunk after a dictionary reset has no properties");
      // A header too short to hold the property byte is refused below, once its size is known.
      if (c >= 0xC0 && avail > 5) {
        uint8_t props = h[5];
        // The byte is (pb * 5 + lp) * 9 + lc, at most 224. For 93, low is 3, so lc is 3 and lp is
        // 0.
        unsigned low = props % 45;  // lc + 9 * lp
        if (props > 224 || low % 9 + low / 9 > 4) return refused("a chunk has properties LZMA does not allow");
      }
      dict = Dict::Properties;
      candidate = c >= 0xE0;
      header_size = c >= 0xC0 ? 6 : 5;
      if (avail < header_size) return refused("a chunk runs past its end");
      // The control byte's low five bits are bits 16 to 20 of the size: 0xE1 followed by two zero
      // bytes gives 65536 + 0 + 1 = 65537.
      unpacked = (uint64_t{c & 0x1Fu} << 16) + be16(h + 1) + 1;
      data_size = be16(h + 3) + 1;
    }

    // Room must be left for the end marker.
    if (avail <= header_size + data_size) return refused("a chunk runs past its end");
    uint64_t end = p + header_size + data_size;

    // Must come before decoded grows, as the point pairs the chunk's start with the output before
    // it. The block's own start is not listed.
    if (candidate && p != 0) {
      if (walk.restart_points.size() >= MAX_RESTART_POINTS) return ChunkGivenUp{};
      walk.restart_points.push_back({p, walk.decoded});
    }
    if (walk.decoded + unpacked < walk.decoded || walk.decoded + unpacked > declared)
      return refused("it decodes to more than the block declares");
    walk.decoded += unpacked;
    ++walk.chunk_count;
    if (budget.chunks_left == 0) return ChunkGivenUp{};
    p = end;
  }
}

}  // namespace kestrune::inline archive::lzma2
