// Opening an archive: the kind's row of the format table (formats.hpp) names
// the reader that serves it (`OpenRequest` and `OpenedArchive` are declared
// there). A first open detects the kind; a resumed or kept run brings the
// kind, the saved tail and the restart point from its journal and nothing is
// detected again. Each reader makes its opening checks before anything can
// be cut. Opening reads the archive and never changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/decode.hpp"
#include "core/archive/formats.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/kind.hpp"
#include "core/archive/name_encoding.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/stream.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive {

// Storage to reader. The storage is shared with the reader built over it;
// `encoding` none lets the ZIP reader choose the names' encoding itself.
Result<OpenedArchive> open(storage::StoragePtr storage, const OpenRequest& request, std::optional<std::string> password,
                           std::optional<NameEncoding> encoding);

}  // namespace kestrune::inline archive
