// Restore: a partly extracted archive becomes a standard archive again. The
// entries already extracted stay in the destination; the archive receives a
// new index of its own over what is left of it, written at the committed
// length (or as a new last part of a split ZIP) under the journal's undo
// list, flushed and read back before the journal and the saved tail go. An
// extraction that kept its archive only has its progress discarded.
//
// Driven by `cli/restore.*`. `restore::restore_archive` refuses first (no
// journal, another program's run, no record of starting it, a finished run, a
// resume point inside an entry), undoes an interrupted restore, reopens what is
// left through `engine::check_kept_volumes`, refuses unless the entries a
// pending cut releases are in the destination as written (the new index is
// written at `committed_len`), makes that cut only just before it writes, and
// `rebuild_layout` computes the new index from the saved tail without writing,
// through each format's own rebuild
// (`core/archive/{zip,tar,rar,sevenz}/rebuild.*`, their records `NewLayout`,
// `RestoreWrite`, `Listed` and `KeptLink` in `core/archive/rebuild.hpp`): a
// ZIP's records of the entries below the committed length with fresh end
// records, a split ZIP's at the end of the part that holds the committed length
// or as a new last part, a tar's end marker after GNU headers of the hard links
// whose target is still in the archive, a RAR's end-of-archive header (RAR 5:
// the main header's quick-open and recovery locator cleared, its CRC written
// again, as a patch under the undo list), a 7z's new plain header after the
// blocks that lie wholly below the committed length (read through
// `sevenz::read_saved_header`, written by `sevenz::HeaderWriter`, which keeps
// every file's times and attributes, and the files without data that the old
// list holds before its last kept file) with a new signature header at offset 0
// as a patch under the undo list. Those files without data were extracted
// first; their copies are taken back out of the destination (an empty file
// still empty, an empty folder in a tree the run made, never one the
// destination had) just before the journal goes, so no stop leaves them both in
// the tree and in the archive; undoing a stopped restore
// (`restore::undo_interrupted`) makes them again, empty, before it saves the
// journal (`restore::remake_taken_back`), so a resumed extraction never misses
// them; the copy is taken from the numbered name it was moved to when a file of
// the user's took its path back, and a file of the user's that stood in the way
// of such a copy then goes back to its own path (from the holding folder, or
// from the numbered name it was put back under). Under `--skip-existing` and
// `--keep-both` the user's held file always gets its own name back: an
// extracted copy that took the name moves aside under a numbered name first
// (`settle_replaced`, reported as the archive's copy). A destination that
// became a link is refused as a resume refuses it. A restore that finds no
// journal removes the tail and folders files (and any `.tmp` of a stopped save)
// only when the archive holds all the tail does: it still ends with the tail's
// bytes, or it opens as a whole archive with its own index; a tail the archive
// lacks is all that is left of a cut archive's index and stays. The end of a
// run (`journal::discard`, `journal::remove_finished`) and of a restore also
// removes the `.tmp` files a stopped save left. A tar's kept hard links get the
// time and mode their own headers had, which the journal's `Link` records carry
// (`engine::hard_link_of`). A RAR whose headers are encrypted gets the same
// headers encrypted with the archive's key, through `rar::crypt`: RAR 5 takes
// the key from its archive encryption header and the password (which its check
// value must accept) and puts each header behind a fresh IV, the main header
// decrypted, patched and encrypted again; RAR 4 puts its end block behind a
// fresh salt. A 7z whose headers were encrypted gets its new header under
// AES-256-CBC with a key from the password and a fresh salt (`sevenz::aes_key`,
// 2^19 rounds) and a fresh IV, as the pack stream of an encoded header
// (`sevenz::encoded_header`) with one 7zAES coder. `rebuild_layout` takes the
// password for this, the remains are opened with it (`archive_password`:
// whatever the kind, so that files a killed batch left of encrypted entries are
// compared as those of plain ones; `password_for_checks` asks for it, or proves
// it with `engine::probe_password`, before anything changes when such a file is
// there), and the read-back opens the archive with it. The index goes in under
// the journal's `restoring` undo list, is flushed, and the archive is opened
// again as anyone would open it (a set given part by part from the parts
// where the run found them, which no name leads to) and its listing compared
// with the remains'; a mismatch is undone. The volumes' bindings are checked
// over the bytes the undo list holds (`storage::ArchiveStorage::written_over`),
// so neither the writing nor an undo takes restore's own patches for another
// file. A spent last part of a split ZIP that the run was removing when it
// stopped is the archive's own: the pending cut removes it before the new
// last part is written. Only then are held files settled (a file at a held file's
// path is removed only when it is proven to be its entry, byte for byte, and
// unchanged since), empty folders the run made removed, and the journal removed
// before the saved tail and the other side files, so a kill at any point leaves
// either the undo list with the old index beside it or a restored archive. A
// kept archive's progress is discarded without writing to it, under the lock
// a second extraction takes (a run still going is refused as in use), and
// what the run saved of the damaged entries it recorded stays beside their
// list.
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
// The first try has the source's given password, or none; none asks for one
// (`PasswordNeeded`) when encrypted names or a check of files against
// encrypted entries need it, and the source's next password is tried.
Result<Restored> restore_archive(const fs::path& archive, const std::optional<fs::path>& destination,
                                 const PasswordSource& password);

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
