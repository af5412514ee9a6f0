// What the command line checks before it trusts an archive: the count texts
// its messages are built from, the keep-whole check, the checksum checks
// (--sha256, a sums file beside the archive, an .sfv file), the decoding of
// every entry, and the engine pieces those checks stand on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "cli/parsed.hpp"
#include "cli/status.hpp"
#include "core/base/errors.hpp"
#include "core/base/sha.hpp"
#include "core/records/sha256.hpp"
#include "core/session/session.hpp"

namespace kestrune::cli {

namespace fs = std::filesystem;

// ---- count texts: the singular only for exactly one

std::string entries_text(uint64_t n);         // "1 entry", "{} entries"
std::string existing_files_text(uint64_t n);  // "1 existing file", "{} existing files"
std::string files_already_exist(uint64_t n);  // "1 file already exists", "{} files already exist"
std::string keep_both_note(uint64_t n);

// ---- the keep-whole check and damage lists

using session::CANNOT_KEEP;

// Refuses an archive that must be kept whole unless --keep-archive is given.
Result<void> check_keep_reason(const engine::Session& archive, bool keep_archive);
// The refusal of an archive that must be kept whole for `reason`.
Error keep_reason_error(const std::string& reason);
// Each damaged entry's text on standard error, two spaces in; not silenced
// by --quiet.
void print_damage_reasons(const std::vector<journal::DamagedEntry>& damaged, Writer& w);
// "  note: {} so far damaged and not extracted whole (--skip-damaged); ..."
void note_damaged_so_far(uint64_t n, Writer& w);

// ---- files already in the destination

// "{}. Use --replace to replace existing files, or choose another destination"; with
// --skip-damaged, which takes no replace option, "{}. --skip-damaged does not replace
// existing files: move them away or choose another destination".
Error refuse_existing_files(const fs::path& destination, const std::vector<fs::path>& existing,
                            bool skip_damaged = false);
// Which replace option the run has; the first set wins.
enum class ExistingPolicy : uint8_t { None, SkipExisting, KeepBoth, Replace };
ExistingPolicy policy_of(const Replace& r);
// The note of an extraction after its space plan (nothing for None or 0).
void note_existing_files_extract(ExistingPolicy policy, uint64_t n, Writer& w);
// The note of check (None says extract with --replace).
void note_existing_files_check(ExistingPolicy policy, uint64_t n, Writer& w);

// ---- checksums

struct ChecksumPassed {
  std::optional<std::string> algorithm;  // "SHA-256", "SHA-512"; none prints as "Checksum"
  std::string detail;
};
struct NothingChecked {};
using ChecksumResult = std::variant<NothingChecked, ChecksumPassed, Error>;

// --sha256: all volumes joined, under the "Reading" thread.
ChecksumResult check_sha256(const storage::ArchiveStorage& s, const sha::Digest& expected);
// A sums file found beside the archive; says so on `w` first. `skippable`:
// the command has --no-checksum-file, and its texts say so.
ChecksumResult check_sums_file(const storage::ArchiveStorage& s, const sha256::SumsEntry& entry, Writer& w,
                               bool skippable = true);
// A sums-like file that holds nothing we read: a note on `w`.
void note_unusable_sums_file(const storage::ArchiveStorage& s, Writer& w);
// "{}{} matches:{0:#} {2}" on `w` for a success (not under --quiet); the
// error line on `e` and the status (Damaged, or Interrupted when stopped)
// for a failure.
std::optional<ExitStatus> report_checksum(const ChecksumResult& r, Writer& w, Writer& e);

// The .sfv check of the volumes: none when no .sfv file applies, its name
// when every volume matched.
Result<std::optional<std::string>> check_sfv(storage::ArchiveStorage& s);
// "Checksums match: volumes verified against {}." (not under --quiet).
void report_sfv_match(const std::string& name, Writer& w);

// The notes of a resumed extraction on checks it no longer makes.
void note_skipped_checks(bool sha256_given, bool no_checksum_file, const storage::ArchiveStorage* s, Writer& w);

// Decodes every entry under the "Verifying" bar. Without --skip-damaged any
// damage is an error; with it the damaged entries are listed on `e` and the
// run goes on. An entry this build cannot decode is an Unsupported error, not
// damage.
Result<void> verify_first(engine::Session& archive, bool skip_damaged, Writer& e);

// ---- the journal

// Whether a stopped extraction can still be undone by restore.
bool can_restore(const journal::Journal& j);

}  // namespace kestrune::cli
