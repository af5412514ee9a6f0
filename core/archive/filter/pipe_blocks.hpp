// The xz streams and zstd frames of a pipe, read once, decoded side by side.
//
// xz: a block whose header gives its sizes is
// read whole and decoded on a worker; one whose header does not (as xz writes
// a stream of one block) is decoded on the walk's thread as it arrives. The
// blocks are handed on in stream order, a worker's only once its check
// passed, and the stream header, the index, the stream footer and the
// padding are checked as the one-stream decoder checks them, in its words.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/archive/codec/ahead.hpp"
#include "core/archive/codec/codecs.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::pipe_blocks {

inline constexpr const char* WORKER_NAME = "xz pipe blocks";
inline constexpr const char* ZSTD_WORKER_NAME = "zstd pipe frames";
// A block larger than this, decoded or not, is decoded on the walk's thread.
inline constexpr uint64_t MOST_AHEAD = uint64_t{64} << 20;

class XzWalker {
 public:
  // `ends_early` names the stream in the error for input that ends inside it.
  XzWalker(codecs::Source input, std::string ends_early, ahead::Limits limits = {});
  ~XzWalker();
  XzWalker(const XzWalker&) = delete;
  XzWalker& operator=(const XzWalker&) = delete;

  // Up to out.size() decoded bytes; 0 at the end of the input.
  Result<size_t> read(std::span<uint8_t> out);
  ahead::Stats ahead_stats() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// zstd: a frame that gives its decoded size (at most MOST_AHEAD) is read whole
// and decoded on a worker, checked against its checksum; any other frame (or
// one that fails there) is decoded on the walk's thread by the one-frame
// decoder, so that its failure is told in that decoder's words.
class ZstdWalker {
 public:
  ZstdWalker(codecs::Source input, std::string ends_early, ahead::Limits limits = {});
  ~ZstdWalker();
  ZstdWalker(const ZstdWalker&) = delete;
  ZstdWalker& operator=(const ZstdWalker&) = delete;

  Result<size_t> read(std::span<uint8_t> out);
  ahead::Stats ahead_stats() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kestrune::inline archive::pipe_blocks
