/*
 * Gives each archive error type two renderings: error_text is the sentence for a person, and
 * error_debug names the type with its fields. Types that wrap another error return an empty text,
 * so the words come from their cause. is_unexpected_eof searches a chain by type and kind, not by
 * these words, so rewording a sentence does not change its answer.
 */
#include "core/archive/archive_errors.hpp"

namespace kestrune::inline archive {

std::string error_text(const Damaged&) { return {}; }
std::string error_debug(const Damaged&) { return "Damaged"; }
std::string error_text(const CutShort& c) { return c.text; }
std::string error_debug(const CutShort& c) { return "CutShort(" + debug_quoted(c.text) + ")"; }
std::string error_text(const Cut& c) { return c.text; }
std::string error_debug(const Cut& c) { return "Cut(" + debug_quoted(c.text) + ")"; }
std::string error_text(const DamagedData&) { return {}; }
std::string error_debug(const DamagedData& d) {
  // Decode is what remains after the two tests, so a new Fault value would print as Decode until
  // it gets a test of its own.
  const char* f = d.fault == Fault::Checksum ? "Checksum" : d.fault == Fault::UnitChecksum ? "UnitChecksum" : "Decode";
  return std::string("DamagedData { fault: ") + f + " }";
}
std::string error_text(const RecordsDisagree&) { return {}; }
std::string error_debug(const RecordsDisagree&) { return "RecordsDisagree"; }
std::string error_text(const NameRefused&) { return {}; }
std::string error_debug(const NameRefused& n) {
  // An absent value prints as None, which keeps it apart from an empty one, printed inside Some.
  return "NameRefused { value: " + (n.value ? "Some(" + debug_quoted(*n.value) + ")" : std::string("None")) + " }";
}
std::string error_text(const UnitDamaged& u) { return u.text; }
std::string error_debug(const UnitDamaged& u) { return "UnitDamaged(" + debug_quoted(u.text) + ")"; }
std::string error_text(const Unsupported&) { return {}; }
std::string error_debug(const Unsupported&) { return "Unsupported"; }
std::string error_text(const Changed& c) { return c.text; }
std::string error_debug(const Changed& c) { return "Changed(" + debug_quoted(c.text) + ")"; }
std::string error_text(const PasswordNeeded&) { return "this archive is password protected"; }
std::string error_debug(const PasswordNeeded&) { return "PasswordNeeded"; }
std::string error_text(const WrongPassword&) { return "incorrect password"; }
std::string error_debug(const WrongPassword&) { return "WrongPassword"; }
std::string error_text(const BadData&) {
  return text::format("the data is damaged or fails its checksum (UnRAR error {})", 12);
}
std::string error_debug(const BadData&) { return "BadData"; }
std::string error_text(const ReadChanged&) {
  return "the archive read differently while it was extracted than when it was checked a moment before: the disk or "
         "the system's cache returned other bytes. Nothing more was released. Check the drive, then run the same "
         "command again";
}
std::string error_debug(const ReadChanged&) { return "ReadChanged"; }
std::string error_text(const WrongLength& w) { return w.text; }
std::string error_debug(const WrongLength& w) { return "WrongLength(" + debug_quoted(w.text) + ")"; }
std::string error_text(const WrongChecksum&) { return "its data does not match its checksum (CRC mismatch)"; }
std::string error_debug(const WrongChecksum&) { return "WrongChecksum"; }
std::string error_text(const HeaderTooLarge& h) {
  // The extra text is joined without a separator, so it must bring its own leading space or
  // punctuation.
  return "reading the tar headers: an entry's header records exceed 1 MiB" + h.after;
}
std::string error_debug(const HeaderTooLarge& h) { return "HeaderTooLarge { after: " + debug_quoted(h.after) + " }"; }
std::string error_text(const Skipped&) { return "a damaged entry was saved as far as it decoded"; }
std::string error_debug(const Skipped&) { return "Skipped"; }

// Walks from the outermost error down through its causes, so context added on the way up does not
// hide the verdict. A Cut payload does not count by itself; only CutShort or an end-of-file kind
// does.
bool is_unexpected_eof(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->payload().holds<CutShort>()) return true;
    if (e->own_kind() == IoKind::UnexpectedEof) return true;
  }
  return false;
}

}  // namespace kestrune::inline archive
