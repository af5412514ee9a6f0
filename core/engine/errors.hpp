// The engine's errors: the tests that look through a chain for what callers
// act on (a full disk, a stop, damage, a missing password), the builders of
// the errors the engine raises, and the classification of a read or decode
// failure as damage or not.
//
// Damage in entry data is decided only from typed errors (`DamagedData`,
// `WrongChecksum`, `UnitDamaged`) and I/O kinds, never from message words; an
// error that carries an errno is never damage (`engine::is_system_failure`;
// `engine::is_damage` is `Damaged` without one, the only test the exit statuses
// use, so a reader that marks a failed read as damage still gives status 1).
// Fixed context phrases are made with `engine::fixed_context`, so the full-disk
// test can tell them from phrases with values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/archive/archive_errors.hpp"
#include "core/archive/reader.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline engine {

namespace fs = std::filesystem;

// ---- The error types the engine raises.
// The engine ran out of space; `more` is the bytes still needed when known.
struct NoRoom {
  std::string message;
  std::optional<uint64_t> more;
  std::string unsaved;  // the batch a journal's save could not record, for its stop
};
struct InTheWay {
  std::filesystem::path path;
};
struct Earlier {};
struct ProbeDone {};
// A context phrase of fixed text (no values composed into it); the engine's
// full-disk tests tell it from contexts such as "writing {}".
struct FixedContext {
  std::string text;
};
std::string error_text(const NoRoom&);
std::string error_debug(const NoRoom&);
std::string error_text(const InTheWay&);
std::string error_debug(const InTheWay&);
std::string error_text(const Earlier&);
std::string error_debug(const Earlier&);
std::string error_text(const ProbeDone&);
std::string error_debug(const ProbeDone&);
std::string error_text(const FixedContext&);
std::string error_debug(const FixedContext&);

// Chain tests, outermost link first.
bool is_disk_full(const Error& err);  // storage full or quota exceeded
bool is_interrupted(const Error& err);
std::optional<Fault> find_decode_failure(const Error& err);
bool is_skipped_damage(const Error& err);
bool is_earlier_failure(const Error& err);
// A full disk under a context composed with values ("writing {}"), as
// opposed to a fixed context (fixed_context) or a typed error.
bool is_disk_full_with_context(const Error& err);
bool is_probe_done(const Error& err);
bool is_password_needed(const Error& err);
const Error* find_io_error(const Error& err);
// A read that met the end of the bytes, by its I/O kind alone; a reader's
// CutShort verdict is not one (archive::is_unexpected_eof counts both).
bool is_short_read(const Error& err);
bool is_already_exists(const Error& err);
// The operating system failed a call somewhere down the chain (it carries an
// errno), or a stop was asked for: a fault of this machine, its disk or its
// connection, which says nothing of the archive's data (nor of a password).
// Such an error is never damage.
bool is_system_failure(const Error& err);
// Damage found in the archive: the chain holds Damaged and no system failure.
bool is_damage(const Error& err);

// A context of fixed text over `cause`: is_disk_full_with_context passes it by.
Error fixed_context(Error cause, std::string_view text);

// Whether an error met while an entry's data was read reports damage, and
// which; `entry_check` is the reader's answer for the unit.
std::optional<Fault> classify_io_error(const Error& err, EntryCheck entry_check);

// Builders.
// The last sentence of the engine's full-disk texts, and the one that takes
// its place when the journal holds nothing committed.
inline constexpr std::string_view ROOM_PROGRESS_SAVED = "Progress is saved; free up space and resume the extraction";
inline constexpr std::string_view ROOM_NOTHING_SAVED =
    "Nothing was committed before it, so the archive is as it was. Free up space and run the same command again";
// A full-disk error whose text says progress is saved, saying instead that
// nothing was committed; any other error as it is.
Error room_with_nothing_saved(Error err);
Error disk_full_error(Error err, const fs::path& name);
Error unstable_decode_error(std::string_view unit_label, bool second_clean);
Error archive_read_during_decode_error(const Error& err);
// The storage answered reads with zeros while `label` was decoded. Partial:
// a road that may have committed restart points of it before.
Error read_fault_error(std::string_view label, bool partial);
Error data_damage_error(EntryCheck entry_check, std::string_view text);
Error classify_entry_error(Error err, EntryCheck entry_check, uint64_t remaining, bool trust_tail);

// Within this many bytes of an entry's end a Decode fault counts only when
// the pass trusts the tail.
inline constexpr uint64_t UNTRUSTED_TAIL = 1024;

}  // namespace kestrune::inline engine

namespace kestrune::inline engine::writers {

// What a writer's later files fail with after an earlier failure of the
// batch: Earlier for IoKind::None; otherwise an I/O error of that kind
// carrying Earlier, so that a full disk stays visible.
Error kind_to_error(IoKind kind);

}  // namespace kestrune::inline engine::writers

namespace kestrune::pack {

// The pack writer's error types, declared here since the engine's chain tests
// look for them.
struct NoSpace {};  // wraps
struct Stopped {};
struct SourceRead {};  // wraps
std::string error_text(const NoSpace&);
std::string error_debug(const NoSpace&);
std::string error_text(const Stopped&);
std::string error_debug(const Stopped&);
std::string error_text(const SourceRead&);
std::string error_debug(const SourceRead&);

// Storage full only; an exceeded quota does not count here.
bool is_disk_full(const Error& err);
// An I/O error carrying the pack writer's Stopped.
bool chain_has_stopped(const Error& err);

}  // namespace kestrune::pack
