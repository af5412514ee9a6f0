// The held identity of an archive handed over open: no path names such a
// file, so the extraction records who it is (file and device numbers), what
// its first bytes are, samples of the bytes it still needs, and the file
// number and binding of each later volume. A resumed run is handed the
// archive again and checks it against this record before changing anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/archive/io/bound_volume.hpp"
#include "core/archive/io/storage.hpp"
#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/records/journal_paths.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline records::journal {

// The most bytes one sample covers, and the most the first-bytes check reads.
inline constexpr uint64_t SAMPLE_MAX = 16384;
inline constexpr uint64_t FIRST_BYTES_MAX = 65536;

struct LaterVolume {
  uint64_t file = 0;
  VolumeBinding binding;
  bool operator==(const LaterVolume&) const = default;
};

struct HeldIdentity {
  uint64_t file = 0;    // inode of the handed first volume
  uint64_t volume = 0;  // device number
  VolumeBinding binding;
  std::optional<json::Sample> near;   // bytes the extraction still needs
  std::optional<json::Sample> above;  // bytes left past the committed length
  std::vector<LaterVolume> later;
  bool operator==(const HeldIdentity&) const = default;
};

// What the session layer fills when it receives an archive handed over open;
// the descriptors stay the caller's.
struct Handover {
  std::optional<HeldIdentity> held;
  int first_fd = -1;
  std::vector<int> later_fds;  // volumes 2, 3, ...; -1 where none was handed
  fs::path journal_path;       // for re-reading while opening for writing
  fs::path held_path;
};

inline constexpr std::string_view NEEDS_HELD_PATH = "an archive handed over open needs Paths::held";

// The compact object {"file","volume","binding"[,"near"][,"above"][,"later"]}.
std::string serialize_held_identity(const HeldIdentity& h);

// Identifies the handed first volume and the later ones; `above` stays empty.
Result<HeldIdentity> identify_held(const storage::ArchiveStorage& s);
// One later volume from its descriptor.
Result<std::pair<Identity, VolumeBinding>> identify_volumes(int fd, const storage::VolumeRow& row);
// A sample of [start, end) of the first volume; none without a range or when
// the range ends past the first volume.
Result<std::optional<json::Sample>> read_sample_bytes(const storage::ArchiveStorage& s,
                                                      std::optional<std::pair<uint64_t, uint64_t>> range);
Result<void> save_held_identity(const Paths& p, const HeldIdentity& h);
// Reads the record at `path` ("reading {}", "{} is damaged").
Result<HeldIdentity> load_held_identity(const fs::path& path);
// After a commit: takes fresh samples and saves the record when one changed.
Result<void> refresh_held_samples(const Paths& p, const storage::ArchiveStorage& s, const Journal& j);

// Exactly `len` bytes at `offset`, with the journal's `restoring` runs laid over them.
Result<json::Bytes> read_exact_at(int fd, uint64_t offset, uint64_t len, const Journal& j);
// "{name} is not the file this extraction began on: {reason}. ..."
Error not_the_begun_file_error(std::string_view name, std::string_view reason);
// Whether the handed first volume is the file the extraction left.
Result<void> check_samples(const HeldIdentity& h, int fd, const Journal& j);
// Whether every still-needed later volume is the one recorded; volumes no
// longer needed that do not match are closed and set to -1.
Result<void> check_handed_volumes(const HeldIdentity& h, std::vector<int>& fds, size_t count, const Journal& j);

// The whole content of a held-identity record.
json::Decoded<HeldIdentity> parse_held_identity(std::string_view bytes);

}  // namespace kestrune::inline records::journal
