/*
 * Turns a file name into its place in a split archive and back, and uses both directions to list
 * the volumes of a set. Parsing reads the text alone, detection probes the disk to settle names
 * that could mean two things, and formatting builds sibling names from the parsed stem, width and
 * case. The set functions try RAR before split ZIP and numbered names, since NAME.z01 fits both of
 * the first two schemes. No state is kept between calls, so an answer holds only for what was on
 * disk at that moment.
 */
#include "core/archive/io/volumes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/base/text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline archive::storage {

namespace {

// The final component of a path as text, when it is a usable file name.
std::optional<std::string> file_name_of(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The path with its file name replaced by `stem_text`. The path's own text
// ends with its file name, so everything before it is kept byte for byte.
fs::path stem_path(const fs::path& path, std::string_view name, std::string_view stem_text) {
  // Only the length of `name` is used, so it must be the path's own final component: for
  // /d/a.part2.rar the last 11 of 14 bytes are dropped and "/d/" stays in front of the stem.
  const std::string& whole = path.native();
  std::string out = whole.substr(0, whole.size() - name.size());
  out.append(stem_text);
  return fs::path(std::move(out));
}

fs::path append(const fs::path& stem, std::string_view suffix) {
  // Joins plain text rather than path components: operator/ would put a separator between the stem
  // and its suffix.
  std::string out = stem.native();
  out.append(suffix);
  return fs::path(std::move(out));
}

char lower(char c) { return text::ascii_lower(c); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string uppered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// An empty run passes too, so callers check the length first.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// The value of a run of ASCII digits; none on overflow.
std::optional<uint64_t> parse_u64(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently and yield
    // a small, plausible volume number.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string padded(uint64_t n, uint64_t width) {
  std::string digits = std::to_string(n);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// Exists: the metadata can be read, following links.
bool path_exists(const fs::path& p) {
  struct stat st;
  int r;
  r = platform::retry_eintr([&] { return ::stat(p.c_str(), &st); });
  return r == 0;
}

bool name_exists(const std::optional<fs::path>& p) { return p && path_exists(*p); }

// The test of Algorithms 9.1 and 10.1: a RAR-style name, unless it is a lone
// NAME.rar (style old, index 0) without its NAME.r00.
std::optional<RarVolumeName> rar_set_member(const fs::path& path) {
  auto name = detect_volume_scheme(path);
  if (!name) return std::nullopt;
  // Dotted names are tested too: NAME.000.rar with neither NAME.001.rar nor NAME.000.r00 beside it
  // is a lone archive. A Part name stays a set member even when it is the only file.
  if (name->style != RarStyle::Part && name->index == 0 && !volume_exists(*name, 1)) return std::nullopt;
  return name;
}

}  // namespace

// ---- RAR-style names ----

std::optional<RarVolumeName> parse_volume_name(const fs::path& path) {
  const auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // Exactly three characters must follow the last dot; the reads of ext[0] to ext[2] below depend
  // on it.
  if (dot == std::string::npos || name->size() - dot - 1 != 3) return std::nullopt;
  // Lowering works byte by byte and keeps the length, so offsets found in `low` also cut the
  // original name, and the stem keeps its own case.
  const std::string low = lowered(*name);
  const std::string_view ext = std::string_view(low).substr(dot + 1);

  RarVolumeName out;
  // Upper case unless one of the extension's letters (the last three
  // characters of the name) is an ASCII lowercase letter.
  out.upper = true;
  for (size_t k = dot + 1; k < name->size(); ++k)
    if (is_lower((*name)[k])) out.upper = false;

  if (ext == "rar") {
    const std::string_view base = std::string_view(low).substr(0, low.size() - 4);
    // The last ".part" counts, and only with nothing but digits after it: NAME.part12.rar gives
    // width 2 and index 11, while NAME.partial.rar falls through to the tests below.
    const auto part = base.rfind(".part");
    if (part != std::string_view::npos) {
      const std::string_view digits = base.substr(part + 5);
      if (!digits.empty() && all_digits(digits)) {
        const auto n = parse_u64(digits);
        // Part numbers start at 1, so 0 has no index. Zero or an overflowing number rejects the
        // name outright instead of trying it as Dotted or Old.
        if (!n || *n == 0) return std::nullopt;
        out.style = RarStyle::Part;
        out.stem = stem_path(path, *name, std::string_view(*name).substr(0, part));
        out.width = digits.size();
        out.index = *n - 1;
        return out;
      }
    }
    // The digits after the base's last ".": unrar counts such a set up from
    // NAME.000.rar.
    const auto inner = base.rfind('.');
    // Fewer than three digits leave the name Old, as in NAME.12.rar. Unlike with Part, a number
    // that overflows also falls through to Old.
    if (inner != std::string_view::npos && base.size() - inner - 1 >= 3 && all_digits(base.substr(inner + 1))) {
      if (const auto n = parse_u64(base.substr(inner + 1))) {
        out.style = RarStyle::Dotted;
        out.stem = stem_path(path, *name, std::string_view(*name).substr(0, inner));
        out.width = base.size() - inner - 1;
        out.index = *n;
        return out;
      }
    }
    out.style = RarStyle::Old;
    out.stem = stem_path(path, *name, std::string_view(*name).substr(0, dot));
    out.index = 0;
    return out;
  }
  if (ext[0] >= 'r' && ext[0] <= 'z' && is_digit(ext[1]) && is_digit(ext[2])) {
    out.style = RarStyle::Old;
    out.stem = stem_path(path, *name, std::string_view(*name).substr(0, dot));
    // Each letter covers a hundred volumes after NAME.rar, which is 0: r00 is 1, s05 is 100 + 5 +
    // 1 = 106, z99 is 900. format_volume_number must stay the exact inverse: for 106, 105 / 100
    // picks 's' and 105 % 100 gives "05".
    out.index = static_cast<uint64_t>(ext[0] - 'r') * 100 + 10 * static_cast<uint64_t>(ext[1] - '0') +
                static_cast<uint64_t>(ext[2] - '0') + 1;
    return out;
  }
  return std::nullopt;
}

std::optional<RarVolumeName> detect_volume_scheme(const fs::path& path) {
  auto name = parse_volume_name(path);
  if (!name) return std::nullopt;
  if (name->style == RarStyle::Old && name->index > 0) {
    if (!volume_exists(*name, 0)) return std::nullopt;
    // NAME.z01 parses as index 802, so a NAME.rar that happens to lie beside a split ZIP is not
    // enough to claim it; NAME.y99 must be there as well.
    if (name->index > 800 && !volume_exists(*name, 800)) return std::nullopt;
  }
  if (name->style == RarStyle::Dotted) {
    // Volume 0 is sought with the same number of digits, so NAME.2024.rar belongs to a set only if
    // NAME.0000.rar exists.
    if (name->index > 0 && !volume_exists(*name, 0)) return std::nullopt;
    if (name->index == 0 && !volume_exists(*name, 1)) {
      // The file name ends in ".rar": the Old stem is the name without it.
      const std::string file = path.filename().native();
      // The copy keeps index 0 and the case flag, which hold for both styles; only style, stem and
      // width differ.
      RarVolumeName old = *name;
      old.style = RarStyle::Old;
      old.stem = stem_path(path, file, std::string_view(file).substr(0, file.size() - 4));
      old.width = 0;
      if (volume_exists(old, 1)) return old;
    }
  }
  return name;
}

std::optional<fs::path> format_volume_number(const RarVolumeName& name, uint64_t i) {
  std::string suffix;
  if (name.style == RarStyle::Old) {
    if (i == 0) {
      suffix = ".rar";
    } else if (i <= 900) {
      suffix = ".";
      suffix += static_cast<char>('r' + (i - 1) / 100);
      suffix += padded((i - 1) % 100, 2);
    } else {
      return std::nullopt;
    }
  } else if (name.style == RarStyle::Dotted) {
    suffix = "." + padded(i, name.width) + ".rar";
  } else {
    // Part names count from 1, so the largest index would wrap to part 0.
    if (i == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    suffix = ".part" + padded(i + 1, name.width) + ".rar";
  }
  if (name.upper) suffix = uppered(suffix);
  return append(name.stem, suffix);
}

bool volume_exists(const RarVolumeName& name, uint64_t i) { return name_exists(format_volume_number(name, i)); }

// ---- Numbered names ----

std::optional<NumberedName> parse_numbered_name(const fs::path& path) {
  const auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view digits = std::string_view(*name).substr(dot + 1);
  if (digits.size() < 3 || !all_digits(digits)) return std::nullopt;
  const std::string_view before = std::string_view(*name).substr(0, dot);
  // Requires a second dot: backup.7z.001 gives stem backup.7z, width 3 and number 1, while
  // backup.001 is an ordinary file.
  if (before.find('.') == std::string_view::npos) return std::nullopt;
  const auto n = parse_u64(digits);
  if (!n) return std::nullopt;
  return NumberedName{stem_path(path, *name, before), digits.size(), *n};
}

fs::path format_volume_number_width(const fs::path& stem, uint64_t width, uint64_t n) {
  return append(stem, "." + padded(n, width));
}

// ---- Split ZIP names ----

std::optional<SplitZipName> parse_split_zip_name(const fs::path& path) {
  const auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // Refuses names with nothing before the dot, such as ".zip", or nothing after it.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return std::nullopt;
  const std::string_view ext = std::string_view(*name).substr(dot + 1);
  SplitZipName out;
  out.upper = true;
  for (char c : ext)
    if (is_lower(c)) out.upper = false;
  out.stem = stem_path(path, *name, std::string_view(*name).substr(0, dot));
  const std::string low = lowered(ext);
  if (low == "zip") {
    out.kind = SplitZipKind::Last;
    return out;
  }
  if (low.size() < 3 || low[0] != 'z') return std::nullopt;
  const std::string_view digits = std::string_view(low).substr(1);
  if (!all_digits(digits)) return std::nullopt;
  // Only two-digit numbers may start with 0. This matches the padding in split_zip_part, so each
  // part number has one spelling and a parsed name can be rebuilt unchanged.
  if (digits.size() != 2 && digits[0] == '0') return std::nullopt;
  const auto n = parse_u64(digits);
  if (!n || *n == 0) return std::nullopt;
  out.kind = SplitZipKind::Part;
  out.index = *n - 1;
  return out;
}

std::optional<SplitZipName> detect_split_zip_last_part(const fs::path& path) {
  auto name = parse_split_zip_name(path);
  if (!name) return std::nullopt;
  if (name->kind == SplitZipKind::Part) return name;
  // The case of the given name decides which file is probed: NAME.ZIP looks for NAME.Z01.
  const fs::path first = build_volume_name(*name, ".z01");
  if (path_exists(first) || path_exists(append(first, ".kestrune"))) return name;
  return std::nullopt;
}

fs::path build_volume_name(const SplitZipName& name, std::string_view suffix) {
  return append(name.stem, name.upper ? uppered(suffix) : std::string(suffix));
}

namespace {
// The parsed name of the first part of a split ZIP that is no RAR volume.
std::optional<SplitZipName> first_split_zip_part(const fs::path& path) {
  // RAR goes first because .z01 is a valid extension in both schemes; a name detected as a RAR
  // volume must not be numbered as a ZIP part.
  if (detect_volume_scheme(path)) return std::nullopt;
  auto name = parse_split_zip_name(path);
  if (!name || name->kind != SplitZipKind::Part || name->index != 0) return std::nullopt;
  return name;
}

fs::path split_zip_part(const SplitZipName& name, uint64_t number) {
  return build_volume_name(name, ".z" + padded(number, 2));
}
}  // namespace

std::optional<fs::path> split_zip_last_name(const fs::path& path) {
  const auto name = first_split_zip_part(path);
  if (!name) return std::nullopt;
  return build_volume_name(*name, ".zip");
}

std::optional<fs::path> split_zip_part_name(const fs::path& path, uint64_t i) {
  const auto name = first_split_zip_part(path);
  if (!name || i == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return split_zip_part(*name, i + 1);
}

std::optional<fs::path> split_zip_volume_name(const fs::path& path, uint64_t i, uint64_t count) {
  if (count >= 2) {
    if (const auto name = first_split_zip_part(path)) {
      // With count 3, NAME.z01 yields NAME.z01 for i = 0, NAME.z02 for i = 1 and NAME.zip for i =
      // 2. The last name depends on the count, so a wrong count misnames the final volume.
      if (i + 1 == count) return build_volume_name(*name, ".zip");
      if (i == std::numeric_limits<uint64_t>::max()) return std::nullopt;
      return split_zip_part(*name, i + 1);
    }
  }
  return numbered_volume_name(path, i);
}

bool is_split_zip_part(const fs::path& path) { return first_split_zip_part(path).has_value(); }

// ---- Sets ----

std::optional<fs::path> numbered_volume_name(const fs::path& path, uint64_t i) {
  // Returned before any test of the name. Other indexes count from the start of the set, not from
  // `path`: NAME.7z.003 with i = 1 gives NAME.7z.002, so pass the first volume to get a consistent
  // series.
  if (i == 0) return path;
  if (const auto rar = detect_volume_scheme(path)) return format_volume_number(*rar, i);
  if (const auto numbered = parse_numbered_name(path)) {
    if (i == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    return format_volume_number_width(numbered->stem, numbered->width, i + 1);
  }
  return std::nullopt;
}

SplitSetKind split_set_kind(const fs::path& path) {
  const auto rar = detect_volume_scheme(path);
  if (!rar) {
    if (const auto zip = first_split_zip_part(path)) return SplitZipFirst{*zip};
  } else {
    // A lone NAME.rar also ends up here, since detect_volume_scheme does not ask for a second
    // volume; first_volume_path_of and open_archive_path use the stricter rar_set_member.
    if (rar->index == 0) return RarFirst{*rar};
    return NotFirst{};
  }
  if (const auto numbered = parse_numbered_name(path); numbered && numbered->number == 1)
    return NumberedFirst{numbered->stem, numbered->width};
  return NotFirst{};
}

fs::path first_volume_path_of(const fs::path& path) {
  // Index 0 has a name in every style, so the dereference always finds a value. The result may not
  // exist: NAME.part3.rar maps to NAME.part1.rar without a probe.
  if (const auto rar = rar_set_member(path)) return *format_volume_number(*rar, 0);
  if (const auto zip = detect_split_zip_last_part(path)) return build_volume_name(*zip, ".z01");
  if (const auto numbered = parse_numbered_name(path))
    return format_volume_number_width(numbered->stem, numbered->width, 1);
  return path;
}

Result<std::vector<fs::path>> open_archive_path(const fs::path& path, bool require_last) {
  std::vector<fs::path> list;

  if (const auto rar = rar_set_member(path)) {
    if (rar->index != 0)
      return fail("{} is not the first volume. Open {} instead", path, *format_volume_number(*rar, 0));
    list.push_back(path);
    for (uint64_t i = 1;; ++i) {
      const auto next = format_volume_number(*rar, i);
      // The list ends at the first absent volume, and later ones are not looked for. For Old names
      // it also ends after volume 900, which has no successor.
      if (!next || !path_exists(*next)) break;
      list.push_back(*next);
    }
    return list;
  }

  if (const auto zip = detect_split_zip_last_part(path)) {
    if (zip->kind != SplitZipKind::Part || zip->index != 0)
      return fail("{} is not the first part of a split ZIP. Open {} instead", path, build_volume_name(*zip, ".z01"));
    list.push_back(path);
    for (uint64_t n = 2;; ++n) {
      fs::path next = split_zip_part(*zip, n);
      if (!path_exists(next)) break;
      list.push_back(std::move(next));
    }
    // NAME.zip carries no number but is the final volume, so it is added after the numbered parts.
    fs::path last = build_volume_name(*zip, ".zip");
    if (path_exists(last)) {
      list.push_back(std::move(last));
    } else if (require_last) {
      // Built before `last` is moved into the error, as the text still needs the path.
      std::string why = text::format(
          "{} is missing. It is the last part of this split ZIP and holds its index, so put it next to {} and "
          "try again. Nothing was modified",
          last, path);
      return fail(Error::of(MissingVolume{std::move(last), std::move(why)}));
    }
    return list;
  }

  if (const auto numbered = parse_numbered_name(path)) {
    if (numbered->number != 1)
      return fail("{} is not the first part. Open {} instead", path,
                  format_volume_number_width(numbered->stem, numbered->width, 1));
    list.push_back(path);
    uint64_t m = 2;
    for (;; ++m) {
      fs::path next = format_volume_number_width(numbered->stem, numbered->width, m);
      if (!path_exists(next)) break;
      list.push_back(std::move(next));
    }
    // `m` is now the first absent number. With 001, 002 and 004 present, m is 3 and k = 1 finds
    // 004, so 003 is reported missing. With 001, 002 and 008, the probes stop at 007 and the list
    // is just the first two.
    for (uint64_t k = 1; k <= 4; ++k)
      if (path_exists(format_volume_number_width(numbered->stem, numbered->width, m + k)))
        return fail(
            Error::of(MissingVolume{format_volume_number_width(numbered->stem, numbered->width, m), std::nullopt}));
    return list;
  }

  list.push_back(path);
  return list;
}

std::optional<Error> first_unopenable_volume(const fs::path& first) {
  auto paths = open_archive_path(first, true);
  // A set that cannot be listed gives none here, so none does not mean that the set is complete.
  if (!paths) return std::nullopt;
  for (const fs::path& p : *paths) {
    int fd;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    fd = platform::retry_eintr([&] { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // A volume that vanished after the listing is passed over, since only volumes that are there
    // count.
    if (errno != ENOENT) return Error::last_os_error().context("opening {}", p);
  }
  return std::nullopt;
}

Result<std::optional<fs::path>> pick_volume_path(const fs::path& path, std::map<std::string, fs::path>& candidates,
                                                 const std::vector<fs::path>& folders) {
  const fs::path name = path.filename();
  std::optional<fs::path> chosen;
  if (auto it = candidates.find(name.native()); it != candidates.end()) {
    chosen = std::move(it->second);
    // The entry is gone from the map even if a clash below makes the call fail.
    candidates.erase(it);
  }
  // All folders are searched even once a file is chosen, because a second, different file of the
  // same name must be refused rather than ignored.
  for (const fs::path& folder : folders) {
    fs::path found = folder / name;
    if (!path_exists(found)) continue;
    if (!chosen) {
      chosen = std::move(found);
    } else if (!platform::same_resolved_path(*chosen, found)) {
      return fail("{} and {} are both named as one volume of this archive. Move one of them away. Nothing was modified",
                  *chosen, found);
    }
  }
  return chosen;
}

}  // namespace kestrune::inline archive::storage
