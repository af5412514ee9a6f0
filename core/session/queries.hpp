// What the front ends ask of names and errors, named in the session: what a
// file's name or first bytes say of its kind, volume names, entry names as
// the engine compares them, the damaged copies and the holding folder, the
// verify queries and the classifications of the errors they tell apart. All
// are the engine's and the archive layer's own functions, named here again
// so that `cli/` and `gui/` include the session and not the layers below it.
#pragma once

#include "core/archive/detect.hpp"
#include "core/archive/io/volumes.hpp"
#include "core/engine/damage.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/open.hpp"
#include "core/engine/replace.hpp"
#include "core/engine/verify.hpp"
#include "core/session/facts.hpp"

namespace kestrune::inline session {

// ============================================================ names

// What the name or the first bytes of a file say of its kind.
using archive::classify_input;
using archive::encoding_from_name;
using archive::format_from_extension;
using archive::is_single_compressed;
using archive::is_stream_kind;
using archive::kind_name;
using archive::refuse_split_stream;
using archive::sniff_format;

// Volume names and the files they stand for.
using storage::check_unchanged;
using storage::first_volume_path_of;
using storage::numbered_volume_name;
using storage::open_archive_path;
using storage::open_volume_list;
using storage::same_device_as;
using storage::split_set_kind;

// Entry names as the engine compares them.
using engine::check_name_collisions;
using engine::ComponentLess;
using engine::find_entry;
using engine::normal_path;
using engine::same_name_folded;

// The name the run gives a damaged entry's copy, and the folder it holds replaced files in.
using engine::DAMAGED_SUFFIX;
using engine::replace::holding_folder;

// ============================================================ verifying

using engine::verify_first_damage;
using engine::verify_summary;

// ============================================================ errors the front ends tell apart

using engine::find_decode_failure;
using engine::is_damage;
using engine::is_system_failure;

}  // namespace kestrune::inline session
