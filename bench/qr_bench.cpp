// Pairing QR codes: time to make one PNG per road's payload, against the 2 ms target, with the
// share the QR encoder alone takes (the rest is drawing and PNG compression).
#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "links/pairing.h"
#include "links/qr_png.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double TARGET_MS = 2.0;
constexpr int ROUNDS = 2000;

struct Figures {
  double p50, p99, mean;
};

template <typename Work>
Figures measure(Work work) {
  for (int i = 0; i < 50; ++i) work();  // warm caches and allocators
  std::vector<double> ms;
  ms.reserve(ROUNDS);
  for (int i = 0; i < ROUNDS; ++i) {
    auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double total = 0;
  for (double v : ms) total += v;
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], total / ms.size()};
}

}  // namespace

int main() {
  const std::string token(64, 'e');
  const struct {
    const char* road;
    std::string payload;
  } codes[] = {
      {"wifi", mwk::links::wifi_pair_payload("http://192.168.100.200:53735", token)},
      {"usb", mwk::links::usb_pair_payload()},
      {"relay", mwk::links::relay_pair_payload("https://relay.example.com/mathwick/r/Classroom_Room-2024abcdef#pc=k")},
  };
  std::printf("QR PNG generation per code (%d rounds each), target < %.1f ms\n", ROUNDS, TARGET_MS);
  std::printf("%-6s %6s %9s %9s %9s %11s %8s  %s\n", "road", "bytes", "p50 ms", "p99 ms", "mean ms", "encode ms", "PNG KiB", "verdict");
  bool all_met = true;
  for (const auto& code : codes) {
    std::size_t png_size = 0;
    auto full = measure([&] { png_size = mwk::links::qr_png(code.payload).size(); });
    auto encode_only = measure([&] {
      QRcode* qr = QRcode_encodeString8bit(code.payload.c_str(), 0, QR_ECLEVEL_M);
      QRcode_free(qr);
    });
    bool met = full.p99 < TARGET_MS;
    all_met = all_met && met;
    std::printf("%-6s %6zu %9.3f %9.3f %9.3f %11.3f %8.1f  %s\n", code.road, code.payload.size(), full.p50, full.p99,
                full.mean, encode_only.p50, png_size / 1024.0, met ? "under target" : "OVER TARGET");
  }
  std::printf("%s\n", all_met ? "all codes under the 2 ms target (p99)" : "some code is over the 2 ms target");
  return 0;
}
