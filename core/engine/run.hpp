// The run that drives every road of an in-place extraction: units taken from
// the archive's end towards its start, each sent down its road (roads/batch,
// roads/entry, roads/stream), each batch committed (commit.hpp) before the
// next cut.
#pragma once

#include "core/engine/extraction.hpp"

namespace kestrune::inline engine {

RunOutcome run(ExtractionRun run);

// Whether the journal's output may itself be a link, as where one may be
// given: the folder that holds the archive (a compressed file's), or a
// pack's own folder. Anywhere else a link there was put in after the checks.
bool output_may_be_link(const journal::Journal& j);

// Whether the journal records any step of the extraction: a commit, a
// restart point, or the end.
bool holds_committed_work(const journal::Journal& j);

}  // namespace kestrune::inline engine
