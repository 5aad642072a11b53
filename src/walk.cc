#include "walk.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "errors.h"
#include "path.h"

namespace {

constexpr std::string_view kSuffix = ".pb.go";

// At most this many threads walk at once: past four, the file system's own
// locks and the cores that the user's other work needs gain little.
constexpr size_t kMaxThreads = 4;

// The tree is cut until there are this many directories to hand out, so
// that a thread that draws a large one does not leave the others idle.
constexpr size_t kWantedDirs = 16;

// The directories held open while the tree is cut, at most.
constexpr size_t kCutHandles = 32;

// At most this many directories held open at once by one walk of a part, so
// that a deep tree does not take every descriptor the process may have.
// Past it, or where the system runs out of them sooner, the shallowest let
// go, and the rest of each of those is walked by path.
constexpr size_t kHeldDirs = 64;

// Threads are used only where the process may hold this many descriptors:
// the cut, and each thread's share of kHeldDirs, stay well inside it.
constexpr size_t kThreadsNeedHandles = 256;

// What a listing keeps of an entry: only directories and candidates are kept.
struct DirEntry {
  std::string name;
  bool isDir = false;  // false for a link, whatever it points to
};

// A directory being walked: held open, with its entries still to visit.
struct Level {
  std::string path;  // in clean form but for the root's, which cut() joins by joinPath
  Dir dir;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

// What every thread of one walk reads and none changes.
struct Rules {
  std::string ignoreDir;
  bool noting = false;
  std::string_view onlyName;
  const WalkSink* sink = nullptr;
};

bool isCandidate(const Rules& r, std::string_view name) {
  return name.ends_with(kSuffix) && (r.onlyName.empty() || sameEntryName(name, r.onlyName));
}

// A test on the text: "api", "apiv2" and "api_gen" are all left out.
bool ignored(const Rules& r, const std::string& path) { return path.starts_with(r.ignoreDir); }

Status failure(const Rules& r, const std::string& error) { return r.noting ? Status() : Status(fail(error)); }

// Opens and lists directory `name` of `parent`, keeping of its entries only
// the directories and the candidates, in byte order of names where the
// search needs an order.
Expected<Level> listDir(const Rules& r, const Dir& parent, std::string path, const std::string& name, bool& outOfHandles) {
  Expected<Dir> dir = openDir(parent, name, path, outOfHandles);
  if (!dir) return fail(dir.error());
  Level level{std::move(path), std::move(*dir), {}};
  Status listed = readDir(level.dir, level.path, [&](std::string_view entry, bool isDir) {
    if (isDir || isCandidate(r, entry)) level.entries.push_back(DirEntry{std::string(entry), isDir});
  });
  if (!listed) return fail(listed.error());
  if (!r.noting) {
    std::sort(level.entries.begin(), level.entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  }
  return level;
}

// One entry of the tree handed to a thread as a part: a directory with all
// below it, or a candidate; or the failure met where it stands.
struct Part {
  std::string path;
  std::string name;
  bool isDir = false;
  const Dir* parent = nullptr;  // held until every part is walked
  Status status;                // a failure met where it stands
};

// One thread's walk through one part.
struct Search {
  const Rules& rules;
  size_t part = 0;
  const Dir& base;  // what the part's directory is opened relative to
  // The directories being walked, innermost last. Kept on the heap rather
  // than in recursion: a deep tree must not run out of stack (a megabyte or
  // two on Windows).
  std::vector<Level> levels;
  // The levels before this one hold no handle any more; at most `maxHeld`
  // from there on do.
  size_t firstHeld = 0;
  size_t maxHeld = kHeldDirs;
  // Out of handles with none of its own to let go: other threads hold them,
  // and the part is walked again once they are done.
  bool mayStarve = false;
  bool starved = false;
};

// Lets go of the shallowest directory still held; false where none is.
bool releaseOne(Search& s) {
  while (s.firstHeld < s.levels.size() && !s.levels[s.firstHeld].dir.isOpen()) ++s.firstHeld;
  if (s.firstHeld == s.levels.size()) return false;
  s.levels[s.firstHeld++].dir.close();
  return true;
}

// Lists directory `name` of the innermost level (of the base where there is
// none) and makes it the innermost.
Status enter(Search& s, const std::string& path, const std::string& name) {
  if (ignored(s.rules, path)) return {};
  if (s.levels.size() - s.firstHeld >= s.maxHeld) releaseOne(s);
  const Dir& parent = s.levels.empty() ? s.base : s.levels.back().dir;
  bool outOfHandles = false;
  Expected<Level> level = listDir(s.rules, parent, path, name, outOfHandles);
  while (!level && outOfHandles && releaseOne(s)) {
    // The system's limit is lower than ours: hold no more than now from here on.
    s.maxHeld = std::max<size_t>(1, s.levels.size() - s.firstHeld);
    level = listDir(s.rules, parent, path, name, outOfHandles);
  }
  if (!level && outOfHandles && s.mayStarve) {
    s.starved = true;
    return fail(level.error());
  }
  if (!level) return failure(s.rules, level.error());
  s.levels.push_back(std::move(*level));
  return {};
}

// Depth first: each directory's whole subtree before its next sibling; the
// candidates in that order, but for the note, which needs none.
Status walkLevels(Search& s) {
  while (!s.levels.empty()) {
    Level& level = s.levels.back();
    if (level.next == level.entries.size()) {
      s.levels.pop_back();
      s.firstHeld = std::min(s.firstHeld, s.levels.size());
      continue;
    }
    // Moved out: entering a directory grows `levels` and may move `level`.
    const DirEntry e = std::move(level.entries[level.next++]);
    std::string path = joinName(level.path, e.name);
    if (e.isDir) {
      if (Status st = enter(s, path, e.name); !st) return st;
      continue;
    }
    Expected<FileInfo> info = entryInfo(level.dir, e.name, path);
    if (!info) {
      if (Status st = failure(s.rules, info.error()); !st) return st;
      continue;
    }
    s.rules.sink->candidate(s.part, path, e.name, *info);
  }
  return {};
}

// Walks part `i` whole; `starved` tells that it must be walked again.
Status walkPart(const Rules& r, const Part& p, size_t i, size_t maxHeld, bool mayStarve, bool& starved) {
  r.sink->start(i);
  if (!p.status) return p.status;
  if (!p.isDir) {
    Expected<FileInfo> info = entryInfo(*p.parent, p.name, p.path);
    if (!info) return failure(r, info.error());
    r.sink->candidate(i, p.path, p.name, *info);
    return {};
  }
  Search s{r, i, *p.parent, {}};
  s.maxHeld = maxHeld;
  s.mayStarve = mayStarve;
  Status st = enter(s, p.path, p.name);
  if (st) st = walkLevels(s);
  starved = s.starved;
  return st;
}

size_t countDirs(const std::vector<Part>& parts) {
  return static_cast<size_t>(std::count_if(parts.begin(), parts.end(), [](const Part& p) { return p.isDir && p.status; }));
}

// Cuts the tree into parts: the root's entries, where there are directories
// enough to share out; else each of their directories replaced by its own
// entries, level by level, until there are. Walk order is kept, since a
// directory's subtree in walk order is its entries' in turn.
std::vector<Part> cut(const Rules& r, Level& root, bool deeper, std::deque<Dir>& held) {
  std::vector<Part> parts;
  for (DirEntry& e : root.entries) {
    std::string path = joinPath(root.path, e.name);
    if (e.isDir && ignored(r, path)) continue;
    parts.push_back(Part{std::move(path), std::move(e.name), e.isDir, &root.dir, {}});
  }
  while (deeper) {
    const size_t dirs = countDirs(parts);
    if (dirs == 0 || dirs >= kWantedDirs || held.size() + dirs > kCutHandles) break;
    std::vector<Part> next;
    for (Part& p : parts) {
      if (!p.isDir || !p.status || !deeper) {
        next.push_back(std::move(p));
        continue;
      }
      bool outOfHandles = false;
      Expected<Level> level = listDir(r, *p.parent, p.path, p.name, outOfHandles);
      if (!level && outOfHandles) {
        // Left whole, for a thread to walk, and no more cutting.
        deeper = false;
        next.push_back(std::move(p));
        continue;
      }
      if (!level) {
        if (!r.noting) next.push_back(Part{std::move(p.path), std::move(p.name), true, p.parent, fail(level.error())});
        continue;
      }
      held.push_back(std::move(level->dir));
      for (DirEntry& e : level->entries)
        next.push_back(Part{joinName(level->path, e.name), std::move(e.name), e.isDir, &held.back(), {}});
    }
    parts = std::move(next);
  }
  return parts;
}

// How many threads pay for these parts: none beside the caller's own for a
// tree the cut has already read most of.
size_t threadsFor(const std::vector<Part>& parts, size_t most) {
  return std::clamp<size_t>(countDirs(parts) / 4, 1, most);
}

}  // namespace

Status walk(const std::string& root, const WalkRequest& request, const WalkSink& sink) {
  const Rules r{joinPath(root, "api"), request.noting, request.onlyName, &sink};
  Expected<FileInfo> rootInfo = fileInfo(root);
  if (!rootInfo) {
    sink.begin(0);
    return failure(r, rootInfo.error());
  }
  if (!rootInfo->isDir) {
    sink.begin(1);
    sink.start(0);
    if (isCandidate(r, baseName(root))) sink.candidate(0, root, baseName(root), *rootInfo);
    return {};
  }

  size_t most = request.threads;
  if (most == 0) most = std::min(kMaxThreads, usableCores());
  if (openFilesLimit() < kThreadsNeedHandles) most = 1;

  bool outOfHandles = false;
  Expected<Level> listed = listDir(r, Dir(), root, std::string(baseName(root)), outOfHandles);
  if (!listed) {
    sink.begin(0);
    return failure(r, listed.error());
  }
  std::deque<Dir> held;
  const std::vector<Part> parts = cut(r, *listed, most > 1, held);
  const size_t threads = threadsFor(parts, most);
  sink.begin(parts.size());

  // Parts are handed out in order. Past a part that failed, the rest cannot
  // change what the search returns and are passed over.
  std::vector<Status> results(parts.size());
  std::vector<std::exception_ptr> thrown(parts.size());
  std::vector<unsigned char> starved(parts.size(), 0);
  std::atomic<size_t> next{0};
  std::atomic<size_t> decided{parts.size()};
  auto settle = [&](size_t i) {
    size_t was = decided.load();
    while (i < was && !decided.compare_exchange_weak(was, i)) {
    }
  };
  const size_t maxHeld = threads > 1 ? kHeldDirs / threads : kHeldDirs;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < parts.size();) {
      if (i > decided.load()) continue;
      bool hungry = false;
      try {
        results[i] = walkPart(r, parts[i], i, maxHeld, threads > 1, hungry);
      } catch (...) {
        thrown[i] = std::current_exception();
      }
      starved[i] = hungry ? 1 : 0;
      if (!hungry && (thrown[i] || !results[i])) settle(i);
    }
  };
  {
    // Joined before anything else happens, an exception included: no thread
    // outlives the walk's data.
    struct Joined {
      std::vector<std::thread> threads;
      ~Joined() {
        for (std::thread& t : threads) t.join();
      }
    } helpers;
    helpers.threads.reserve(threads);
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads, the same walk
      }
    }
    work();
  }

  for (size_t i = 0; i < parts.size(); ++i) {
    if (starved[i]) {
      // Walked again alone, now that the other threads hold nothing.
      bool hungry = false;
      results[i] = walkPart(r, parts[i], i, kHeldDirs, false, hungry);
    }
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (!results[i]) return results[i];
  }
  return {};
}
