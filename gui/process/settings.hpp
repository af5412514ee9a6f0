// The user's settings in settings.json: read leniently (a damaged or
// hand-edited file never stops the program), saved under a lock by one
// writer thread, merged key by key with what is on disk, unknown keys kept.
//
// Read: any unusable member takes its default; a known key twice, text after
// the value or a value that is not an object or array, the whole default
// record. Saved under `settings.json.lock`, only the members that changed
// merged into what the file holds now, sorted, indented by two, without a final
// line feed. All saves run on one writer thread, which joins a burst of
// requests into one save; the thread is a static object whose destructor, and
// `settings::finish_saves()` at the end of `main`, let it finish what is
// queued, so a change made just before quitting is saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/errors.hpp"

namespace kestrune::gui::inline process::settings {

namespace fs = std::filesystem;

enum class Appearance : uint8_t { system, light, dark };
enum class AfterExtracting : uint8_t { nothing, open_folder };
enum class DestinationMode : uint8_t { next_to_archive, folder };
enum class ExistingFiles : uint8_t { ask, replace, skip, keep_both };

struct Settings {
  uint64_t keep_free = 2'000'000'000;
  bool verify_first = false;
  bool keep_archive = false;
  bool close_when_done = true;
  bool support_line = true;
  std::optional<std::string> language;
  Appearance appearance = Appearance::system;
  AfterExtracting after_extracting = AfterExtracting::nothing;
  DestinationMode destination = DestinationMode::next_to_archive;
  std::optional<fs::path> destination_folder;
  ExistingFiles existing_files = ExistingFiles::ask;
  bool operator==(const Settings&) const = default;
};

// $XDG_CONFIG_HOME/kestrune, else ~/.config/kestrune; nothing without a home.
std::optional<fs::path> config_folder();
// The settings file's name (or "settings.json") followed by `suffix`, beside it.
fs::path sibling_path(const fs::path& path, std::string_view suffix);
// Never fails: anything unusable gives the defaults.
Settings parse(const fs::path& path);
Settings load();
// The file's bytes for `s` alone (sorted keys, two-space indent, no final line feed).
Result<std::string> to_json(const Settings& s);

// One whole save, blocking: lock, re-read, merge what changed from `before`
// to `after` into the file, replace it.
Result<void> save(const Settings& after, const Settings& before, const fs::path& path);
// Queues a save for the writer thread (started on the first call) and returns at once.
void save_in_background(const Settings& after, const Settings& before, const fs::path& path);
// Lets the writer finish every queued save and ends it; later requests are
// dropped. Also run when the process ends.
void finish_saves();

// The folder an archive is proposed to go to, given the settings.
fs::path default_destination(const Settings& s, const fs::path& proposed, bool single_compressed_file);

}  // namespace kestrune::gui::inline process::settings
