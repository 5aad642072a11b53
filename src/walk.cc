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

// The other threads start once this many directories wait to be listed:
// a small tree is walked whole by the calling thread alone.
constexpr size_t kShareFrom = 8;

// What every thread of one walk reads and none changes.
struct Rules {
  std::string ignoreDir;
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

  void offer(const std::string& at, const std::string& what) {
    if (path && !walkOrderLess(at, *path, kPathSeparator)) return;
    path = at;
    text = what;
  }
  void merge(const FirstFailure& other) {
    if (other.path) offer(*other.path, other.text);
  }
  Status status() const { return path ? Status(fail(text)) : Status(); }
};

// A directory waiting to be listed.
struct Job {
  std::string path;
  std::string name;
  bool root = false;  // the walk's root, whose path need not be clean
  // Which listing found it (numbered from 1 in the walk): where that is the
  // directory that the thread taking the job holds, the job is opened
  // relative to it.
  size_t parent = 0;
};

// The path of entry `name` of the job's directory, as the walk writes it.
std::string below(const Job& job, std::string_view name) {
  return job.root ? joinPath(job.path, std::string(name)) : joinName(job.path, name);
}

// One thread's part of the walk: its slot, the first failure it met, and
// what it holds from one job to the next. Only its own thread touches it
// until the walk is done: the calling thread keeps its own from before the
// other threads start to after, so that what it holds goes on with it.
// Aligned to a cache line of its own, so that no two threads share one.
struct alignas(64) Worker {
  size_t slot = 0;
  FirstFailure failure;
  // The directory with subdirectories that the thread listed last, held
  // open, and the number of that listing: the job it takes next is most
  // often one of them (the queue gives the newest first), opened relative to
  // it rather than by a path from the root. A directory without
  // subdirectories is not kept: its siblings still have their parent's.
  Dir last;
  size_t lastListing = 0;
  // The subdirectories of the directory being listed.
  std::vector<Job> subdirs;
};

// Opens and lists the job's directory, relative to `parent` where it holds
// one; adds its candidates and subdirectories to `w`. Fails as the system
// calls did, with `outOfDescriptors` where they ran out of file
// descriptors, which they do before any entry is read.
Expected<Dir> list(const Rules& r, Worker& w, const Dir& parent, const Job& job, bool& outOfDescriptors) {
  Expected<Dir> dir = openDir(parent, job.name, job.path, outOfDescriptors);
  if (!dir) return dir;
  Status st = readDir(*dir, job.path, outOfDescriptors, [&](std::string_view entry, bool isDir) {
    if (isDir) {
      std::string path = below(job, entry);
      if (!ignored(r, path)) w.subdirs.push_back(Job{std::move(path), std::string(entry)});
      return;
    }
    if (!isCandidate(r, entry)) return;
    std::string file = below(job, entry);
    Expected<FileInfo> info = entryInfo(*dir, std::string(entry), file);
    if (!info) {
      w.failure.offer(file, info.error());
      return;
    }
    r.sink->candidate(w.slot, file, entry, *info);
  });
  if (!st) return fail(st.error());
  return dir;
}

// Lists the job's directory on `w`'s thread, which then holds it as its
// `last` where it has subdirectories. Where the system runs out of file
// descriptors, the thread lets go of the one it holds and tries again by
// path; where that fails the same way, the text of the failure, for the
// caller to decide on.
std::optional<std::string> work(const Rules& r, Worker& w, const Job& job) {
  const Dir none;
  w.subdirs.clear();
  bool outOfDescriptors = false;
  const bool inLast = job.parent != 0 && job.parent == w.lastListing;
  Expected<Dir> dir = list(r, w, inLast ? w.last : none, job, outOfDescriptors);
  if (!dir && outOfDescriptors) {
    w.last.close();
    dir = list(r, w, none, job, outOfDescriptors);
    if (!dir && outOfDescriptors) return dir.error();
  }
  if (!dir) {
    // What a listing that failed part way found below it is left alone.
    w.subdirs.clear();
    w.failure.offer(job.path, dir.error());
    return std::nullopt;
  }
  if (!w.subdirs.empty()) w.last = std::move(*dir);
  return std::nullopt;
}

// The threads of one walk and the queue of directories they share.
struct Pool {
  Pool(const Rules& r, size_t threads) : rules(r), workers(threads) {}

  const Rules& rules;
  std::mutex mutex;
  std::condition_variable wake;
  // Taken from the back, the newest first: a thread goes deep before it
  // goes wide.
  std::vector<Job> jobs;
  size_t busy = 0;      // threads listing a directory, which may add jobs
  size_t listings = 0;  // listings that found subdirectories
  // Threads that still take jobs: the calling thread and each helper
  // started, less those that stopped for want of file descriptors.
  size_t live = 1;
  std::exception_ptr thrown;
  std::vector<Worker> workers;  // one for each thread
};

// Takes jobs from the queue on `w`'s thread until there are none left and
// no thread is listing a directory that could add more, or a thread has
// thrown; or, for the calling thread before the others start, until
// `shareFrom` jobs wait. A thread that runs out of file descriptors while
// other threads still take jobs hands its job back and stops, so that fewer
// threads share what descriptors there are; the last one's failure is the
// walk's, as any other.
void serve(Pool& pool, Worker& w, size_t shareFrom = SIZE_MAX) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(pool.mutex);
      pool.wake.wait(lock, [&] { return pool.thrown || !pool.jobs.empty() || pool.busy == 0; });
      if (pool.thrown || pool.jobs.empty() || pool.jobs.size() >= shareFrom) return;
      job = std::move(pool.jobs.back());
      pool.jobs.pop_back();
      ++pool.busy;
    }
    std::optional<std::string> starved;
    std::exception_ptr thrown;
    try {
      starved = work(pool.rules, w, job);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (starved) {
      std::unique_lock lock(pool.mutex);
      if (pool.live > 1) {
        --pool.live;
        --pool.busy;
        pool.jobs.push_back(std::move(job));
        lock.unlock();
        pool.wake.notify_all();
        return;
      }
      lock.unlock();
      w.failure.offer(job.path, *starved);
    }
    bool wakeOthers = false;
    {
      std::lock_guard lock(pool.mutex);
      --pool.busy;
      if (!thrown && !w.subdirs.empty()) {
        w.lastListing = ++pool.listings;
        for (Job& sub : w.subdirs) sub.parent = w.lastListing;
        try {
          pool.jobs.insert(pool.jobs.end(), std::make_move_iterator(w.subdirs.begin()), std::make_move_iterator(w.subdirs.end()));
        } catch (...) {
          thrown = std::current_exception();
        }
      }
      if (thrown && !pool.thrown) pool.thrown = thrown;
      wakeOthers = !w.subdirs.empty() || pool.busy == 0 || pool.thrown;
    }
    if (wakeOthers) pool.wake.notify_all();
  }
}

}  // namespace

Status walk(const std::string& root, const WalkRequest& request, const WalkSink& sink) {
  const Rules r{joinPath(root, "api"), request.onlyName, &sink};
  const std::string_view rootName = baseName(root, kPathSeparator);
  // Looked up once: the note and the search both ask.
  static const size_t cores = usableCores();
  const size_t threads = request.threads != 0 ? request.threads : std::min(kMaxThreads, cores);
  sink.begin(threads);
  Expected<FileInfo> rootInfo = fileInfo(root);
  if (!rootInfo) return fail(rootInfo.error());
  if (!rootInfo->isDir) {
    if (isCandidate(r, rootName)) sink.candidate(0, root, rootName, *rootInfo);
    return {};
  }

  Pool pool(r, threads);
  for (size_t t = 0; t < threads; ++t) pool.workers[t].slot = t;
  pool.jobs.push_back(Job{root, std::string(rootName), true});
  Worker& caller = pool.workers[0];
  serve(pool, caller, kShareFrom);
  const size_t helpersWanted = pool.jobs.empty() || pool.thrown ? 0 : threads - 1;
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
      {
        std::lock_guard lock(pool.mutex);
        ++pool.live;
      }
      try {
        helpers.threads.emplace_back([&pool, t] { serve(pool, pool.workers[t]); });
      } catch (const std::system_error&) {
        std::lock_guard lock(pool.mutex);
        --pool.live;
        break;  // fewer threads, the same walk
      }
    }
    serve(pool, caller);
  }
  if (pool.thrown) std::rethrow_exception(pool.thrown);
  FirstFailure first;
  for (const Worker& w : pool.workers) first.merge(w.failure);
  return first.status();
}
