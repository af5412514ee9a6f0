// The working files the roads that free archive bytes write over a long
// time: created, or reopened and checked when a run resumes inside an entry,
// or the finished file taken back to its working name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/base/errors.hpp"
#include "core/engine/commit.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// The piece the large-entry road copies, and the working-file checks read, at once.
inline constexpr size_t LARGE_CHUNK = 1048576;

struct WorkingRequest {
  bool verify = false;      // check the bytes already written against prefix_crc
  uint32_t prefix_crc = 0;  // of the first `written` bytes
  bool has_crc = false;     // the archive's CRC-32 of the whole entry
  uint32_t crc = 0;
  const std::atomic<bool>* stop = nullptr;
  uint64_t written = 0;
  uint64_t size = 0;
  bool resuming = false;
  bool put_back = false;
  // Where new working files are created beneath, without following links.
  fs::path destination;
  // The folder the last new working file went into, kept open by the caller
  // so that the next one in the same folder skips the walk down to it.
  FolderCache* folders = nullptr;
};

// A descriptor positioned at `written`: a new working file, the working
// file a stopped run left (checked and cut back), or the finished file taken
// back to the working name.
Result<platform::Fd> open_working_file(const fs::path& final_path, const fs::path& working,
                                       const WorkingRequest& request);
Result<void> verify_written_prefix(const fs::path& path, int fd, uint32_t prefix_crc, const WorkingRequest& request,
                                   bool at_working);
Result<uint32_t> prefix_crc(int fd, uint64_t count, std::span<uint8_t> buffer, const std::atomic<bool>* stop);
Error restore_mode_after_failure(const fs::path& path, bool changed, uint32_t mode, Error err);
Error restore_target_changed_error(const fs::path& path, std::string_view reason);

}  // namespace kestrune::inline engine
