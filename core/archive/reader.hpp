// ArchiveReader: the one interface through which the engine and the session
// layer use an opened archive of any kind. Fourteen operations; every one but
// start_pass has a shared default, and a reader overrides only what its
// format can say. None changes the archive file, and every one may be called
// from several threads at once on one shared reader.
//
// The operations are virtual, in a fixed order. Each `start_pass` gives a
// `stream::DecodePass` of the calling thread's own, which hands every entry of
// a `Unit` to the engine with a reader over its bytes; compressed streams also
// offer a `stream::ResumableStream` whose `StreamCursor` reports restart
// points.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/archive/archive_errors.hpp"
#include "core/archive/decode.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive {

enum class DataMethod : uint8_t { Stored = 0, Deflate = 1 };

// An entry's bytes lie unchanged at `start` (archive offset across volumes)
// and carry no checksum.
struct Plain {
  uint64_t start = 0;
  uint64_t len = 0;
  bool operator==(const Plain&) const = default;
};
// An entry's raw data at `start`, stored or raw deflate, whose decoded bytes
// must have the CRC-32 `crc32`.
struct Checked {
  uint32_t crc32 = 0;
  uint64_t start = 0;
  uint64_t len = 0;
  DataMethod method = DataMethod::Stored;
  bool operator==(const Checked&) const = default;
};
using DirectData = std::variant<Plain, Checked>;

// What a restart-point search may still spend: a hook asked whether to stop
// now, and the chunk headers it may still read (updated in place).
struct ChunkBudget {
  std::function<bool()> stop;
  uint64_t chunks_left = 0;
};

// What a restart-point search of a unit found, or why it did not search;
// the reader that searches derives its own report.
struct RestartReport {
  virtual ~RestartReport() = default;
};

// The search of one LZMA2 block's chunks for the dictionary resets a walk can
// start again at.
struct LzmaRestartReport : RestartReport {
  enum class Outcome : uint8_t { Complete = 0, Stopped = 1, NotSearched = 2 };
  Outcome outcome = Outcome::Complete;
  // NotSearched: 0 LZMA, 1 a filter in front, 2 BCJ2, 3 encrypted, 4 another
  // method, 5 data that is no such LZMA2 stream, 6 a read failed, 7 too many
  // chunks.
  uint8_t reason = 0;
  std::string method;  // the coder chain, last coder first
  uint64_t restart_points = 0;
  uint64_t largest_gap = 0;  // Complete: most decoded bytes between two restart points
  uint64_t searched = 0;     // Stopped: decoded bytes reached
  uint64_t packed_size = 0;  // searched
  uint64_t uncompressed_size = 0;
};

// How the engine reads a decoding failure of a unit (entry_check).
enum class EntryCheck : uint8_t {
  // Decoding failures are damage, but an early end of the decoded data is not.
  EarlyEndNotDamage,
  // Decoding failures are damage, an early end of the data among them.
  EarlyEndIsDamage,
  // No decoding failure of the unit is taken for damage: the neutral answer.
  NeverDamage,
};

// Whether a wrong password can be told from damage (password_check_kind).
enum class PasswordCheck : uint8_t {
  // No entry carries a check value: decoding the start of an encrypted unit
  // tests the password.
  None,
  // Every encrypted entry carries one: the password is tested without
  // decoding anything.
  All,
  // Some encrypted entries carry none: an encrypted unit is decoded whole to
  // test the password.
  Some,
};

// An entry of the archive the reader gives no unit, and why, for the
// summary: the name as stored, with control characters escaped.
struct PassedOver {
  std::string name;
  std::string why;
  bool operator==(const PassedOver&) const = default;
};

// The questions about one unit (all but a pass's run) look at its start,
// index and encryption, and at the entries only of a unit that holds one: a
// unit of several entries may be handed over without them, so that asking
// about a stream of a million entries copies none.
class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;

  // A new decoding pass for one run; `threads` (at least 1) is how many
  // decoder threads one unit may use.
  virtual Result<std::unique_ptr<stream::DecodePass>> start_pass(uint32_t threads) const = 0;
  // Where a unit's raw bytes lie, so the engine can decode them itself and
  // cut behind its read position; none when the reader cannot say.
  virtual Result<std::optional<DirectData>> direct_data(const archive::Unit& unit) const;
  // The whole archive as one resumable stream (borrowed), or null.
  virtual const stream::ResumableStream* as_stream() const;
  // The resumable stream that holds the unit (borrowed), or null.
  virtual const stream::ResumableStream* unit_of(const archive::Unit& unit) const;
  // Whether only one pass in archive order can decode it.
  virtual bool sequential_only() const;
  // Why the archive's space cannot be released while it is extracted.
  virtual std::optional<std::string> no_release_reason() const;
  // Why it cannot be extracted in place at all.
  virtual std::optional<std::string> in_place_refusal() const;
  // The legacy encoding the reader decodes names that are not UTF-8 in, when
  // it needed one: the one asked for, or the best scored.
  virtual std::optional<NameEncoding> name_encoding() const;
  // The entries left out of the units, in archive order.
  virtual std::vector<PassedOver> passed_over() const;
  // The names marked as UTF-8 that were not, as read: each invalid sequence
  // became U+FFFD, so the entry is extracted under a name it did not have.
  virtual std::vector<std::string> repaired_names() const;
  // The restart-point search of a unit (null: none).
  virtual std::unique_ptr<RestartReport> scan_restart_points(const archive::Unit& unit, ChunkBudget& budget) const;
  // How the engine reads a decoding failure of the unit.
  virtual EntryCheck entry_check(const archive::Unit& unit) const;
  // Why damaged entries cannot be passed over in this archive.
  virtual std::optional<std::string_view> damage_caveat() const;
  // Whether a wrong password can be told from damage.
  virtual PasswordCheck password_check_kind() const;
  // Prepares the next pass to prove the password on `unit`.
  virtual void password_probe(const archive::Unit& unit, uint64_t limit) const;
  // Checks the password against stored check values, decoding nothing.
  virtual Result<void> verify_password_records() const;
};

}  // namespace kestrune::inline archive
