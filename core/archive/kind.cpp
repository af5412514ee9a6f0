/*
 * Translates archive kinds to the names kept in the journal and back. One switch holds the names
 * and the reverse lookup searches through it, so both directions agree; changing a name there
 * would leave older journals unreadable.
 */
#include "core/archive/kind.hpp"

namespace kestrune::inline archive {

std::string_view kind_name(Kind k) {
  // A switch, so that a new kind without a stored name does not compile.
  switch (k) {
    case Kind::SevenZ:
      return "7z";
    case Kind::Zip:
      return "zip";
    case Kind::SplitZip:
      return "split-zip";
    case Kind::Rar:
      return "rar";
    case Kind::Tar:
      return "tar";
    case Kind::TarGz:
      return "tar.gz";
    case Kind::TarXz:
      return "tar.xz";
    case Kind::TarBz2:
      return "tar.bz2";
    case Kind::TarZst:
      return "tar.zst";
    case Kind::Gz:
      return "gz";
    case Kind::Xz:
      return "xz";
    case Kind::Bz2:
      return "bz2";
    case Kind::Zst:
      return "zst";
  }
  // Reached only with a value outside the enumerators.
  return {};
}

std::optional<Kind> kind_from_name(std::string_view name) {
  // Relies on the enumerators running from 0 without gaps and on Zst being last; a kind added
  // after it would not be found.
  for (uint8_t i = 0; i <= static_cast<uint8_t>(Kind::Zst); ++i)
    if (kind_name(static_cast<Kind>(i)) == name) return static_cast<Kind>(i);
  return std::nullopt;
}

Result<Kind> recorded_kind(std::string_view name) {
  if (auto k = kind_from_name(name)) return *k;
  return fail("unknown archive format '{}' in the journal", name);
}

bool is_single_compressed(Kind k) { return k == Kind::Gz || k == Kind::Xz || k == Kind::Bz2 || k == Kind::Zst; }

}  // namespace kestrune::inline archive
