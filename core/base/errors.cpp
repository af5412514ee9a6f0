/*
 * Builds Error links and reads chains of them. The makers fill one link with a text, an errno and
 * its kind, or a payload; wrap and with_cause put an existing error below a new link as its shared
 * cause. The readers walk from the outermost link through cause(): io_kind and os_errno stop at
 * the first link with an answer, while chain, display and debug go through to the end.
 */
#include "core/base/errors.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace kestrune::inline base {

std::string debug_quoted(const std::string& s) { return "\"" + s + "\""; }
std::string debug_quoted(const std::filesystem::path& p) { return debug_quoted(text::to_text(p)); }

std::string payload_text(const Payload& p) { return p.text(); }
std::string payload_debug(const Payload& p) { return p.debug(); }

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

Error Error::from_errno(int e, std::string message) {
  Error err(std::move(message));
  err.errno_ = e;
  err.kind_ = io_kind_of_errno(e);
  return err;
}

// Reads errno at the moment of the call, so it has to come before any other call that may change
// errno.
Error Error::last_os_error() { return from_errno(errno); }

Error Error::io(IoKind kind, std::string message) {
  Error err(std::move(message));
  err.kind_ = kind;
  return err;
}

Error Error::of(Payload p) {
  // The text is taken before the payload is moved from on the next line.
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
  // ENOMEM has no case in io_kind_of_errno, so the kind is Other.
  err.kind_ = io_kind_of_errno(ENOMEM);
  return err;
}

// The inner try rethrows the exception in flight to sort it by type; bad_alloc stands first
// because std::exception is its base. The outer try catches a failed allocation while the link is
// being built, and the context phrase is then lost.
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
    // Unlike display, a link without text still shows: a wrapping payload gives its debug form,
    // and a link with neither payload nor message gives an empty pair of quotes.
    out += d.empty() ? debug_quoted(e->message()) : d;
    if (e->os_errno()) out += " (errno " + std::to_string(*e->os_errno()) + ")";
  }
  return out;
}

}  // namespace kestrune::inline base
