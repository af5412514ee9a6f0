// The strict record reader from untrusted bytes: any JSON value, and the
// extraction journal, whose every decoded form must serialize and decode again
// to the same journal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/json.hpp"
#include "core/records/journal.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    json::Reader r(text);
    (void)r.value();
  }
  auto journal = journal::decode(text);
  if (!journal) return 0;
  auto saved = journal::serialize(*journal);
  if (!saved) return 0;
  auto again = journal::decode(*saved);
  if (!again) std::abort();
  auto resaved = journal::serialize(*again);
  if (!resaved || *resaved != *saved) std::abort();
  return 0;
}
