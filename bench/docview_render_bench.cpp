// Pictures of the writer document drawn for the tablet: time per typical equation-editor WMF (the
// interpreter alone, with the ink crop, and with PNG encoding) against the 2 ms target, and time
// per shape drawing (a circuit diagram of boxes, lines and labels) rendered to PNG.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "docview/render/metafile.h"
#include "docview/render/tests/wmf_writer.h"
#include "docview/render/vector_shape.h"
#include "docview/render/wmf_render.h"

namespace {

using Clock = std::chrono::steady_clock;
using mwk::docview::testing::WmfWriter;
constexpr double WMF_TARGET_MS = 2.0;

// Wall time, and the thread's CPU time beside it: on a loaded machine the wall figures include
// waiting for a core, while the CPU time is what the work itself costs.
struct Figures {
  double p50, p99, mean, cpu_p50;
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

template <typename Work>
Figures measure(int rounds, Work work) {
  for (int i = 0; i < 20; ++i) work();  // fonts loaded, caches warm
  std::vector<double> ms, cpu;
  ms.reserve(rounds);
  cpu.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    double cpu_start = thread_cpu_ms();
    auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back(thread_cpu_ms() - cpu_start);
  }
  double total = 0;
  for (double v : ms) total += v;
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], total / ms.size(), cpu[cpu.size() / 2]};
}

// The quadratic formula as an equation editor writes it: a placeable 1.4 x 0.6 inch picture,
// italic Times letters with per-character advances, Symbol-font operators, a fraction bar, a
// radical sign and superscripts; 30-odd records, like the editors' own previews.
std::string quadratic_formula() {
  WmfWriter w;
  w.placeable(0, 0, 2016, 864, 1440).window(0, 0, 2016, 864).bk_mode(1).text_align(24).text_color(0)
      .create_font(-240, 400, true, 0, "Times New Roman")   // 0: italic letters
      .create_font(-240, 400, false, 0, "Times New Roman")  // 1: upright digits
      .create_font(-240, 400, false, 2, "Symbol")           // 2: operators
      .create_font(-140, 400, false, 0, "Times New Roman")  // 3: superscripts
      .create_pen(0, 14, 0).create_brush(0, 0)              // 4, 5
      .select(0).ext_text_out(40, 500, "x", {130})
      .select(2).ext_text_out(200, 500, "=", {160})
      .select(2).ext_text_out(420, 330, "-", {140})
      .select(0).ext_text_out(560, 330, "b", {120})
      .select(2).ext_text_out(700, 330, "\xB1", {150})
      .select(4).select(5)
      .polyline({{860, 250}, {900, 230}, {960, 360}, {1030, 100}, {1900, 100}})
      .select(0).ext_text_out(1050, 330, "b", {120})
      .select(3).ext_text_out(1180, 220, "2", {80})
      .select(2).ext_text_out(1290, 330, "-", {150})
      .select(1).ext_text_out(1450, 330, "4", {120})
      .select(0).ext_text_out(1570, 330, "ac", {120, 110})
      .polygon({{400, 420}, {1920, 420}, {1920, 440}, {400, 440}})
      .select(1).ext_text_out(1040, 700, "2", {120})
      .select(0).ext_text_out(1160, 700, "a", {120})
      .save_dc().offset_window_org(0, 0).restore_dc(-1);
  return w.bytes();
}

// A circuit block diagram as shape drawings hold it: boxes with labels, wires, a meter circle.
nlohmann::json circuit_drawing() {
  nlohmann::json items = nlohmann::json::array();
  auto rect = [&](double x, double y, double w, double h, const char* label) {
    items.push_back({{"t", "rect"}, {"x", x}, {"y", y}, {"w", w}, {"h", h}, {"c", "#000000"}, {"lw", 0.75},
                     {"fill", nullptr}, {"dash", nullptr}});
    items.push_back({{"t", "text"}, {"x", x}, {"y", y}, {"w", w}, {"h", h}, {"s", label}, {"sz", 10.5}, {"b", false}});
  };
  auto line = [&](double x1, double y1, double x2, double y2) {
    items.push_back({{"t", "line"}, {"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"c", "#000000"}, {"w", 0.75},
                     {"dash", nullptr}});
  };
  rect(20, 20, 60, 30, "电源 E");
  rect(140, 20, 60, 30, "R₁");
  rect(260, 20, 60, 30, "R₂");
  rect(140, 120, 60, 30, "开关 S");
  items.push_back({{"t", "ellipse"}, {"x", 270}, {"y", 115}, {"w", 40}, {"h", 40}, {"c", "#000000"}, {"lw", 0.75},
                   {"fill", nullptr}, {"dash", nullptr}});
  items.push_back({{"t", "text"}, {"x", 270}, {"y", 115}, {"w", 40}, {"h", 40}, {"s", "A"}, {"sz", 12}, {"b", true}});
  line(80, 35, 140, 35);
  line(200, 35, 260, 35);
  line(320, 35, 340, 35);
  line(340, 35, 340, 135);
  line(340, 135, 310, 135);
  line(270, 135, 200, 135);
  line(140, 135, 10, 135);
  line(10, 135, 10, 35);
  line(10, 35, 20, 35);
  items.push_back({{"t", "line"}, {"x1", 100}, {"y1", 80}, {"x2", 300}, {"y2", 80}, {"c", "#808080"}, {"w", 0.5},
                   {"dash", "sysDash"}});
  return {{"w", 360}, {"h", 170}, {"items", items}};
}

}  // namespace

int main() {
  const std::string equation = quadratic_formula();
  auto uncropped = mwk::docview::wmf_render::render(equation);
  auto png = mwk::docview::metafile::render_png(equation);
  if (!uncropped || !png) {
    std::fprintf(stderr, "bench: the equation picture did not render\n");
    return 1;
  }
  constexpr int WMF_ROUNDS = 1000;
  std::printf("WMF equation picture (%zu bytes, canvas %d x %d at scale 3; %d rounds), target < %.1f ms per picture\n",
              equation.size(), uncropped->cols, uncropped->rows, WMF_ROUNDS, WMF_TARGET_MS);
  std::printf("%-28s %9s %9s %9s %9s  %s\n", "step", "p50 ms", "p99 ms", "mean ms", "CPU p50", "verdict (p50)");
  struct Step {
    const char* name;
    Figures f;
  } steps[] = {
      {"interpret and draw", measure(WMF_ROUNDS, [&] { mwk::docview::wmf_render::render(equation); })},
      {"draw + ink crop", measure(WMF_ROUNDS, [&] { mwk::docview::metafile::render(equation); })},
      {"draw + crop + PNG (served)", measure(WMF_ROUNDS, [&] { mwk::docview::metafile::render_png(equation); })},
  };
  for (const auto& s : steps) {
    const char* verdict = s.f.p50 < WMF_TARGET_MS       ? "under target"
                          : s.f.cpu_p50 < WMF_TARGET_MS ? "under target in CPU time (wall time waits for a core)"
                                                        : "OVER TARGET";
    std::printf("%-28s %9.3f %9.3f %9.3f %9.3f  %s\n", s.name, s.f.p50, s.f.p99, s.f.mean, s.f.cpu_p50, verdict);
  }
  std::printf("served PNG: %zu bytes\n\n", png->size());

  const std::string drawing = circuit_drawing().dump();
  constexpr int SHAPE_ROUNDS = 100;
  std::string shape_png = mwk::docview::vector_shape::render_png(drawing);
  auto shapes = measure(SHAPE_ROUNDS, [&] { mwk::docview::vector_shape::render_png(drawing); });
  std::printf("Shape drawing (circuit, 360 x 170 pt: 1440 x 680 supersampled, delivered 720 x 340; %d rounds)\n",
              SHAPE_ROUNDS);
  std::printf("%-28s %9s %9s %9s %9s\n", "step", "p50 ms", "p99 ms", "mean ms", "CPU p50");
  std::printf("%-28s %9.3f %9.3f %9.3f %9.3f  (no target: each drawing is rendered once per process)\n",
              "render to PNG", shapes.p50, shapes.p99, shapes.mean, shapes.cpu_p50);
  std::printf("served PNG: %zu bytes\n", shape_png.size());
  return 0;
}
