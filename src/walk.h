// The walk below the model directory: every ".pb.go" file, leaving out the
// api directories. Reading directories and looking at files is nearly all
// system calls, which other cores can make side by side while one thread
// would wait on each in turn; so a few threads take directories from one
// shared queue, and the candidates come in no set order. Callers keep what
// does not depend on that order: a minimum, a set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "files.h"

struct WalkRequest {
  // Only files named so (as the system compares names) are candidates; ""
  // for every ".pb.go".
  std::string_view onlyName;
  // At most this many threads; 0 for as many as pay on this machine.
  size_t threads = 0;
};

// A candidate as the walk met it: its path as the walk writes it (its name
// is the last element) and its metadata.
struct Candidate {
  std::string path;
  FileInfo info;
};

// What a walk found: every candidate it met, in no set order, and the
// first failure in walk order (the one at the smallest path by
// walkOrderLess), whichever thread met it. A walk that fails still hands
// over what it met.
struct Walked {
  std::vector<Candidate> found;
  Status status;
};

// Walks below `root` (which may itself be a candidate), leaving out each
// directory whose path begins with `root`/api.
Walked walk(const std::string& root, const WalkRequest& request);
