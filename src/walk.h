// The walk below the model directory: every ".pb.go" file, leaving out the
// api directories. Reading directories and looking at files is nearly all
// system calls, which other cores can make side by side while one thread
// would wait on each in turn; so a few threads take directories from one
// shared queue, and the candidates come in no set order. Callers keep what
// does not depend on that order: a minimum, a set.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "expected.h"
#include "files.h"

// What a walk hands its candidates to: one slot for each thread, so that a
// caller who keeps a result per slot needs no lock, and merges the slots
// when the walk is done. Keeping a minimum rather than every candidate also
// spares the memory of a large tree's candidates, whose pages cost more
// than the choice.
struct WalkSink {
  // Once, before any candidate: how many slots there are.
  std::function<void(size_t slots)> begin;
  // A candidate, in the slot of the thread that met it.
  std::function<void(size_t slot, const std::string& path, std::string_view name, const FileInfo& info)> candidate;
};

struct WalkRequest {
  // Only files named so (as the system compares names) are candidates; ""
  // for every ".pb.go".
  std::string_view onlyName;
  // At most this many threads; 0 for as many as pay on this machine.
  size_t threads = 0;
};

// Walks below `root` (which may itself be a candidate), leaving out each
// directory whose path begins with `root`/api. Fails with the first failure
// in walk order (the one at the smallest path by walkOrderLess), whichever
// thread met it; what it met before and after is in the sink all the same.
Status walk(const std::string& root, const WalkRequest& request, const WalkSink& sink);
