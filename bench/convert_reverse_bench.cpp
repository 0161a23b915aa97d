// Throughput of the reverse converter (.docx equations to LaTeX) against pandoc converting the same
// .docx to LaTeX, measured in one run.
//
// The document is made by pandoc from the producer fixture formulas (each repeated until there are
// at least 1000 equations). Our side reads the package, parses the document part and converts every
// equation, repeated for at least two seconds; pandoc converts the whole document with
// `pandoc -f docx -t latex` three times (best run counted). pandoc's process start-up is measured on
// an empty document and shown separately, with the ratio also given without it.
//
// Both sides are timed by wall clock and by CPU time (ours: this process; pandoc: the child
// processes, all threads). The machines here are shared, so the wall-clock ratio moves with the
// load of the moment; the CPU-time ratio is the steadier figure.
//
//   build/bench/bench_convert_reverse [repeat-count]   (run from the source root)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "convert/docx_equations.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
  bool ok = true;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> fixture_formulas() {
  std::ifstream in("convert/tests/fixtures/reverse/formulas.tsv");
  std::vector<std::string> formulas;
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find('\t');
    if (first == std::string::npos) continue;
    const auto second = line.find('\t', first + 1);
    formulas.push_back(line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  }
  return formulas;
}

// Best wall and CPU time of `runs` runs of a shell command.
Timing best_time(const std::string& command, int runs) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    const double cpu_before = children_cpu_seconds();
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      best.ok = false;
      return best;
    }
    best.wall = std::min(best.wall, seconds_since(start));
    best.cpu = std::min(best.cpu, children_cpu_seconds() - cpu_before);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> formulas = fixture_formulas();
  if (formulas.empty()) {
    std::fprintf(stderr, "run from the source root: convert/tests/fixtures/reverse/formulas.tsv not found\n");
    return 2;
  }
  const int repeat = argc > 1 ? std::max(1, std::atoi(argv[1])) : (1000 + static_cast<int>(formulas.size()) - 1) /
                                                                       static_cast<int>(formulas.size());
  const fs::path dir = fs::temp_directory_path() / ("mwk_bench_reverse_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream tex(dir / "equations.tex");
    for (int r = 0; r < repeat; ++r) {
      for (const std::string& f : formulas) tex << "$$" << f << "$$\n\n";
    }
    std::ofstream empty(dir / "empty.tex");
    empty << "x\n";
  }
  const std::string docx = (dir / "equations.docx").string();
  const std::string empty_docx = (dir / "empty.docx").string();
  if (std::system(("pandoc -f latex -t docx " + (dir / "equations.tex").string() + " -o " + docx).c_str()) != 0 ||
      std::system(("pandoc -f latex -t docx " + (dir / "empty.tex").string() + " -o " + empty_docx).c_str()) != 0) {
    std::fprintf(stderr, "pandoc is needed to make the document and to compare against\n");
    fs::remove_all(dir);
    return 2;
  }

  // Ours: the whole path from the .docx file to LaTeX, repeated for at least two seconds.
  std::size_t equations = 0;
  std::size_t total_equations = 0;
  int passes = 0;
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  do {
    const auto found = mwk::docx_equations(docx);
    equations = found.size();
    total_equations += found.size();
    ++passes;
  } while (seconds_since(start) < 2.0);
  const double ours_wall = seconds_since(start);
  const double ours_cpu = process_cpu_seconds() - cpu_start;

  const std::string to_latex = "pandoc -f docx -t latex -o /dev/null ";
  const Timing pandoc = best_time(to_latex + docx, 3);
  const Timing startup = best_time(to_latex + empty_docx, 3);
  fs::remove_all(dir);
  if (!pandoc.ok || !startup.ok) {
    std::fprintf(stderr, "pandoc failed to convert the document\n");
    return 2;
  }
  const double n = static_cast<double>(equations);
  const double total = static_cast<double>(total_equations);
  const double ours_wall_rate = total / ours_wall;
  const double ours_cpu_rate = total / ours_cpu;
  const double pandoc_wall_rate = n / pandoc.wall;
  const double pandoc_cpu_rate = n / pandoc.cpu;
  const double pandoc_cpu_rate_without_startup = n / std::max(pandoc.cpu - startup.cpu, 1e-6);

  std::printf("equations in the document: %zu (%zu formulas x %d)\n\n", equations, formulas.size(), repeat);
  std::printf("%-34s %14s %14s\n", "equations per second", "wall clock", "CPU time");
  std::printf("%-34s %14.0f %14.0f   (%d passes, %.2f s wall)\n", "mathwick docx -> LaTeX", ours_wall_rate,
              ours_cpu_rate, passes, ours_wall);
  std::printf("%-34s %14.0f %14.0f   (best of 3: %.3f s wall, %.3f s CPU)\n", "pandoc -f docx -t latex",
              pandoc_wall_rate, pandoc_cpu_rate, pandoc.wall, pandoc.cpu);
  std::printf("%-34s %14s %14.0f   (start-up %.3f s CPU)\n", "pandoc without process start-up", "",
              pandoc_cpu_rate_without_startup, startup.cpu);
  std::printf("%-34s %13.1fx %13.1fx   target >= 100x\n", "ratio mathwick / pandoc", ours_wall_rate / pandoc_wall_rate,
              ours_cpu_rate / pandoc_cpu_rate);
  std::printf("%-34s %14s %13.1fx\n", "ratio without pandoc's start-up", "",
              ours_cpu_rate / pandoc_cpu_rate_without_startup);
  std::printf("\nload average at the end: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}
