// Converts a corpus of formulas (one per line) with latex_to_omml and, in the same run, has
// pandoc convert the same formulas from LaTeX to .docx, once as one document and once per
// formula. Prints the per-formula latency of our chain, formulas per second for each and the
// ratios, by wall clock and by CPU time (CPU time holds steady on a busy machine).
//
//   build/bench/bench_convert_forward [corpus.txt] [repetitions]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "convert/chain.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU time (user + system) of all waited-for children so far.
double children_cpu_seconds() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
  double wall = -1;  // seconds
  double cpu = -1;
};

std::vector<std::string> read_corpus(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// pandoc converting all formulas as one document (start-up counted once): writes the document
// and returns the command that converts it.
std::string pandoc_document_command(const std::vector<std::string>& formulas, const fs::path& dir) {
  fs::path input = dir / "formulas.md";
  fs::path output = dir / "formulas.docx";
  {
    std::ofstream md(input);
    for (const std::string& f : formulas) md << "$$" << f << "$$\n\n";
  }
  // A run counts only if it exits cleanly and leaves a document.
  return "pandoc -f markdown -t docx -o '" + output.string() + "' '" + input.string() +
         "' 2>/dev/null && test -s '" + output.string() + "'";
}

// One run of the command, by wall clock and by the CPU time the child used; no timing on failure.
Timing timed_command(const std::string& command) {
  double cpu_before = children_cpu_seconds();
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return Timing{};
  return Timing{seconds_since(start), children_cpu_seconds() - cpu_before};
}

void keep_best(Timing& best, const Timing& t) {
  if (t.wall <= 0) return;
  if (best.wall < 0 || t.wall < best.wall) best.wall = t.wall;
  if (best.cpu < 0 || t.cpu < best.cpu) best.cpu = t.cpu;
}

// pandoc run once per formula, as a service would have to call it for each insertion.
Timing pandoc_per_formula_timing(const std::vector<std::string>& formulas, const fs::path& dir) {
  fs::path input = dir / "one.md";
  fs::path output = dir / "one.docx";
  Timing total{0, 0};
  for (const std::string& f : formulas) {
    {
      std::ofstream md(input);
      md << "$$" << f << "$$\n";
    }
    std::string command = "pandoc -f markdown -t docx -o '" + output.string() + "' '" +
                          input.string() + "' 2>/dev/null";
    double cpu_before = children_cpu_seconds();
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return Timing{};
    total.wall += seconds_since(start);
    total.cpu += children_cpu_seconds() - cpu_before;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus_path = argc > 1 ? argv[1] : MWK_BENCH_CORPUS;
  int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 80;
  std::vector<std::string> formulas = read_corpus(corpus_path);
  if (formulas.empty()) {
    std::cerr << "no formulas in " << corpus_path << "\n";
    return 1;
  }

  size_t failures = 0;
  for (const std::string& f : formulas) {  // warm-up and check
    try {
      mwk::latex_to_omml(f);
    } catch (const std::exception& e) {
      ++failures;
      std::cerr << "failed: " << f << ": " << e.what() << "\n";
    }
  }

  // Rounds of our passes alternate with pandoc runs: a round, a pandoc run, a round, and so on.
  // The machine's speed drifts over seconds, so each pandoc run is compared with the two rounds
  // of ours just before and after it, and the ratio reported is the median of those pairs.
  // Each side's best figures are printed too.
  constexpr int kPandocRuns = 7;
  constexpr int kRounds = kPandocRuns + 1;
  int passes_per_round = std::max(1, repetitions / kRounds);
  fs::path dir = fs::temp_directory_path() / ("mwk_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string pandoc_command = pandoc_document_command(formulas, dir);
  std::vector<double> latencies;
  latencies.reserve(formulas.size() * passes_per_round * kRounds);
  size_t bytes = 0;
  std::vector<Timing> our_rounds;   // per formula
  std::vector<Timing> pandoc_runs;  // per formula
  bool pandoc_failed = false;
  for (int round = 0; round < kRounds; ++round) {
    double cpu_start = process_cpu_seconds();
    auto round_start = Clock::now();
    for (int r = 0; r < passes_per_round; ++r) {
      for (const std::string& f : formulas) {
        auto start = Clock::now();
        try {
          bytes += mwk::latex_to_omml(f).size();
        } catch (const std::exception&) {
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
    double conversions = static_cast<double>(formulas.size()) * passes_per_round;
    our_rounds.push_back(Timing{seconds_since(round_start) / conversions,
                                (process_cpu_seconds() - cpu_start) / conversions});
    if (round < kPandocRuns && !pandoc_failed) {
      Timing run = timed_command(pandoc_command);
      pandoc_failed = run.wall <= 0;
      double n = static_cast<double>(formulas.size());
      pandoc_runs.push_back(Timing{run.wall / n, run.cpu / n});
    }
  }
  if (pandoc_failed) pandoc_runs.clear();
  Timing ours, pandoc;  // best of each side, per formula
  for (const Timing& t : our_rounds) keep_best(ours, t);
  for (const Timing& t : pandoc_runs) keep_best(pandoc, t);
  // Pandoc run i lies between our rounds i and i + 1.
  std::vector<double> wall_ratios, cpu_ratios;
  for (size_t i = 0; i < pandoc_runs.size(); ++i) {
    double our_wall = (our_rounds[i].wall + our_rounds[i + 1].wall) / 2;
    double our_cpu = (our_rounds[i].cpu + our_rounds[i + 1].cpu) / 2;
    wall_ratios.push_back(pandoc_runs[i].wall / our_wall);
    cpu_ratios.push_back(pandoc_runs[i].cpu / our_cpu);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  double ours_wall_rate = 1 / ours.wall;
  double ours_cpu_rate = 1 / ours.cpu;

  Timing pandoc_single = pandoc_per_formula_timing(formulas, dir);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  std::printf("corpus: %zu formulas (%zu failed), %d rounds of %d passes, %zu OMML bytes per pass\n",
              formulas.size(), failures, kRounds, passes_per_round,
              bytes / (static_cast<size_t>(kRounds) * passes_per_round));
  std::printf("latex_to_omml: median %.1f us, p90 %.1f us, p99 %.1f us per formula (wall clock)\n",
              percentile(0.5), percentile(0.9), percentile(0.99));
  std::printf(
      "latex_to_omml (best round): %.0f formulas/s by wall clock, %.0f formulas/s by CPU time\n",
              ours_wall_rate, ours_cpu_rate);
  if (pandoc_runs.empty()) {
    std::printf("pandoc: not available or failed; no comparison\n");
    return 0;
  }
  double pandoc_wall_rate = 1 / pandoc.wall;
  double pandoc_cpu_rate = 1 / pandoc.cpu;
  std::printf(
      "pandoc (LaTeX -> docx, all formulas in one run, best of %d runs between our rounds): %.0f "
      "formulas/s by wall clock, %.0f formulas/s by CPU time\n",
      kPandocRuns, pandoc_wall_rate, pandoc_cpu_rate);
  if (pandoc_single.wall > 0) {
    double single_wall_rate = formulas.size() / pandoc_single.wall;
    double single_cpu_rate = formulas.size() / pandoc_single.cpu;
    std::printf(
        "pandoc (LaTeX -> docx, one run per formula): %.1f formulas/s by wall clock, %.1f "
        "formulas/s by CPU time; ratio %.0fx by wall clock, %.0fx by CPU time\n",
        single_wall_rate, single_cpu_rate, ours_wall_rate / single_wall_rate,
        ours_cpu_rate / single_cpu_rate);
  }
  std::printf("ratio of the best figures: %.0fx by wall clock, %.0fx by CPU time\n",
              ours_wall_rate / pandoc_wall_rate, ours_cpu_rate / pandoc_cpu_rate);
  double cpu_ratio = median(cpu_ratios);
  std::printf(
      "ratio against pandoc's single run (each run against our rounds just before and after it, "
      "median of %zu): %.0fx by wall clock, %.0fx by CPU time (CPU time: lowest %.0fx, highest "
      "%.0fx)\n",
      cpu_ratios.size(), median(wall_ratios), cpu_ratio,
      *std::min_element(cpu_ratios.begin(), cpu_ratios.end()),
      *std::max_element(cpu_ratios.begin(), cpu_ratios.end()));
  std::printf("targets: median < 30 us: %s; >= 100x pandoc's single run (CPU time): %s\n",
              percentile(0.5) < 30 ? "met" : "NOT met", cpu_ratio >= 100 ? "met" : "NOT met");
  return 0;
}
