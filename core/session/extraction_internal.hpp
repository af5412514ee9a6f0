// The steps of the extraction road, which `extract` takes in its order and
// only the use case and its test call: `files_in_the_way` finds the files at
// the entries' paths and asks `Answers::replace`; `start` asks
// `Answers::confirm_start` last, then `start_extraction`, then switches going
// past damaged entries on, discarding the new journal when that is refused;
// `resume` asks `Answers::confirm_skip_damaged` before the journal first
// takes it, then `check_destination`, and holds the files the journal's
// policy keeps; `run` builds the `ExtractionRun` from `Progress`, tells
// `Progress::ended` with the `RunEnd` (the archive's length and the files
// written), and only then forgets the run record of a completed run; `finish`
// and `finish_record` end the all-extracted and finished-record states the
// same way (told, then the record goes). Included after extraction.hpp,
// whose types these take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/base/errors.hpp"

namespace kestrune::inline session::extraction {

// The files in the way of a fresh start and the answer about them; none when
// the front end declined.
Result<std::optional<InTheWay>> files_in_the_way(const engine::Session& archive, const fs::path& destination, bool cut,
                                                 Answers& answers);

struct StartChoices {
  bool keep_archive = false;
  bool skip_damaged = false;
  bool nested = false;
};

// After the last question, writes the run record and the first journal with
// the policy for the files in the way. A journal that cannot take going past
// damaged entries is discarded again, so the refusal leaves nothing behind.
// None when the front end declined at the last question.
Result<std::optional<Ready>> start(engine::Session archive, const journal::Paths& paths, fs::path destination,
                                   InTheWay in_the_way, const StartChoices& choices, Answers& answers);

// What a resume changes before its space plan, once the front end's own
// refusals have passed: the cut and the punch the journal committed that a
// stop left undone, then, on a disk too tight for the hole-punching probe,
// what the stopped run left uncommitted in the destination. The plan and the
// probe then see the room those free, in both programs alike.
Result<void> settle_before_plan(engine::Session& archive, const journal::Journal& journal);

// The journal's choices win: going past damaged entries is switched on when
// asked (a first time only after the question), the destination is checked
// against the journal, and the files its policy holds are not the run's own.
Result<Ready> resume(engine::Session archive, journal::Journal journal, const journal::Paths& paths, bool skip_damaged,
                     Answers& answers);

// Runs a started or resumed extraction; only once the front end was told
// that it completed does the run record go.
// With `keep_record` the record stays (Choices::keep_record), here and below.
void run(Ready ready, uint64_t reserve, Progress& progress, WrittenList written = WrittenList::none,
         bool keep_record = false);

// Only the clean-up was left: it is done, told, and then the run record goes.
Result<void> finish(journal::Journal journal, const journal::Paths& paths,
                    const std::function<void(const Finished&)>& tell, bool keep_record = false);
// Only the run record of a finished extraction was left; the removal is
// completed, told as the same `Finished` a journal's end gives, and then the
// record goes.
Result<void> finish_record(Session::Finished record, const std::function<void(const Finished&)>& tell,
                           bool keep_record = false);

}  // namespace kestrune::inline session::extraction
