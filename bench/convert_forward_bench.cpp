// Converts a corpus of formulas (one per line) with latex_to_omml and, in the same run, has
// pandoc convert the same formulas from LaTeX to .docx. Prints the per-formula latency of our
// chain, formulas per second for both and their ratio.
//
//   build/bench_convert_forward [corpus.txt] [repetitions]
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

std::vector<std::string> read_corpus(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Best of three pandoc runs over all formulas in one document (start-up counted once).
double pandoc_seconds(const std::vector<std::string>& formulas, const fs::path& dir) {
  fs::path input = dir / "formulas.md";
  fs::path output = dir / "formulas.docx";
  {
    std::ofstream md(input);
    for (const std::string& f : formulas) md << "$$" << f << "$$\n\n";
  }
  std::string command = "pandoc -f markdown -t docx -o '" + output.string() + "' '" +
                        input.string() + "' 2>/dev/null";
  double best = -1;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0 || !fs::exists(output)) return -1;
    double s = seconds_since(start);
    if (best < 0 || s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus_path = argc > 1 ? argv[1] : MWK_BENCH_CORPUS;
  int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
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

  std::vector<double> latencies;
  latencies.reserve(formulas.size() * repetitions);
  size_t bytes = 0;
  auto total_start = Clock::now();
  for (int r = 0; r < repetitions; ++r) {
    for (const std::string& f : formulas) {
      auto start = Clock::now();
      try {
        bytes += mwk::latex_to_omml(f).size();
      } catch (const std::exception&) {
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  double total = seconds_since(total_start);
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) { return latencies[static_cast<size_t>(p * (latencies.size() - 1))]; };
  double ours_per_second = latencies.size() / total;

  fs::path dir = fs::temp_directory_path() / ("mwk_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  double pandoc = pandoc_seconds(formulas, dir);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  std::printf("corpus: %zu formulas (%zu failed), %d repetitions, %zu OMML bytes\n",
              formulas.size(), failures, repetitions, bytes / repetitions);
  std::printf("latex_to_omml: median %.1f us, p90 %.1f us, p99 %.1f us per formula\n",
              percentile(0.5), percentile(0.9), percentile(0.99));
  std::printf("latex_to_omml: %.0f formulas/s\n", ours_per_second);
  if (pandoc <= 0) {
    std::printf("pandoc: not available or failed; no comparison\n");
    return 0;
  }
  double pandoc_per_second = formulas.size() / pandoc;
  double ratio = ours_per_second / pandoc_per_second;
  std::printf("pandoc (LaTeX -> docx, one run for all formulas, best of 3): %.0f formulas/s\n",
              pandoc_per_second);
  std::printf("ratio: %.0fx pandoc's throughput\n", ratio);
  std::printf("targets: median < 30 us: %s; >= 100x pandoc: %s\n",
              percentile(0.5) < 30 ? "met" : "NOT met", ratio >= 100 ? "met" : "NOT met");
  return 0;
}
