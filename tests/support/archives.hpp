// Opening an archive file the way the tests do, and decoding every entry of
// it through one pass.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/archive/open.hpp"
#include "core/base/errors.hpp"

namespace testing_support {

inline kestrune::Result<kestrune::archive::OpenedArchive> open_path(
    const std::filesystem::path& p, std::optional<std::string> password = std::nullopt) {
  using namespace kestrune;
  auto s = TRY(storage::open(p, false));
  return archive::open(s, archive::OpenRequest{}, std::move(password), std::nullopt);
}

// Each entry's bytes by path (regular files only when `files_only`).
inline kestrune::Result<std::map<std::string, std::string>> decode_all(const kestrune::archive::OpenedArchive& a,
                                                                       bool files_only = false) {
  using namespace kestrune;
  std::map<std::string, std::string> out;
  auto pass = TRY(a.reader->start_pass(1));
  for (const archive::Unit& u : a.units.units()) {
    TRY(pass->run(u, [&](const archive::UnitEntry& e, storage::Reader& r) -> Result<void> {
      if (files_only && e.kind != archive::EntryKind::File) return {};
      std::string bytes;
      uint8_t buf[4096];
      for (;;) {
        size_t n = TRY(r.read(buf));
        if (n == 0) break;
        bytes.append(reinterpret_cast<char*>(buf), n);
      }
      out[e.path] = std::move(bytes);
      return {};
    }));
  }
  return out;
}

}  // namespace testing_support
