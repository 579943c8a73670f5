// Plan archives as the middleware serves them: a gzip-compressed tar of a plan's repository tree,
// entry names relative to the tree's root.
#pragma once

#include <string>

#include "base/error.h"

namespace vorna::devmw {

// Packs the directories and regular files below dir (links and anything else are left out), in
// name order, names joined with "/". Directories 0755, files 0644.
base::Result<std::string> packDirectory(const std::string& dir);

}  // namespace vorna::devmw
