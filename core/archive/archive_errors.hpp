// The error types readers, codecs and the layout checks raise and the layers
// above look for in a chain. Types that wrap an error show no text of their
// own: the wrapped error is the link's cause and shows its text.
#pragma once

#include <optional>
#include <string>

#include "core/base/errors.hpp"

namespace kestrune::inline archive {

// Damage found by a reader, the layout checks or the pack's read-back (wraps).
struct Damaged {};
struct CutShort {
  std::string text;
};
struct Cut {
  std::string text;
};
enum class Fault { Checksum, UnitChecksum, Decode };
struct DamagedData {
  Fault fault;
};  // wraps
// Damage that an entry's own records show as they disagree, known before its
// data is decrypted: it says nothing of a password (wraps).
struct RecordsDisagree {};
struct NameRefused {
  std::optional<std::string> value;
};  // wraps
struct UnitDamaged {
  std::string text;
};
struct Unsupported {};  // wraps
struct Changed {
  std::string text;
};
struct PasswordNeeded {};
struct WrongPassword {};
struct BadData {};
struct ReadChanged {};
struct WrongLength {
  std::string text;
};
struct WrongChecksum {};
struct HeaderTooLarge {
  std::string after;
};
// A damaged entry the extraction saved as far as it decoded; its sink fails
// the rest of the entry with it, and a reader passes it through.
struct Skipped {};

std::string error_text(const Damaged&);
std::string error_debug(const Damaged&);
std::string error_text(const CutShort&);
std::string error_debug(const CutShort&);
std::string error_text(const Cut&);
std::string error_debug(const Cut&);
std::string error_text(const DamagedData&);
std::string error_debug(const DamagedData&);
std::string error_text(const RecordsDisagree&);
std::string error_debug(const RecordsDisagree&);
std::string error_text(const NameRefused&);
std::string error_debug(const NameRefused&);
std::string error_text(const UnitDamaged&);
std::string error_debug(const UnitDamaged&);
std::string error_text(const Unsupported&);
std::string error_debug(const Unsupported&);
std::string error_text(const Changed&);
std::string error_debug(const Changed&);
std::string error_text(const PasswordNeeded&);
std::string error_debug(const PasswordNeeded&);
std::string error_text(const WrongPassword&);
std::string error_debug(const WrongPassword&);
std::string error_text(const BadData&);
std::string error_debug(const BadData&);
std::string error_text(const ReadChanged&);
std::string error_debug(const ReadChanged&);
std::string error_text(const WrongLength&);
std::string error_debug(const WrongLength&);
std::string error_text(const WrongChecksum&);
std::string error_debug(const WrongChecksum&);
std::string error_text(const HeaderTooLarge&);
std::string error_debug(const HeaderTooLarge&);
std::string error_text(const Skipped&);
std::string error_debug(const Skipped&);

// Whether the error means that the data ended before its structure says: a
// reader's CutShort verdict, or a read that met the end of the bytes.
bool is_unexpected_eof(const Error& err);

}  // namespace kestrune::inline archive
