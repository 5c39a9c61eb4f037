// Draws the application icon (1024 x 1024, RGBA) into the file named by argv[1]:
// a dark rounded square carrying a light page mark with three text lines.
#include <cmath>
#include <cstdio>
#include <vector>

namespace {
// Coverage of a rounded rectangle at pixel centre (x, y), anti-aliased over one pixel.
double rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double r) {
  double cx = std::fmax(x0 + r, std::fmin(x, x1 - r));
  double cy = std::fmax(y0 + r, std::fmin(y, y1 - r));
  double d = std::hypot(x - cx, y - cy) - r;
  if (x >= x0 + r && x <= x1 - r) d = std::fmax(y0 - y, y - y1);
  else if (y >= y0 + r && y <= y1 - r) d = std::fmax(x0 - x, x - x1);
  return std::fmin(1.0, std::fmax(0.0, 0.5 - d));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int n = 1024;
  std::vector<unsigned char> px(static_cast<size_t>(n) * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double fx = x + 0.5, fy = y + 0.5;
      double bg = rounded_rect(fx, fy, 100, 100, 924, 924, 184);
      double page = rounded_rect(fx, fy, 330, 260, 694, 764, 40);
      double lines = 0;
      for (int i = 0; i < 3; ++i) {
        double w = i == 2 ? 150 : 240;
        lines = std::fmax(lines, rounded_rect(fx, fy, 392, 380 + i * 100, 392 + w, 420 + i * 100, 20));
      }
      double mark = page * (1.0 - lines);
      // Dark ground #2c2c2b, light mark #ffffff.
      double r = 0x2c + (255 - 0x2c) * mark, g = 0x2c + (255 - 0x2c) * mark, b = 0x2b + (255 - 0x2b) * mark;
      unsigned char* p = &px[(static_cast<size_t>(y) * n + x) * 4];
      p[0] = static_cast<unsigned char>(std::lround(r));
      p[1] = static_cast<unsigned char>(std::lround(g));
      p[2] = static_cast<unsigned char>(std::lround(b));
      p[3] = static_cast<unsigned char>(std::lround(255 * bg));
    }
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  bool ok = std::fwrite(px.data(), 1, px.size(), f) == px.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}
