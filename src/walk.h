// The walk below the model directory: every ".pb.go" file met depth first,
// in byte order of names, leaving out the api directories. A large tree is
// cut into parts that a few threads walk at once: reading directories and
// looking at files is nearly all system calls, which other cores can make
// side by side while one thread would wait on each in turn.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "expected.h"
#include "files.h"

// What a walk hands its candidates to. The tree is cut into parts, numbered
// in walk order. The candidates of one part come from one thread at a time,
// in walk order; so a caller who keeps one result per part and merges them
// in the order of the parts gets what one walk in order would have given.
struct WalkSink {
  // Once, before any candidate: how many parts there are.
  std::function<void(size_t parts)> begin;
  // Before a part is walked, and again before it is walked once more from
  // its start (its thread ran out of handles): forget what it gave.
  std::function<void(size_t part)> start;
  std::function<void(size_t part, const std::string& path, std::string_view name, const FileInfo& info)> candidate;
};

struct WalkRequest {
  // Noting before hz: what cannot be read is passed over, not a failure,
  // and the files are met in no set order.
  bool noting = false;
  // Only files named so (as the system compares names) are candidates; ""
  // for every ".pb.go".
  std::string_view onlyName;
  // At most this many threads; 0 for as many as pay on this machine.
  size_t threads = 0;
};

// Walks below `root` (which may itself be a candidate), leaving out each
// directory whose path begins with `root`/api. Fails with the first failure
// in walk order, but never when noting.
Status walk(const std::string& root, const WalkRequest& request, const WalkSink& sink);
