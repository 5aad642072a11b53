// Post-processing of the generated model code: find the file the generator
// has just written, and take the ",omitempty" option out of it.
#pragma once

#include <string>

#include "expected.h"

// The path of the ".pb.go" file below `root` with the latest modification
// time, leaving out every directory whose path begins with `root`/api.
Expected<std::string> findLatestPBGoFile(const std::string& root);

// Rewrites the file at `path` in place without any ",omitempty".
Status handleFile(const std::string& path);

// Drops every ",omitempty" from `text` in one pass, in place.
void removeOmitempty(std::string& text);
