// What building the office-side texts costs beside what surrounds it: the equation package
// (template copy with the formula) against a plain copy of the template file and against the
// converter on the same formula, and the writer's flat-OPC package. Prints mean microseconds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "convert/chain.h"
#include "presentation/equation_package.h"
#include "writer/flat_opc.h"

namespace fs = std::filesystem;

static double mean_us(int rounds, const std::function<void()>& fn) {
  fn();  // warm caches and the page cache
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) fn();
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path template_path = fs::path(MWK_SOURCE_ROOT) / "resources" / "template.pptx";
  const fs::path dir = fs::temp_directory_path() / ("mwk_insert_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string latex = "x=\\frac{-b\\pm\\sqrt{b^{2}-4ac}}{2a}";
  const std::string omml = mwk::latex_to_omml(latex);
  mwk::presentation::TempFiles files;

  double convert = mean_us(rounds, [&] { mwk::latex_to_omml(latex); });
  double package = mean_us(rounds, [&] {
    auto path = mwk::presentation::build_equation_pptx(omml, template_path, dir, files);
    files.remove(path);
  });
  int copies = 0;
  double copy = mean_us(rounds, [&] {
    auto path = dir / ("copy" + std::to_string(copies++) + ".pptx");
    fs::copy_file(template_path, path);
    fs::remove(path);
  });
  double flat_opc = mean_us(rounds, [&] {
    mwk::writer::insertion_package(mwk::writer::inline_formula(mwk::writer::formula_paragraph(omml)));
  });
  fs::remove_all(dir);

  std::printf("rounds: %d, formula: %s\n", rounds, latex.c_str());
  std::printf("equation package (build + delete):      %8.1f us\n", package);
  std::printf("  plain copy of the template + delete:%8.1f us  (package / copy = %.1fx)\n", copy, package / copy);
  std::printf("  LaTeX -> OMML, same formula:         %8.1f us  (package / convert = %.1fx)\n", convert, package / convert);
  std::printf("writer flat-OPC package:                %8.1f us\n", flat_opc);
  return 0;
}
