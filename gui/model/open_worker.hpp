// Opening an archive for the main window, on a worker thread: the volumes
// found by name or picked one by one, the password asked until it is proven,
// the entries listed into a tree, and what a journal beside the archive says
// of an extraction begun. Touches no window; its result is posted back.
//
// `work::open_archive_session` (an `OpenRequest` in, an `OpenedArchive` or an
// error out) and `work::open_and_list`; both open with a `work::PasswordPrompt`
// source (`jobs.hpp`), which `session::open_and_prove` proves and asks again. A plain
// open of a numbered set that runs out of data gets a `storage::PartNotFound`
// link (a storage error type, wrapping the error) naming the part after those
// found, or the split-stream refusal for a tar or stream. Picked volumes open
// through `engine_checks::check_selection` (look only), or, for a resumed run
// whose journal is of format 12 or 13, replace recorded volumes that are gone,
// under the run lock, and are confirmed in the run record; a journal that
// records no volume at all opens as a plain open (the journal check refuses it
// before any re-binding, as it does for a plain open).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/errors.hpp"
#include "core/session/session.hpp"
#include "gui/model/entries.hpp"
#include "gui/model/questions.hpp"

namespace kestrune::gui::inline model {

namespace fs = std::filesystem;

struct OpenRequest {
  fs::path path;                  // any volume of the set, as the user gave it
  std::vector<fs::path> volumes;  // picked one by one; empty for a plain open
  // Written by the worker with each typed password, so that the one that
  // opened the archive is kept for the next opening.
  std::optional<std::string> password;
  std::optional<archive::NameEncoding> name_encoding;  // none: as the archive says
};

enum class ArchiveState : uint8_t { New = 0, PartlyExtracted = 1, AllExtracted = 2 };

struct OpenedArchive {
  std::optional<uint64_t> remaining;  // bytes still to write, for a partly extracted archive
  EntriesModel entries;
  std::optional<session::Session> session;  // none when every entry is extracted
  std::string display_name;
  fs::path destination;
  std::optional<std::string> password;
  uint64_t total_size = 0;
  // Of the opened archive, for the summary line; none when every entry is extracted.
  std::optional<archive::Kind> kind;
  uint64_t entry_count = 0;
  uint64_t archive_length = 0;
  bool keeps_archive = false;
  bool has_selection = false;
  bool nothing_extracted = false;  // a journal that committed nothing yet (a stop at the first entry)
  // The journal's run is another user's (or another state folder's): only its
  // starter can resume it or restore the archive.
  bool others_run = false;
  bool finished_past_damage = false;  // only the record is left of a run that went past damaged entries
  ArchiveState state = ArchiveState::New;
  std::optional<archive::NameEncoding> name_encoding;  // as the reader reports it
};

namespace work {

// The whole opening of a request; `ask` is the password question, which
// blocks until answered.
Result<OpenedArchive> open_archive_session(OpenRequest& request, const std::shared_ptr<storage::ReadStats>& progress,
                                           const AskPassword& ask = password::ask_and_wait);
// A plain open of the set the path belongs to; `password` is read and written.
Result<OpenedArchive> open_and_list(const fs::path& path, std::optional<std::string>& password,
                                    std::optional<archive::NameEncoding> name_encoding,
                                    const std::shared_ptr<storage::ReadStats>& progress,
                                    const AskPassword& ask = password::ask_and_wait);
// `archive`: the set's first volume, absolute, whose run record a journal is looked up under.
OpenedArchive list_entries(session::Session opened, const fs::path& archive, std::string display_name,
                           std::optional<std::string> password);
// The kind of a numbered set's first part and the part after those found
// beside it; none for any other path.
std::optional<std::pair<archive::Kind, fs::path>> split_set_of(const fs::path& path);

}  // namespace work

}  // namespace kestrune::gui::inline model
