// The engine's error tests and builders. Damage is told from the typed errors
// the readers raise and from I/O kinds, never from the words of a message.
#include "core/engine/errors.hpp"

#include <cerrno>

#include "core/fs/files.hpp"

namespace kestrune::inline engine {

namespace {

// The link handed in is tested first, then each cause below it, and the walk ends at the first
// match. A test sees one link at a time, so it cannot relate a link to its neighbours.
template <class T>
bool any_link(const Error& err, T&& test) {
  for (const Error* e = &err; e; e = e->cause())
    if (test(*e)) return true;
  return false;
}

bool link_kind_is(const Error& err, IoKind kind) {
  return any_link(err, [kind](const Error& e) { return e.own_kind() == kind; });
}

// A context link made by Error::context: text over a cause, nothing typed.
bool is_composed_context(const Error& e) {
  // The empty payload is what tells such a link from one made by fixed_context, which carries a
  // FixedContext. The kind and errno checks keep out I/O errors that also have text.
  return e.cause() && e.payload().empty() && e.own_kind() == IoKind::None && !e.os_errno() && !e.message().empty();
}

// The message with each cause's message after ": ", on one line.
std::string one_line(const Error& err) {
  std::string out;
  for (const Error* e = &err; e; e = e->cause()) {
    // A link without words is skipped before the separator is added, so "a" over "" over "b" gives
    // "a: b".
    if (e->message().empty()) continue;
    if (!out.empty()) out += ": ";
    out += e->message();
  }
  return out;
}

}  // namespace

bool is_disk_full(const Error& err) { return link_kind_is(err, IoKind::StorageFull); }

bool is_interrupted(const Error& err) { return link_kind_is(err, IoKind::Interrupted); }

// The outermost DamagedData decides when the chain holds several.
std::optional<Fault> find_decode_failure(const Error& err) {
  if (const DamagedData* d = find<DamagedData>(err)) return d->fault;
  return std::nullopt;
}

bool is_skipped_damage(const Error& err) { return holds<Skipped>(err); }

bool is_earlier_failure(const Error& err) { return holds<Earlier>(err); }

// The two tests walk the chain separately: the composed context need not stand directly above the
// StorageFull link.
bool is_disk_full_with_context(const Error& err) { return is_disk_full(err) && any_link(err, is_composed_context); }

bool is_probe_done(const Error& err) { return holds<ProbeDone>(err); }

bool is_password_needed(const Error& err) { return holds<PasswordNeeded>(err); }

// The result points into the chain of `err` and can be `err` itself, so it must not be used after
// `err` is gone.
const Error* find_io_error(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->own_kind() != IoKind::None) return e;
  return nullptr;
}

bool is_short_read(const Error& err) { return link_kind_is(err, IoKind::UnexpectedEof); }

bool is_already_exists(const Error& err) { return link_kind_is(err, IoKind::AlreadyExists); }

// The second test is needed for a stop request, which can be an Interrupted link without an errno.
bool is_system_failure(const Error& err) { return os_errno(err).has_value() || is_interrupted(err); }

bool is_damage(const Error& err) { return holds<Damaged>(err) && !is_system_failure(err); }

// The typed payload makes is_composed_context false for this link, while the cause beneath stays
// open to the other chain tests.
Error fixed_context(Error cause, std::string_view text) {
  return Error::wrap(FixedContext{std::string(text)}, std::move(cause));
}

std::optional<Fault> classify_io_error(const Error& err, EntryCheck entry_check) {
  // This comes before the typed verdicts on purpose of order: a DamagedData or WrongChecksum above
  // a link with an errno must still give no fault.
  if (is_system_failure(err)) return std::nullopt;
  // The readers' own verdicts, by type.
  for (const Error* e = &err; e; e = e->cause()) {
    const Payload& p = e->payload();
    // The outermost verdict wins. An error that classify_entry_error has already wrapped therefore
    // gives the same fault when it is classified again.
    if (const DamagedData* d = p.get<DamagedData>()) return d->fault;
    if (p.holds<WrongChecksum>()) return Fault::Checksum;
    if (p.holds<UnitDamaged>() || p.holds<BadData>()) return Fault::UnitChecksum;
    // The disk returned other bytes than a moment before: says nothing of the data.
    if (p.holds<ReadChanged>()) return std::nullopt;
  }
  // Reached only when no link in the chain carries a typed verdict.
  switch (io_kind(err)) {
    case IoKind::InvalidData:
    case IoKind::InvalidInput:
      return Fault::Decode;
    case IoKind::UnexpectedEof:
      if (entry_check == EntryCheck::EarlyEndNotDamage) return std::nullopt;
      if (entry_check == EntryCheck::EarlyEndIsDamage) return Fault::Decode;
      // The remaining answers land here, NeverDamage among them; classify_entry_error returns
      // before calling this function in that case.
      return Fault::UnitChecksum;
    default:
      return std::nullopt;
  }
}

Error disk_full_error(Error err, const fs::path& name) {
  // A journal saved whose folder's flush failed wrote nothing of the entries:
  // its own words say what failed.
  if (!is_disk_full(err) || holds<Replaced>(err)) return err;
  // The full-disk error stays as the cause, so is_disk_full still holds for the result. The text
  // must end in the exact words of ROOM_PROGRESS_SAVED, because room_with_nothing_saved searches
  // for them.
  return Error::wrap(NoRoom{text::format("not enough disk space to continue: {} could not be written because the "
                                         "disk filled up.\nProgress is saved; free up space and resume the extraction",
                                         name),
                            std::nullopt},
                     std::move(err));
}

Error room_with_nothing_saved(Error err) {
  // Only the outermost link is looked at; a NoRoom under a further context comes back unchanged.
  const NoRoom* room = err.payload().get<NoRoom>();
  if (!room) return err;
  std::string message = room->message;
  const size_t at = message.find(ROOM_PROGRESS_SAVED);
  if (at == std::string::npos) return err;
  message.replace(at, ROOM_PROGRESS_SAVED.size(), ROOM_NOTHING_SAVED);
  // `more` and `unsaved` are carried over, so that only the sentence about progress differs.
  NoRoom changed{std::move(message), room->more, room->unsaved};
  if (!err.cause()) return Error::of(std::move(changed));
  // Wrapping the old cause, not `err`, replaces the NoRoom link; otherwise the chain would hold
  // both texts, one contradicting the other.
  return Error::wrap(std::move(changed), *err.cause());
}

Error unstable_decode_error(std::string_view unit_label, bool second_clean) {
  return Error(text::format(
      "{} failed to decode, then {} when it was decoded a second time, so the two readings of the archive did not "
      "return the same bytes and nothing was saved as damaged. Nothing was cut. Run the command again; if this keeps "
      "happening, the drive, its connection or the computer's memory is unreliable",
      unit_label, second_clean ? "decoded without a fault" : "failed in another place or another way"));
}

// The chain is flattened to words first, so its payloads and I/O kinds do not reach the new error.
// A DamagedData inside `err` can then no longer mark the entry as damaged.
Error archive_read_during_decode_error(const Error& err) {
  return Error(one_line(err))
      .context(
          "part of the archive could not be read while this entry was decoded, so this says nothing about the entry "
          "itself, and nothing was saved as damaged. Check that the archive, with every volume, is where it was and "
          "can "
          "be read, then run the command again");
}

Error read_fault_error(std::string_view label, bool partial) {
  return Error(text::format(
      "part of the archive could not be read while {} was decoded, and came back as zeros, so {}. Check that the "
      "archive, with every volume, is where it was and can be read, then run the command again",
      label,
      partial ? "nothing decoded since progress was last saved was committed and nothing more was cut"
              : "nothing of it was committed and nothing was cut"));
}

Error data_damage_error(EntryCheck entry_check, std::string_view text) {
  Error plain{std::string(text)};
  // Without the DamagedData link find_decode_failure finds nothing; with it, the same text reports
  // Fault::Decode.
  if (entry_check == EntryCheck::NeverDamage) return plain;
  return Error::wrap(DamagedData{Fault::Decode}, std::move(plain));
}

Error classify_entry_error(Error err, EntryCheck entry_check, uint64_t remaining, bool trust_tail) {
  if (entry_check == EntryCheck::NeverDamage) return err;
  std::optional<Fault> fault = classify_io_error(err, entry_check);
  if (!fault) return err;
  // Only a Decode fault is held back near the end. With `trust_tail` false, 1024 bytes remaining
  // returns the error unmarked and 1025 marks it; a checksum fault is marked at either distance.
  if (*fault == Fault::Decode && remaining <= UNTRUSTED_TAIL && !trust_tail) return err;
  return Error::wrap(DamagedData{*fault}, std::move(err));
}

}  // namespace kestrune::inline engine

namespace kestrune::inline engine::writers {

Error kind_to_error(IoKind kind) {
  if (kind == IoKind::None) return Error::of(Earlier{});
  // The kind and the payload end up on one link, so a StorageFull error made here answers both
  // is_disk_full and is_earlier_failure.
  Error e = Error::io(kind, payload_text(Earlier{}));
  e.set_payload(Earlier{});
  return e;
}

}  // namespace kestrune::inline engine::writers

namespace kestrune::pack {

bool is_disk_full(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->own_kind() == IoKind::StorageFull && e->os_errno() != EDQUOT) return true;
  return false;
}

bool chain_has_stopped(const Error& err) { return holds<Stopped>(err); }

}  // namespace kestrune::pack

namespace kestrune::inline engine {

std::string error_text(const NoRoom& n) { return n.message; }
std::string error_debug(const NoRoom& n) {
  // An unset `more` prints as "more: None", and 4096 as "more: Some(4096)".
  return "NoRoom { message: " + debug_quoted(n.message) +
         ", more: " + (n.more ? "Some(" + std::to_string(*n.more) + ")" : std::string("None")) + " }";
}
std::string error_text(const InTheWay& w) {
  return text::format(
      "{} is in the way of a file that is being put back, and it was not written over. Run `kestrune pack --restore` "
      "on this archive again: what is there is compared with the archive and kept, with the archive's copy next to it "
      "if they differ",
      w.path);
}
std::string error_debug(const InTheWay& w) { return "InTheWay(" + debug_quoted(w.path) + ")"; }
std::string error_text(const Earlier&) { return "an earlier file of this batch could not be written"; }
std::string error_debug(const Earlier&) { return "Earlier"; }
std::string error_text(const ProbeDone&) { return "read enough to prove the password"; }
std::string error_debug(const ProbeDone&) { return "ProbeDone"; }
std::string error_text(const FixedContext& f) { return f.text; }
std::string error_debug(const FixedContext& f) { return "FixedContext(" + debug_quoted(f.text) + ")"; }

}  // namespace kestrune::inline engine

namespace kestrune::pack {

// The struct marks its cause and adds no words; one_line skips links whose message is empty.
std::string error_text(const NoSpace&) { return {}; }
std::string error_debug(const NoSpace&) { return "NoSpace"; }
std::string error_text(const Stopped&) { return "stopped"; }
std::string error_debug(const Stopped&) { return "Stopped"; }
std::string error_text(const SourceRead&) { return {}; }
std::string error_debug(const SourceRead&) { return "SourceRead"; }

}  // namespace kestrune::pack
