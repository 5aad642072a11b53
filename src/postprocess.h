// Post-processing of the generated model code: find the file the generator
// has just written, and take the ",omitempty" option out of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "expected.h"

// The path of the ".pb.go" file below `root` with the latest modification
// time, leaving out every directory whose path begins with `root`/api.
Expected<std::string> findLatestPBGoFile(const std::string& root);

// Rewrites the file at `path` in place without any ",omitempty". A failure
// part way leaves the file as it was.
Status handleFile(const std::string& path);

// Hands `sink` `text` less every ",omitempty" (one pass), in order, in
// pieces of 1 to `chunk` bytes; stops at the first piece it refuses.
Status removeOmitempty(std::string_view text, size_t chunk, const std::function<Status(std::string_view)>& sink);
