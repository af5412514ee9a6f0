// SHA-256 and SHA-512 sums files beside an archive (game.zip.sha256,
// SHA256SUMS, ...): finding the lines that name the archive or its volumes,
// and hashing the volumes against them or against a digest given by the
// user. Reads only; a mismatch is a refusal before anything is cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io/storage.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline records::sha256 {

namespace fs = std::filesystem;

enum class DigestKind : uint8_t { Sha256, Sha512 };
// "SHA-256" or "SHA-512".
std::string_view kind_name(DigestKind k);

struct ExpectedDigest {
  DigestKind kind = DigestKind::Sha256;
  std::vector<uint8_t> bytes;
  bool operator==(const ExpectedDigest&) const = default;
};

// One usable line of a sums file.
struct SumsLine {
  std::string name;
  ExpectedDigest digest;
  bool operator==(const SumsLine&) const = default;
};

struct ParsedSums {
  std::vector<SumsLine> lines;
  bool readable = false;  // at least one line held a digest in a form we read
};

// The lines of a sums file's text. A line holding only a digest stands for
// `default_name`; without one it is not used.
ParsedSums parse_sums(std::string_view text, const std::optional<std::string>& default_name);

// A file that may list the archive, and the name a bare digest in it means.
struct Candidate {
  fs::path path;
  std::optional<std::string> default_name;
  bool operator==(const Candidate&) const = default;
};
// In the order they are tried; none for a storage handed over open.
std::vector<Candidate> sums_candidates(const storage::ArchiveStorage& s);

// The largest sums file that is read.
inline constexpr uint64_t MAX_SUMS_FILE = 4194304;

struct SumsEntry {
  fs::path path;
  std::optional<ExpectedDigest> whole;                 // all volumes joined in order
  std::vector<std::optional<ExpectedDigest>> volumes;  // one per volume, in set order
  bool operator==(const SumsEntry&) const = default;
};

std::optional<SumsEntry> find_sums_entry(const storage::ArchiveStorage& s);
// The first candidate that exists, is a regular file of at most 4 MiB, can
// be read, and holds no line with a digest in a form we read.
std::optional<fs::path> find_unreadable_sums_file(const storage::ArchiveStorage& s);

using CancelTest = std::function<bool()>;

// Hashes the volumes (all of them joined when `whole` is given, else those
// with a digest of their own) in 1 MiB blocks, counting into the storage's
// read counters, and compares. `label` names the sums file in messages.
Result<void> check_archive(const storage::ArchiveStorage& s, const std::optional<ExpectedDigest>& whole,
                           const std::vector<std::optional<ExpectedDigest>>& volumes,
                           const std::optional<std::string>& label, const CancelTest& cancel);
// The check of a found entry, labelled with the sums file's name.
Result<void> verify_sums_entry(const SumsEntry& entry, const storage::ArchiveStorage& s, const CancelTest& cancel);

// One SHA-256 or SHA-512 computation.
class DigestComputation {
 public:
  explicit DigestComputation(DigestKind kind);
  ~DigestComputation();
  DigestComputation(DigestComputation&&) noexcept;
  DigestComputation& operator=(DigestComputation&&) noexcept;
  DigestComputation(const DigestComputation&) = delete;
  DigestComputation& operator=(const DigestComputation&) = delete;
  DigestKind kind() const { return kind_; }

 private:
  friend void update_digest(DigestComputation&, const void*, size_t);
  friend ExpectedDigest finish_digest(DigestComputation&);
  DigestKind kind_;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};
void update_digest(DigestComputation& c, const void* data, size_t size);
ExpectedDigest finish_digest(DigestComputation& c);

}  // namespace kestrune::inline records::sha256
