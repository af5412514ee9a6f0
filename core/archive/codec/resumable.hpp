// Deflate decoding that can stop at any block boundary and start again there
// later, from a saved bit position and the 32 KiB of output before it.
//
// Two roads use it: gzip members (header and trailer parsed here, the trailer
// checked) and the raw stored or deflate bytes of one entry that lie unchanged
// in an archive ("direct data"). Restart points of the gzip road become the
// gzip stream points of the journal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/errors.hpp"

namespace kestrune::inline archive::resumable {

// A positioned read of archive bytes: fills up to buf.size() bytes from the
// absolute offset and answers the count (0 only at the end of the archive).
// Each decoder owns its own source.
using ReadAt = std::function<Result<size_t>(uint64_t offset, std::span<uint8_t> buf)>;

inline constexpr size_t INPUT_SIZE = 1048576;
inline constexpr size_t WINDOW_SIZE = 32768;

// The advice that ends the damage messages of gzip data.
inline constexpr const char* GZIP_ADVICE =
    "copy or download the archive again. From a copy Kestrune has not extracted from, `gzip -dc ARCHIVE | tar -x` "
    "recovers the files before the damage";
inline constexpr const char* GZIP_ENDS_EARLY =
    "the compressed data ends early. To get the files, copy or download the archive again. From a copy Kestrune has "
    "not extracted from, `gzip -dc ARCHIVE | tar -x` recovers the files before the damage";
inline constexpr const char* DIRECT_ENDS_EARLY = "its compressed data ends early";

// A place where decoding of a gzip archive can start again.
struct DeflatePoint {
  std::vector<uint8_t> window;  // history before the point, oldest first; empty at a member start
  uint64_t bit = 0;             // archive bit position where decoding restarts
  uint64_t member_length = 0;   // the member's decompressed bytes before the point
  uint32_t member_crc = 0;      // their CRC-32
  bool member_start = true;     // the point is the first byte of a member header
  bool operator==(const DeflatePoint&) const = default;
};

// What the inflater said about where it stopped after its last step.
struct StopFlags {
  uint8_t unused_bits = 0;   // bits of the last byte taken that it has not used (0 to 7)
  bool at_boundary = false;  // it stopped at a deflate block boundary
  bool last_block = false;   // it is in (or just after) the last block
};

// Read-ahead over the archive: at most 1 MiB, refilled only when empty.
class Input {
 public:
  Input(ReadAt source, uint64_t end, uint64_t start);
  // Archive bytes used so far, counted from the archive's first byte.
  uint64_t consumed() const { return buf_start_ + idx_; }
  uint64_t end() const { return end_; }
  // Refills when empty; false when nothing is left before the end.
  Result<bool> ensure();
  // The next byte, or none at the end of the data.
  Result<std::optional<uint8_t>> byte();
  // Steps back over bytes already taken.
  void give_back(uint64_t count);

  uint8_t* data() { return buf_.data() + idx_; }
  size_t available() const { return len_ - idx_; }
  void advance(size_t n) { idx_ += n; }

 private:
  ReadAt source_;
  uint64_t end_;
  std::vector<uint8_t> buf_;
  uint64_t buf_start_;
  size_t len_ = 0;
  size_t idx_ = 0;
};

// A raw-deflate decoder (32 KiB window, no wrapper) over an Input.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Produces at most out.size() bytes, stopping at the next block boundary;
  // returns as soon as anything was produced. Sets ended() at the end of the
  // deflate data. `ends_early` is the text used when input runs out.
  Result<size_t> step(Input& in, std::span<uint8_t> out, const std::string& ends_early,
                      const std::string& damage_suffix);
  const StopFlags& flags() const { return flags_; }
  bool ended() const { return ended_; }
  // Whole bytes taken by the inflater but not used: given back at a member end.
  uint64_t unused_whole_bytes() const { return unused_bits_total_ / 8; }
  // Bits taken from the input but not yet used.
  uint64_t unused_bits_total() const { return unused_bits_total_; }
  Result<std::vector<uint8_t>> window() const;
  Result<void> reset();

  // Setting up at a saved point.
  Result<void> init();
  Result<void> prime(int bits, int value);
  Result<void> set_dictionary(std::span<const uint8_t> history);

 private:
  struct State;
  std::unique_ptr<State> z_;
  StopFlags flags_;
  bool ended_ = false;
  uint64_t unused_bits_total_ = 0;
};

// The gzip decoder: one or more members, their headers and trailers checked.
class GzipDecoder {
 public:
  GzipDecoder(ReadAt source, uint64_t end, uint64_t start) : input(std::move(source), end, start) {}
  Input input;
  Inflater inflater;
  bool member_ended = false;
  bool in_member = false;
  bool finished = false;
  uint32_t member_crc = 0;
  uint64_t member_length = 0;
  std::string ends_early = GZIP_ENDS_EARLY;
};

// The direct-data decoder: one entry's stored or raw-deflate bytes.
enum class Method : uint8_t { Stored = 0, Deflate = 1 };
class DirectDecoder {
 public:
  DirectDecoder(ReadAt source, uint64_t end, uint64_t start, Method m)
      : input(std::move(source), end, start), method(m) {}
  Input input;
  Inflater inflater;
  Method method;
  bool member_ended = false;
  uint64_t consumed() const { return input.consumed(); }
  const StopFlags& stop_flags() const { return inflater.flags(); }
};

// Sets up an inflater to continue at `bit` with the given history.
Result<void> open_inflater_at(Inflater& inflater, Input& input, uint64_t bit, std::span<const uint8_t> history);

// A gzip decoder at a point; DeflatePoint{} opens at the first member.
Result<std::unique_ptr<GzipDecoder>> open_member_at(ReadAt source, uint64_t end, const DeflatePoint& point);
// Decoded bytes into buf; 0 only at the end of the data.
Result<size_t> decode(GzipDecoder& d, std::span<uint8_t> buf);
// The point where the decoder stands, none when it stands at no restart point.
Result<std::optional<DeflatePoint>> capture_point(const GzipDecoder& d);
// The archive offset of the byte that holds the restart bit, or none.
std::optional<uint64_t> byte_position(const GzipDecoder& d);

// A direct-data decoder for the data range [start, start + length) at `bit`.
Result<std::unique_ptr<DirectDecoder>> seek_to_point(ReadAt source, uint64_t start, uint64_t length, Method method,
                                                     uint64_t bit, std::span<const uint8_t> history);
Result<size_t> read(DirectDecoder& d, std::span<uint8_t> buf);

}  // namespace kestrune::inline archive::resumable
