#include "walk.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "path.h"

namespace {

constexpr std::string_view kSuffix = ".pb.go";

// At most this many threads walk at once: past four, the file system's own
// locks and the cores that the user's other work needs gain little.
constexpr size_t kMaxThreads = 4;

// Threads only where the process may hold this many file descriptors
// (ulimit -n); under a lower limit one thread walks, holding few.
constexpr size_t kThreadsNeedDescriptors = 256;

// The other threads start once this many directories wait to be listed:
// a small tree is walked whole by the calling thread alone.
constexpr size_t kShareFrom = 8;

// The walk on one thread holds at most this many directories open, so that
// what is below them is opened relative to them (openat) rather than by a
// path from the root; past it, by path. A deep tree then does not take
// every file descriptor that the process may have.
constexpr size_t kHeldDirs = 64;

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

// The first failure in walk order of those offered, whatever order they
// come in: each thread keeps its own, and the walk merges them.
struct FirstFailure {
  std::optional<std::string> path;
  std::string text;

  void offer(const Rules& r, const std::string& at, const std::string& what) {
    if (r.noting || (path && !walkOrderLess(at, *path, kPathSeparator))) return;
    path = at;
    text = what;
  }
  void merge(const Rules& r, const FirstFailure& other) {
    if (other.path) offer(r, *other.path, other.text);
  }
  Status status() const { return path ? Status(fail(text)) : Status(); }
};

// A directory listed: its file descriptor (none on Windows), and the names
// of its subdirectories, still to walk.
struct Listed {
  Dir dir;
  std::vector<std::string> subdirs;
};

// Opens and lists directory `name` of `parent`, whose path is `path`, and
// hands each candidate in it to `slot`. `root` where it is the walk's root,
// whose path need not be clean. Fails as the system calls did, with
// `outOfDescriptors` where they ran out of file descriptors.
Expected<Listed> list(const Rules& r, size_t slot, const Dir& parent, const std::string& path, const std::string& name,
                      bool root, bool& outOfDescriptors, FirstFailure& failures) {
  Expected<Dir> dir = openDir(parent, name, path, outOfDescriptors);
  if (!dir) return fail(dir.error());
  Listed listed{std::move(*dir), {}};
  Status st = readDir(listed.dir, path, outOfDescriptors, [&](std::string_view entry, bool isDir) {
    if (isDir) {
      listed.subdirs.emplace_back(entry);
      return;
    }
    if (!isCandidate(r, entry)) return;
    const std::string file = root ? joinPath(path, std::string(entry)) : joinName(path, entry);
    Expected<FileInfo> info = entryInfo(listed.dir, std::string(entry), file);
    if (!info) {
      failures.offer(r, file, info.error());
      return;
    }
    r.sink->candidate(slot, file, entry, *info);
  });
  if (!st) return fail(st.error());
  return listed;
}

std::string below(const std::string& dir, const std::string& name, bool root) {
  return root ? joinPath(dir, name) : joinName(dir, name);
}

// One thread, depth first, holding each directory open while it walks what
// is below it, but at most kHeldDirs of them, and fewer where the system
// runs out of file descriptors sooner: past that the shallowest is closed,
// and what is left of it is walked by path. Walks on however few
// descriptors the process has left.
Status walkOnOneThread(const Rules& r, const std::string& root, std::string_view rootName) {
  // A directory being walked, with the subdirectories still to visit.
  struct Level {
    std::string path;
    Listed listed;
    size_t next = 0;
  };
  FirstFailure failures;
  // Innermost last. On the heap rather than in recursion: a deep tree must
  // not run out of stack (a megabyte or two on Windows).
  std::vector<Level> levels;
  // The levels before this one hold no file descriptor any more; at most
  // `maxHeld` from there on do.
  size_t firstHeld = 0;
  size_t maxHeld = kHeldDirs;
  auto closeShallowest = [&] {
    while (firstHeld < levels.size() && !levels[firstHeld].listed.dir.isOpen()) ++firstHeld;
    if (firstHeld == levels.size()) return false;
    levels[firstHeld++].listed.dir.close();
    return true;
  };
  const Dir none;
  auto enter = [&](const std::string& path, const std::string& name) {
    if (levels.size() - firstHeld >= maxHeld) closeShallowest();
    const Dir& parent = levels.empty() ? none : levels.back().listed.dir;
    bool outOfDescriptors = false;
    Expected<Listed> listed = list(r, 0, parent, path, name, levels.empty(), outOfDescriptors, failures);
    while (!listed && outOfDescriptors && closeShallowest()) {
      // The system's limit is lower than ours: hold no more than now from here on.
      maxHeld = std::max<size_t>(1, levels.size() - firstHeld);
      listed = list(r, 0, parent, path, name, levels.empty(), outOfDescriptors, failures);
    }
    if (!listed) {
      failures.offer(r, path, listed.error());
      return;
    }
    levels.push_back(Level{path, std::move(*listed)});
  };

  enter(root, std::string(rootName));
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.listed.subdirs.size()) {
      levels.pop_back();
      firstHeld = std::min(firstHeld, levels.size());
      continue;
    }
    // Moved out: entering a directory grows `levels` and may move `level`.
    const std::string name = std::move(level.listed.subdirs[level.next++]);
    const std::string path = below(level.path, name, levels.size() == 1);
    if (!ignored(r, path)) enter(path, name);
  }
  return failures.status();
}

// A directory waiting in the queue to be listed.
struct Job {
  std::string path;
  std::string name;
  bool root = false;
};

// The directory that a thread listed last, kept open: the job that it takes
// next is most often one of its subdirectories (the queue gives the newest
// first), opened relative to it rather than by a path from the root. One
// file descriptor a thread, and nothing shared between threads.
struct LastListed {
  std::string path;
  Dir dir;

  // What `job` is opened relative to: this directory where it is in it.
  const Dir& parentOf(const Job& job) const {
    static const Dir none;
    const bool inIt = !job.root && dir.isOpen() && job.path.size() == path.size() + 1 + job.name.size() &&
                      job.path.starts_with(path) && job.path.ends_with(job.name);
    return inIt ? dir : none;
  }
};

// The threads of one walk and the queue of directories they share.
struct Pool {
  Pool(const Rules& r, size_t threads) : rules(r), failures(threads) {}

  const Rules& rules;
  std::mutex mutex;
  std::condition_variable wake;
  // Taken from the back, the newest first: a thread goes deep before it
  // goes wide.
  std::vector<Job> jobs;
  size_t busy = 0;  // threads listing a directory, which may add jobs
  bool outOfDescriptors = false;
  std::exception_ptr thrown;
  std::vector<FirstFailure> failures;  // one for each thread

  bool stopped() const { return outOfDescriptors || thrown; }
};

// Lists one job's directory on thread `slot` and puts its subdirectories in
// `found`; false where the system ran out of file descriptors.
bool work(Pool& pool, size_t slot, Job job, LastListed& last, std::vector<Job>& found) {
  const Rules& r = pool.rules;
  bool outOfDescriptors = false;
  Expected<Listed> listed = list(r, slot, last.parentOf(job), job.path, job.name, job.root, outOfDescriptors, pool.failures[slot]);
  if (!listed) {
    if (outOfDescriptors) return false;
    pool.failures[slot].offer(r, job.path, listed.error());
    return true;
  }
  for (std::string& name : listed->subdirs) {
    std::string path = below(job.path, name, job.root);
    if (!ignored(r, path)) found.push_back(Job{std::move(path), std::move(name)});
  }
  last = LastListed{std::move(job.path), std::move(listed->dir)};
  return true;
}

// Takes jobs from the queue on thread `slot` until there are none left and
// no thread is listing a directory that could add more, or the walk has
// stopped; or, for the calling thread before the others start, until
// `shareFrom` jobs wait.
void serve(Pool& pool, size_t slot, size_t shareFrom = SIZE_MAX) {
  LastListed last;
  std::vector<Job> found;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(pool.mutex);
      pool.wake.wait(lock, [&] { return pool.stopped() || !pool.jobs.empty() || pool.busy == 0; });
      if (pool.stopped() || pool.jobs.empty() || pool.jobs.size() >= shareFrom) return;
      job = std::move(pool.jobs.back());
      pool.jobs.pop_back();
      ++pool.busy;
    }
    bool ok = true;
    std::exception_ptr thrown;
    try {
      ok = work(pool, slot, std::move(job), last, found);
    } catch (...) {
      thrown = std::current_exception();
    }
    bool wakeOthers = !found.empty();
    {
      std::lock_guard lock(pool.mutex);
      --pool.busy;
      if (!ok) pool.outOfDescriptors = true;
      try {
        pool.jobs.insert(pool.jobs.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      } catch (...) {
        thrown = std::current_exception();
      }
      if (thrown && !pool.thrown) pool.thrown = thrown;
      wakeOthers = wakeOthers || pool.busy == 0 || pool.stopped();
    }
    found.clear();
    if (wakeOthers) pool.wake.notify_all();
  }
}

// Up to `threads` threads walk the tree, taking directories from one queue.
// `outOfDescriptors` tells that the system ran out of file descriptors for
// them, and that the walk is to be done again on one thread.
Status walkOnThreads(const Rules& r, const std::string& root, std::string_view rootName, size_t threads, bool& outOfDescriptors) {
  Pool pool(r, threads);
  pool.jobs.push_back(Job{root, std::string(rootName), true});
  serve(pool, 0, kShareFrom);
  const size_t helpersWanted = pool.jobs.empty() || pool.stopped() ? 0 : threads - 1;
  {
    // Joined before anything else happens, an exception included: no thread
    // outlives the walk's data.
    struct Joined {
      std::vector<std::thread> threads;
      ~Joined() {
        for (std::thread& t : threads) t.join();
      }
    } helpers;
    helpers.threads.reserve(helpersWanted);
    for (size_t t = 1; t <= helpersWanted; ++t) {
      try {
        helpers.threads.emplace_back([&pool, t] { serve(pool, t); });
      } catch (const std::system_error&) {
        break;  // fewer threads, the same walk
      }
    }
    serve(pool, 0);
  }
  if (pool.thrown) std::rethrow_exception(pool.thrown);
  outOfDescriptors = pool.outOfDescriptors;
  FirstFailure first;
  for (const FirstFailure& f : pool.failures) first.merge(r, f);
  return first.status();
}

}  // namespace

Status walk(const std::string& root, const WalkRequest& request, const WalkSink& sink) {
  const Rules r{joinPath(root, "api"), request.noting, request.onlyName, &sink};
  const std::string_view rootName = baseName(root, kPathSeparator);
  Expected<FileInfo> rootInfo = fileInfo(root);
  if (!rootInfo || !rootInfo->isDir) {
    sink.begin(1);
    if (!rootInfo) return r.noting ? Status() : Status(fail(rootInfo.error()));
    if (isCandidate(r, rootName)) sink.candidate(0, root, rootName, *rootInfo);
    return {};
  }

  // Looked up once: the note and the search both ask.
  static const size_t cores = usableCores();
  size_t threads = request.threads != 0 ? request.threads : std::min(kMaxThreads, cores);
  if (openFilesLimit() < kThreadsNeedDescriptors) threads = 1;
  sink.begin(threads);
  if (threads > 1) {
    bool outOfDescriptors = false;
    Status st = walkOnThreads(r, root, rootName, threads, outOfDescriptors);
    if (!outOfDescriptors) return st;
    // The threads together ran out of file descriptors (a parent that left
    // the process few): the tree again from the start, on one thread.
    sink.begin(1);
  }
  return walkOnOneThread(r, root, rootName);
}
