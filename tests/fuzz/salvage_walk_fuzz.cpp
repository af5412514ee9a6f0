// The salvage walk over untrusted bytes read as a cut-off ZIP: the search for
// the first header, each local header, its data (stored, deflate, a stored
// entry's descriptor search) and the index pass, writing into a folder of its
// own that is emptied after each input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/archive/zip/salvage_walk.hpp"
#include "core/session/salvage.hpp"

using namespace kestrune;

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path folder = [] {
    std::string t = (std::filesystem::temp_directory_path() / "kestrune-fuzz-salvage-XXXXXX").string();
    if (!mkdtemp(t.data())) abort();
    return std::filesystem::path(t);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  zip::walk::Source source;
  source.length = size;
  source.read = [bytes](uint64_t offset, std::span<uint8_t> out) -> Result<void> {
    if (offset > bytes->size() || bytes->size() - offset < out.size()) return fail("read past the end");
    if (!out.empty()) std::memcpy(out.data(), bytes->data() + offset, out.size());
    return {};
  };
  const std::filesystem::path dest = scratch() / "out";
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  auto start = zip::walk::find_start(source);
  if (start && *start) {
    auto outcome = salvage::walk(source, **start, dest, 0);
    if (outcome) {
      (void)salvage::write_report("fuzz.zip", *outcome);
      // Nothing may land outside the destination.
      for (const auto& e : std::filesystem::directory_iterator(scratch()))
        if (e.path() != dest) abort();
    }
  }
  std::filesystem::remove_all(dest, ec);
  return 0;
}
