// Restore: a partly extracted archive becomes a standard archive again. The
// entries already extracted stay in the destination; the archive receives a
// new index of its own over what is left of it, written at the committed
// length (or as a new last part of a split ZIP) under the journal's undo
// list, flushed and read back before the journal and the saved tail go. An
// extraction that kept its archive only has its progress discarded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/archive/rebuild.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"
#include "core/records/journal.hpp"
#include "core/session/session.hpp"

namespace kestrune::inline session::restore {

namespace fs = std::filesystem;

// What the caller can do about a password.
struct PasswordState {
  enum class Kind : uint8_t {
    NoPart,  // takes no part in passwords
    CanAsk,  // can ask the user, has none yet
    Given,   // has one
  };
  Kind kind = Kind::CanAsk;
  std::string password;
  static PasswordState none() { return {Kind::NoPart, {}}; }
  static PasswordState can_ask() { return {Kind::CanAsk, {}}; }
  static PasswordState given(std::string p) { return {Kind::Given, std::move(p)}; }
};

using archive::KeptLink;
using archive::Listed;
using archive::Listing;
using archive::NewLayout;
using archive::RestoreWrite;

// The bytes that make what is left of an archive a standard one. Reads only.
// `password`: a RAR archive's, which writes its new header encrypted when
// the archive encrypts its headers.
Result<NewLayout> rebuild_layout(archive::Kind kind, const storage::ArchiveStorage& storage,
                                 const std::shared_ptr<const storage::SavedTail>& tail, uint64_t committed_len,
                                 const std::vector<KeptLink>& kept_links,
                                 const std::optional<std::string>& password = std::nullopt);

// What became of the files the replace policy moved aside.
struct PutBack {
  uint64_t remaining = 0;                              // held files that stay held
  std::vector<std::pair<fs::path, fs::path>> renamed;  // entry path, name the archive's copy now has (relative)
};

struct Restored {
  fs::path archive;
  fs::path output;
  std::string format;
  uint64_t entries = 0;
  PutBack put_back;
  std::vector<journal::DamagedEntry> damaged;
  ScanResult destination;
  std::optional<fs::path> report;
  bool discarded = false;
  bool untouched = false;
  // Said after a restore that completed, such as a flush that failed at its end.
  std::optional<std::string> warning;
};

// The whole restore of the archive at `archive` (any part of a split set).
// `destination`: the folder the user named, which must be the recorded one.
Result<Restored> restore_archive(const fs::path& archive, const std::optional<fs::path>& destination,
                                 const PasswordState& password);

// Moves the held files back where that is safe. `identical`: for a kept
// archive, the identities of destination files proven to be the archive's
// own entries; none for a cut archive. `reserved`: case-folded relative
// paths the restored archive will still extract.
Result<PutBack> settle_replaced(journal::Journal& j, const journal::Paths& paths,
                                const std::optional<std::vector<platform::FileState>>& identical,
                                const std::set<std::string>& reserved);
// Removes the folders the run made that hold nothing; never fails.
void remove_made_folders(const std::vector<fs::path>& folders, const journal::Journal& j);

// Creates `path` (never over anything), writes the bytes, flushes the file and its folder.
Result<void> write_new_file(const fs::path& path, std::span<const uint8_t> bytes);

}  // namespace kestrune::inline session::restore
