/*
 * Decides which folders a pack may take whole and turns a typed argument into the archive's
 * canonical path, from which the two side names follow by suffix. Both location checks climb a
 * path with `parent_of` and compare each step with the packed folder: one starts at the guarded
 * folders, the other at the archive. The comparison is between resolved paths, so the caller
 * passes `folder` resolved and these functions resolve their own side first. The disk is only
 * looked at, so an answer holds for the moment it was given.
 */
#include "core/pack/pack_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::pack {

namespace {

// Some of these are links on many systems, such as /bin to /usr/bin, so each is resolved before it
// is compared.
constexpr std::string_view PROTECTED[] = {"/",     "/bin",  "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/opt",
                                          "/proc", "/root", "/run",  "/sbin", "/srv", "/sys", "/usr",  "/var"};

// HOME wins when it is set and not empty, then the password entry of the effective user. With
// neither, only the fixed list is guarded.
std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// A path that cannot be resolved comes back as given, so a guarded folder this system lacks,
// perhaps /lib32, does not stop the check.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Needs at least one byte before the extension: "a.ZIP" passes, a bare ".zip" does not. Setting
// bit 0x20 turns 'Z' (0x5A) into 'z' (0x7A) and leaves lower case alone.
bool zip_name(std::string_view name) {
  if (name.size() <= 4) return false;
  std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'z' && (ext[2] | 0x20) == 'i' && (ext[3] | 0x20) == 'p';
}

}  // namespace

// The suffixes are added to the native string, since operator/ would start a new component; the
// side files so lie beside the archive.
PackPaths paths_for(const fs::path& source, const fs::path& archive) {
  return PackPaths{source, archive, fs::path(archive.native() + ".kestrune-packing"),
                   fs::path(archive.native() + ".kestrune-pack")};
}

Error folder_missing_error(const fs::path& folder) {
  return Error(text::format(
      "the folder for the archive, {}, does not exist. Create it first, or choose a folder that exists. Nothing was "
      "written",
      text::to_text(folder)));
}

// Only ENOENT means absent. Other failures, such as a folder that may not be searched, are errors,
// so that "unknown" is not taken for "not there".
Result<bool> path_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(Error::last_os_error().context("reading {}", text::to_text(path)));
}

Result<void> refuse_location(const fs::path& folder, uint64_t device) {
  return refuse_location_with_home(folder, device, home_folder());
}

Result<void> refuse_location_with_home(const fs::path& folder, uint64_t device, const std::optional<fs::path>& home) {
  const std::string shown = text::to_text(folder);
  const auto parent = platform::parent_of(folder.native());
  if (!parent) return fail("{} is the root of a drive. Pack a folder on it instead", shown);
  struct stat st {};
  // `device` is the folder's own; a parent on another device makes the folder a mount point. When
  // the parent cannot be read, this test is passed over.
  if (::stat(parent->c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) != device)
    return fail("{} is where a drive is mounted. Pack a folder on it instead", shown);
  std::vector<fs::path> guarded(std::begin(PROTECTED), std::end(PROTECTED));
  if (home) guarded.push_back(*home);
  for (const fs::path& p : guarded) {
    const fs::path resolved = canonical_or_same(p);
    // Climbs from the guarded folder to the root. With the home /home/ann, packing /home/ann
    // matches at the first step, packing /home matches one step up and gets the "holds" message,
    // and /home/ann/docs does not match.
    for (std::optional<std::string> at = resolved.native(); at; at = platform::parent_of(*at)) {
      if (!platform::same_resolved_path(*at, folder)) continue;
      if (*at == resolved.native())
        return fail(
            "{} is a system folder or the home folder, which pack does not take whole. Pack a folder inside it "
            "instead",
            shown);
      return fail(
          "{} holds {}, a system folder or the home folder, which pack does not take whole. Pack a folder inside it "
          "instead",
          shown, text::to_text(resolved));
    }
  }
  return {};
}

Result<fs::path> check_archive_path(const fs::path& argument, const fs::path& folder) {
  const std::string& arg = argument.native();
  if (arg.empty()) return fail(Error("cannot make an empty path absolute").context("resolving {}", arg));
  const fs::path absolute = platform::lexical_absolute(argument);
  // Taken from the argument as typed: when nothing exists there, a final slash is the only sign
  // that a folder was meant.
  const bool slash = arg.back() == '/';
  fs::path dir;
  std::string name;
  struct stat st {};
  const bool found = ::stat(absolute.c_str(), &st) == 0;
  // Kept at once, before a later call can overwrite errno.
  const int err = found ? 0 : errno;
  if (found && S_ISDIR(st.st_mode)) {
    dir = absolute;
    // Packing /data/photos with the argument /backup, an existing folder, gives
    // /backup/photos.zip.
    name = std::string(platform::file_name_of(folder.native())) + ".zip";
  } else if (found && slash) {
    return fail(
        "{} is a file, not a folder. Give a folder for the archive to go in, or a name ending in .zip. Nothing was "
        "written",
        text::to_text(argument));
  } else if (!found && err == ENOENT && slash) {
    return fail(folder_missing_error(absolute));
  } else {
    // Reached for an existing file, a name not there yet, and any other failure of stat.
    const auto parent = platform::parent_of(absolute.native());
    const std::string_view last = platform::file_name_of(absolute.native());
    if (!parent || last.empty() || last == "." || last == "..")
      return fail("{} is not a file name for the archive", text::to_text(argument));
    dir = *parent;
    name = last;
  }
  std::error_code ec;
  // Only the folder is resolved, because canonical needs a path that exists and the archive may
  // not yet.
  const fs::path resolved_dir = fs::canonical(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return fail(folder_missing_error(dir));
    return fail(Error::from_errno(ec.value()).context("reading the folder for the archive, {}", text::to_text(dir)));
  }
  const fs::path archive = resolved_dir / name;
  if (!zip_name(name)) {
    // A name without .zip is still taken when a journal or partial archive exists for it, so a
    // pack under way can be named again. The side names do not depend on the source, hence the
    // empty one.
    const bool under_way = TRY(path_exists(paths_for({}, archive).journal)) ||
                           TRY(path_exists(paths_for({}, archive).partial));
    if (!under_way) {
      const std::string stem = fs::path(name).stem().native();
      return fail("pack writes a ZIP archive; name it {}.zip. Nothing was written", text::lossy_utf8(stem));
    }
  }
  // Whole components are compared. For the folder /data/photos, /data/photos/out/a.zip matches at
  // the third step, while /data/photos.zip does not, though it shares the prefix.
  for (std::optional<std::string> at = archive.native(); at; at = platform::parent_of(*at))
    if (platform::same_resolved_path(*at, folder))
      return fail(
          "{} is inside the folder being packed. Put the archive somewhere else, such as next to the folder. Nothing "
          "was written",
          text::to_text(archive));
  return archive;
}

Result<PackPaths> resolve_archive_path(const fs::path& given) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(given, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("resolving {}", text::to_text(given)));
  const auto parent = platform::parent_of(absolute.native());
  std::string name(platform::file_name_of(absolute.native()));
  if (!parent || name.empty() || name == "." || name == "..")
    return fail("{} is not an archive's name", text::to_text(given));
  // At most one suffix comes off: a.zip.kestrune-packing and a.zip.kestrune-pack both lead to
  // a.zip. Neither suffix ends with the other, so their order does not matter.
  for (std::string_view suffix : {std::string_view(".kestrune-packing"), std::string_view(".kestrune-pack")}) {
    if (name.size() >= suffix.size() && name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  const fs::path folder = fs::canonical(*parent, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("the folder {} does not exist", text::to_text(*parent)));
  return paths_for({}, folder / name);
}

// Begins with a full stop because it continues the sentence of another error.
std::string lost_journal_advice(const PackPaths& paths) {
  return text::format(
      ". {} is left of a pack whose journal is gone, and it may hold the only copy of files that pack removed from "
      "the folder: `kestrune extract --salvage {} -o <folder>` gets them out of it into that folder, changing "
      "nothing else",
      platform::to_string(paths.partial), platform::to_string(paths.partial));
}

}  // namespace kestrune::pack
