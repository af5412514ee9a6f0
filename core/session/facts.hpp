// What a front end knows of an opened archive and of a run, named in the
// session: the archive's kind, its length, its entries, its solid blocks, the
// note before a slow password probe, the run's outcome and its progress
// sinks. The types and most functions are the engine's own, named here again
// so that `cli/` and `gui/` include the session and not the engine
// (`queries.hpp` names the rest they ask: of file and entry names, verifying
// and errors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/extraction_run.hpp"
#include "core/engine/plan.hpp"
#include "core/engine/probe.hpp"
#include "core/engine/resume.hpp"
#include "core/engine/run.hpp"

namespace kestrune::inline session {

// ============================================================ the opened archive

inline archive::Kind archive_kind(const engine::Session& a) { return a.kind; }
// The whole length over its volumes, as opened; 0 without them.
inline uint64_t archive_length(const engine::Session& a) { return a.archive_length(); }
// The entries of every unit still to extract.
inline uint64_t entry_count(const engine::Session& a) { return a.entry_count(); }
using engine::remaining_bytes;
using engine::stream_for_unit;

// ============================================================ solid blocks and keeping

using engine::analyse_restart_points;
using engine::has_solid_block;
using engine::keep_reason;
using engine::RestartAnalysis;
using engine::skip_damaged_refusal;

// ============================================================ the password probe

using engine::probe_password;

// Above this many bytes in the unit that proves a password the front end
// says the check may take a while.
inline constexpr uint64_t SLOW_PROBE_BYTES = 67108864;
struct SlowProbe {
  std::string entry;  // the first entry of the unit decoded, as the archive names it
  uint64_t size = 0;  // the unit's bytes
};
// The unit a password probe decodes, when the reader has no check value and
// the unit holds at least SLOW_PROBE_BYTES; none otherwise.
std::optional<SlowProbe> slow_probe(const engine::Session& a);

// ============================================================ the run, its outcome and progress

using engine::Completed;
using engine::Failed;
using engine::holds_committed_work;
using engine::NullSink;
using engine::Paused;
using engine::ProgressSink;
using engine::RunOutcome;
using engine::WritersSetting;

}  // namespace kestrune::inline session
