// The ZIP index from untrusted bytes: end records, ZIP64 locator and record,
// the central directory and its overlap checks, each local header against
// its central record, then the first bytes of each entry through its
// decryption and decoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/archive/zip/zip.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  zip::ReadAt read = zip::saved_read_at(bytes, 0);
  for (zip::IndexMode mode : {zip::IndexMode::Strict, zip::IndexMode::Lenient}) {
    auto archive = zip::read_archive(read, size, mode);
    if (!archive) continue;
    if (!zip::read_central_directory(*archive, read)) continue;
    size_t opened = 0;
    for (const zip::Entry& e : archive->entries) {
      if (++opened > 8) break;
      (void)zip::modification_time(e);
      auto reader = zip::open_entry(e, read, std::string("password"), archive->directory_start);
      if (!reader) continue;
      std::vector<uint8_t> buf(65536);
      // A bounded read: a bomb of a few kilobytes must not decide the run's time.
      for (int i = 0; i < 16; ++i) {
        auto n = (*reader)->read(buf);
        if (!n || *n == 0) break;
      }
    }
  }
  return 0;
}
