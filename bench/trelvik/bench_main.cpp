// trelvik-bench: the client's performance figures, one "key=value" line per figure.
//
//   trelvik-bench reports  [-seconds S] [-values N]
//   trelvik-bench reads    [-seconds S] [-concurrency C] [-host H -port P -item DOMAIN/ITEM]
//   trelvik-bench discover [-names N] [-page P] [-seconds S]
//   trelvik-bench ui       [-rows N] [-seconds S]
//   trelvik-bench browse   [-names N] [-page P] [-reps R]
//   trelvik-bench restore  [-rounds N]
//   trelvik-bench decode   [-elements N] [-cache M] [-seconds S]
//   trelvik-bench first_frame [-runs R] [-bin PATH]  start of `trelvik -demo` to the model on screen
//   trelvik-bench wan      [-latency MS] [-points N] [-export-points N] [-runs R]  checkout and export over a long link
//   trelvik-bench [all]    every case with its defaults, each in its own process so that
//                          max_rss_kb is the case's own peak
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "core/log.h"

namespace bench {
int runReports(const Args& args);
int runReads(const Args& args);
int runDiscover(const Args& args);
int runUI(const Args& args);
int runBrowse(const Args& args);
int runRestore(const Args& args);
int runDecode(const Args& args);
int runFirstFrame(const Args& args);
int runWAN(const Args& args);
}  // namespace bench

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: trelvik-bench reports  [-seconds S] [-values N]\n"
               "       trelvik-bench reads    [-seconds S] [-concurrency C] [-host H -port P -item DOMAIN/ITEM]\n"
               "       trelvik-bench discover [-names N] [-page P] [-seconds S]\n"
               "       trelvik-bench ui       [-rows N] [-seconds S]\n"
               "       trelvik-bench browse   [-names N] [-page P] [-reps R]\n"
               "       trelvik-bench restore  [-rounds N]\n"
               "       trelvik-bench decode   [-elements N] [-cache M] [-seconds S]\n"
               "       trelvik-bench first_frame [-runs R] [-bin PATH]\n"
               "       trelvik-bench wan      [-latency MS] [-points N] [-export-points N] [-runs R]\n"
               "       trelvik-bench [all]\n");
}

int runCase(const std::string& name, const bench::Args& args) {
  if (name == "reports") return bench::runReports(args);
  if (name == "reads") return bench::runReads(args);
  if (name == "discover") return bench::runDiscover(args);
  if (name == "ui") return bench::runUI(args);
  if (name == "browse") return bench::runBrowse(args);
  if (name == "restore") return bench::runRestore(args);
  if (name == "decode") return bench::runDecode(args);
  if (name == "first_frame") return bench::runFirstFrame(args);
  if (name == "wan") return bench::runWAN(args);
  usage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argc > 1 ? argv[1] : "all";
  // Decoded reports are allocated and freed at a high rate on the receive thread; keep the heap
  // instead of handing its pages back to the system after every report. The decode case
  // measures with the allocator as the process starts.
#if defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
  if (name != "decode") {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
  }
#endif
  std::signal(SIGPIPE, SIG_IGN);
  // Protocol logs would only interleave with the figures (and cost time while measuring).
  core::setLogLevels(core::kLogSilent);
  if (name == "-h" || name == "-help" || name == "--help") {
    usage();
    return 0;
  }
  bench::Args args;
  for (int i = 2; i < argc; ++i) {
    if (argv[i][0] != '-' || i + 1 >= argc) {
      usage();
      return 2;
    }
    const char* key = argv[i] + (argv[i][1] == '-' ? 2 : 1);
    args.values[key] = argv[i + 1];
    ++i;
  }
  if (name != "all") return runCase(name, args);

  int status = 0;
  for (const char* c : {"reports", "reads", "discover", "ui", "browse", "restore", "decode", "first_frame", "wan"}) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      execl("/proc/self/exe", argv[0], c, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int ws = 0;
    if (pid < 0 || waitpid(pid, &ws, 0) < 0 || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
  }
  return status;
}
