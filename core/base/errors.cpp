#include "core/base/errors.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace kestrune::inline base {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string quote(const std::string& s) { return "\"" + s + "\""; }
std::string quote(const std::filesystem::path& p) { return quote(text::to_text(p)); }

}  // namespace

std::string payload_text(const Payload& p) {
  return std::visit(
      Overload{
          [](const std::monostate&) { return std::string(); },
          [](const Unchanged& u) { return text::format("{} is unchanged", u.path); },
          [](const NoRoom& n) { return n.message; },
          [](const Skipped&) { return std::string("a damaged entry was saved as far as it decoded"); },
          [](const Damaged&) { return std::string(); },
          [](const InTheWay& w) {
            return text::format(
                "{} is in the way of a file that is being put back, and it was not written over. Run `kestrune "
                "pack --restore` on this archive again: what is there is compared with the archive and kept, with "
                "the archive's copy next to it if they differ",
                w.path);
          },
          [](const Earlier&) { return std::string("an earlier file of this batch could not be written"); },
          [](const CutShort& c) { return c.text; },
          [](const Cut& c) { return c.text; },
          [](const ProbeDone&) { return std::string("read enough to prove the password"); },
          [](const DamagedData&) { return std::string(); },
          [](const storage::MovedVolume& m) {
            return text::format(
                "{} is missing and still holds remaining archive data. Reconnect the drive or return the original "
                "volume to continue",
                m.expected);
          },
          [](const storage::MissingVolume& m) {
            if (m.why) return *m.why;
            return text::format("{} is missing. Put every volume in one folder and try again. Nothing was modified",
                                m.expected);
          },
          [](const storage::PartNotFound& p) {
            return text::format(
                "{} was not found next to the first part or next to a part given. If the archive has more parts, "
                "give the path of the next one too. Nothing was modified",
                text::to_text(p.next.filename()));
          },
          [](const storage::StrayVolume& s) {
            return text::format(
                "{} is named as a part of {}, but {}, so it belongs to something else. Move it away "
                "and try again. Nothing was modified",
                s.path, s.first, s.data_after_end ? "it holds data after the tar's end" : "the archive ends before it");
          },
          [](const storage::NoUnnamedFiles& n) {
            return text::format("'{}' is on a file system that cannot create a file without a name", n.path);
          },
          [](const NameRefused&) { return std::string(); },
          [](const UnitDamaged& u) { return u.text; },
          [](const Unsupported&) { return std::string(); },
          [](const Changed& c) { return c.text; },
          [](const AllExtracted& a) { return a.text; },
          [](const PasswordNeeded&) { return std::string("this archive is password protected"); },
          [](const WrongPassword&) { return std::string("incorrect password"); },
          [](const BadData&) { return text::format("the data is damaged or fails its checksum (UnRAR error {})", 12); },
          [](const ReadChanged&) {
            return std::string(
                "the archive read differently while it was extracted than when it was checked a moment before: the "
                "disk or the system's cache returned other bytes. Nothing more was released. Check the drive, then "
                "run the same command again");
          },
          [](const WrongLength& w) { return w.text; },
          [](const WrongChecksum&) { return std::string("its data does not match its checksum (CRC mismatch)"); },
          [](const HeaderTooLarge& h) {
            return "reading the tar headers: an entry's header records exceed 1 MiB" + h.after;
          },
          [](const EndsEarly& e) { return e.text; },
          [](const stdin_extract::NoSpace& n) { return n.text; },
          [](const stdin_extract::Damaged&) { return std::string(); },
          [](const pack::NoSpace&) { return std::string(); },
          [](const pack::Stopped&) { return std::string("stopped"); },
          [](const pack::SourceRead&) { return std::string(); },
          [](const rar::Unsupported& u) { return u.text; },
          [](const FixedContext& f) { return f.text; },
          [](const sevenz::HeaderError& h) { return h.text; },
          [](const rar::Mismatch& m) { return m.detail; },
      },
      p);
}

std::string payload_debug(const Payload& p) {
  return std::visit(
      Overload{
          [](const std::monostate&) { return std::string(); },
          [](const Unchanged& u) {
            return "Unchanged { path: " + quote(u.path) +
                   (u.left_behind ? ", left_behind: " + quote(*u.left_behind) : "") + " }";
          },
          [](const NoRoom& n) {
            return "NoRoom { message: " + quote(n.message) +
                   ", more: " + (n.more ? "Some(" + std::to_string(*n.more) + ")" : std::string("None")) + " }";
          },
          [](const Skipped&) { return std::string("Skipped"); },
          [](const Damaged&) { return std::string("Damaged"); },
          [](const InTheWay& w) { return "InTheWay(" + quote(w.path) + ")"; },
          [](const Earlier&) { return std::string("Earlier"); },
          [](const CutShort& c) { return "CutShort(" + quote(c.text) + ")"; },
          [](const Cut& c) { return "Cut(" + quote(c.text) + ")"; },
          [](const ProbeDone&) { return std::string("ProbeDone"); },
          [](const DamagedData& d) {
            const char* f = d.fault == Fault::Checksum       ? "Checksum"
                            : d.fault == Fault::UnitChecksum ? "UnitChecksum"
                                                             : "Decode";
            return std::string("DamagedData { fault: ") + f + " }";
          },
          [](const storage::MovedVolume& m) { return "storage::MovedVolume { expected: " + quote(m.expected) + " }"; },
          [](const storage::MissingVolume& m) {
            return "storage::MissingVolume { expected: " + quote(m.expected) +
                   ", why: " + (m.why ? "Some(" + quote(*m.why) + ")" : std::string("None")) + " }";
          },
          [](const storage::PartNotFound& p) { return "storage::PartNotFound { next: " + quote(p.next) + " }"; },
          [](const storage::StrayVolume& s) {
            return "storage::StrayVolume { path: " + quote(s.path) + ", first: " + quote(s.first) +
                   ", data_after_end: " + (s.data_after_end ? "true" : "false") + " }";
          },
          [](const storage::NoUnnamedFiles& n) { return "storage::NoUnnamedFiles(" + quote(n.path) + ")"; },
          [](const NameRefused& n) {
            return "NameRefused { value: " + (n.value ? "Some(" + quote(*n.value) + ")" : std::string("None")) + " }";
          },
          [](const UnitDamaged& u) { return "UnitDamaged(" + quote(u.text) + ")"; },
          [](const Unsupported&) { return std::string("Unsupported"); },
          [](const Changed& c) { return "Changed(" + quote(c.text) + ")"; },
          [](const AllExtracted& a) { return "AllExtracted(" + quote(a.text) + ")"; },
          [](const PasswordNeeded&) { return std::string("PasswordNeeded"); },
          [](const WrongPassword&) { return std::string("WrongPassword"); },
          [](const BadData&) { return std::string("BadData"); },
          [](const ReadChanged&) { return std::string("ReadChanged"); },
          [](const WrongLength& w) { return "WrongLength(" + quote(w.text) + ")"; },
          [](const WrongChecksum&) { return std::string("WrongChecksum"); },
          [](const HeaderTooLarge& h) { return "HeaderTooLarge { after: " + quote(h.after) + " }"; },
          [](const EndsEarly& e) { return "EndsEarly(" + quote(e.text) + ")"; },
          [](const stdin_extract::NoSpace& n) { return "NoSpace(" + quote(n.text) + ")"; },
          [](const stdin_extract::Damaged&) { return std::string("Damaged"); },
          [](const pack::NoSpace&) { return std::string("NoSpace"); },
          [](const pack::Stopped&) { return std::string("Stopped"); },
          [](const pack::SourceRead&) { return std::string("SourceRead"); },
          [](const rar::Unsupported& u) { return "Unsupported(" + quote(u.text) + ")"; },
          [](const FixedContext& f) { return "FixedContext(" + quote(f.text) + ")"; },
          [](const sevenz::HeaderError& h) {
            return "HeaderError(" + std::to_string(static_cast<int>(h.fault)) + ", " + std::to_string(h.first) + ", " +
                   std::to_string(h.second) + ", " + quote(h.text) + ")";
          },
          [](const rar::Mismatch& m) { return "Mismatch(" + std::to_string(m.volume) + ", " + quote(m.detail) + ")"; },
      },
      p);
}

IoKind io_kind_of_errno(int e) {
  switch (e) {
    case ENOENT:
      return IoKind::NotFound;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EAGAIN:
      return IoKind::WouldBlock;
    case EINVAL:
      return IoKind::InvalidInput;
    case EINTR:
      return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::Unsupported;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case ENOSPC:
    case EDQUOT:
      return IoKind::StorageFull;
    default:
      return IoKind::Other;
  }
}

Error Error::from_errno(int e) {
  Error err(std::strerror(e));
  err.errno_ = e;
  err.kind_ = io_kind_of_errno(e);
  return err;
}

Error Error::last_os_error() { return from_errno(errno); }

Error Error::io(IoKind kind, std::string message) {
  Error err(std::move(message));
  err.kind_ = kind;
  return err;
}

Error Error::of(Payload p) {
  Error err(payload_text(p));
  err.payload_ = std::move(p);
  return err;
}

Error Error::wrap(Payload p, Error cause) {
  Error err = of(std::move(p));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::out_of_memory() noexcept {
  Error err;
  err.message_ = "out of memory";  // short enough for the string's own buffer
  err.errno_ = ENOMEM;
  err.kind_ = io_kind_of_errno(ENOMEM);
  return err;
}

Error caught_exception(std::string_view context) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return Error::out_of_memory().context("{}", context);
    } catch (const std::exception& e) {
      return Error(e.what()).context("{}", context);
    } catch (...) {
      return Error("an exception of an unknown type").context("{}", context);
    }
  } catch (...) {
    // Building the error needed memory there was not.
    return Error::out_of_memory();
  }
}

Error Error::with_cause(std::string message, Error cause) {
  Error err(std::move(message));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

IoKind io_kind(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->own_kind() != IoKind::None) return e->own_kind();
  return IoKind::None;
}

std::optional<int> os_errno(const Error& err) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->os_errno()) return e->os_errno();
  return std::nullopt;
}

std::vector<std::string> chain(const Error& err) {
  std::vector<std::string> out;
  for (const Error* e = &err; e; e = e->cause())
    if (!e->message().empty()) out.push_back(e->message());
  return out;
}

std::string display(const Error& err) {
  std::string out;
  for (const std::string& s : chain(err)) {
    if (!out.empty()) out += ": ";
    out += s;
  }
  return out;
}

std::string debug(const Error& err) {
  std::string out;
  for (const Error* e = &err; e; e = e->cause()) {
    if (!out.empty()) out += " <- ";
    std::string d = payload_debug(e->payload());
    out += d.empty() ? quote(e->message()) : d;
    if (e->os_errno()) out += " (errno " + std::to_string(*e->os_errno()) + ")";
  }
  return out;
}

}  // namespace kestrune::inline base
