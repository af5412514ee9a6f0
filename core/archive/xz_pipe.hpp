// The xz streams of a pipe, read once. A block whose header gives its sizes is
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

#include "core/archive/ahead.hpp"
#include "core/archive/codecs.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::xz_pipe {

inline constexpr const char* WORKER_NAME = "xz pipe blocks";
// A block larger than this, decoded or not, is decoded on the walk's thread.
inline constexpr uint64_t MOST_AHEAD = uint64_t{64} << 20;

class PipeWalker {
 public:
  // `ends_early` names the stream in the error for input that ends inside it.
  PipeWalker(codecs::Source input, std::string ends_early, ahead::Limits limits = {});
  ~PipeWalker();
  PipeWalker(const PipeWalker&) = delete;
  PipeWalker& operator=(const PipeWalker&) = delete;

  // Up to out.size() decoded bytes; 0 at the end of the input.
  Result<size_t> read(std::span<uint8_t> out);
  ahead::Stats ahead_stats() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kestrune::inline archive::xz_pipe
