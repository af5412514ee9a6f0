// Calling a system function again after a signal interrupted it, below every
// layer that calls the system (core/fs names it as platform::retry_eintr).
#pragma once

#include <cerrno>

namespace kestrune::inline base {

// Calls `f` again for as long as it fails with EINTR (a signal came while it
// waited) and returns its first other result, errno kept.
template <class F>
auto retry_eintr(F&& f) -> decltype(f()) {
  decltype(f()) r;
  do r = f();
  while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace kestrune::inline base
