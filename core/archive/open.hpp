// Opening an archive: the one place that knows which reader serves which
// kind. A first open detects the kind; a resumed or kept run brings the kind,
// the saved tail and the restart point from its journal and nothing is
// detected again. Each reader makes its opening checks before anything can
// be cut. Opening reads the archive and never changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/decode.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/kind.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive {

struct OpenRequest {
  // The kind the journal recorded; absent on a first open.
  std::optional<Kind> kind;
  // The saved end of the archive; reads at and after its start are served from it.
  std::shared_ptr<const storage::SavedTail> saved_tail;
  // The journal's restart point; borrowed for the call.
  const stream::Resume* resume = nullptr;
};

struct OpenedArchive {
  archive::UnitTable units;
  Kind kind = Kind::Zip;
  // Shared with the run's threads once decoding starts.
  std::shared_ptr<ArchiveReader> reader;
  // Where the archive's own data ends (the saved tail's start on a resumed
  // open of a plain tar or a ZIP).
  uint64_t data_end = 0;
};

// Storage to reader. The storage is shared with the reader built over it;
// `encoding` none lets the ZIP reader choose the names' encoding itself.
Result<OpenedArchive> open(storage::StoragePtr storage, const OpenRequest& request, std::optional<std::string> password,
                           std::optional<NameEncoding> encoding);

}  // namespace kestrune::inline archive
