// The run that drives every road of an in-place extraction: units taken from
// the archive's end towards its start, each sent down its road (roads/batch,
// roads/entry, roads/stream), each batch committed (commit.hpp) before the
// next cut.
//
// The batch road (with `commit`, `damage`, `links`, `finish`): `engine::run`
// takes the units in batches of at most 512 units within a byte budget (for a
// forward-only reader, RAR, whose pass walks every header before a batch again,
// the cap grows in multiples of 512 to about half the units before the batch,
// so the walks stay within about twice the run's units), free space read again
// before every batch, each batch decoded in parallel through
// `base::parallel_ranges`, on a pool of threads kept for the process that wait
// for work on a condition (oneTBB's threads and the waiting caller spun on
// `sched_yield` between batches); the caller takes ranges too, so a call from
// inside a range ends whatever the pool is busy with, and the pool's lock hands
// the ranges' writes back. Every thread count (the decoders of a batch, verify,
// 7z's LZMA2 budget, the pack's compressors and piece threads) counts the
// processors of the affinity mask, `base::usable_cores`, never the machine's.
// Every file is written beneath folder descriptors that follow no links, under
// `NAME.kestrune-part`, and moved into place with a no-replace rename.
// `engine::commit_batch` is the one commit point, in this order: one `syncfs`
// per file system of the batch; every file read back and compared with the
// CRC-32 kept while writing (modes that deny the owner reading are applied only
// after that); the batch recorded in the journal and the journal saved
// atomically; only then `storage::truncate_to` and the new length reported. A
// failed commit says explicitly whether it failed before the save (the save's
// error carries `Unchanged`); only such a batch is rolled back, removing only
// the files it made, and retried one unit at a time after a full disk. A batch
// whose decoding read bytes the storage had to return as zeros is never
// committed, and neither it nor a batch whose decoding failed leaves any of its
// files under their names. Commits are one at a time and in order, but while
// one is flushed, read back and saved on the run's thread, a decoding thread
// goes on with the next batches (one batch, or more while they need under 64
// MiB and number under 64; each a batch-road unit that fits before the cuts
// still to come; not with `--skip-damaged`, a pack put back or a resume point),
// so a flush finds most of the next batches already written. However the run
// ends or retries, that thread is stopped in the middle of its batch and
// everything it decoded that was not committed is removed; a batch it decoded
// is not committed once a stop was asked for, and one that met a full disk is
// done again on the run's thread with the room the cuts left. A stop does not
// hold a commit back: once a batch's data is out, the commit (its read-back
// included) runs to its end and the run pauses after it; a stop while a batch
// decodes drops that batch. The `Paused` outcome says whether the run saved
// anything (the journal's committed length, restart point or `done` moved) and
// whether the part in flight was dropped, so that no front end says "Progress
// is saved" over a dropped part: the command line adds a line after its paused
// line, the windows choose their paused sentence by it, and the pack view after
// a pause that committed nothing says nothing was removed and counts nothing as
// packed. After the last batch `end_of_run` makes the links (each in the folder
// that holds it, opened without following links below the destination:
// `symlinkat`, `linkat`; none once the destination no longer names the folder
// it named when the first was made), gives the folders their metadata, writes
// the damaged-entries report, removes (or empties, or keeps) the archive, then
// `journal::remove_finished` removes the tail, the folders file and the journal
// in that order, each removal flushed, and the extraction use case removes the
// run record once the completion is told (`journal::forget_finished`); `engine::finish` runs
// the same steps for a journal whose units are all committed, removing an
// archive opened by name only through `storage::remove_archive` (no link, not
// in use, the path still naming the file it opened). A finished journal without
// its tail is one whose removal had begun: it is accepted, and its links,
// put-back files and folder metadata are not looked at again.
#pragma once

#include "core/engine/extraction_run.hpp"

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
