#include "presentation/photo_placement.h"

#include <gtest/gtest.h>

#include <random>

namespace mwk::presentation {
namespace {

constexpr double W = 960, H = 540;

TEST(Clash, KeepsAGapOfEightPointsAndExactlyEightApartIsFree) {
  Rect a{100, 100, 50, 20};
  struct Case {
    Rect b;
    bool clash;
  };
  const Case cases[] = {
      {{158, 100, 50, 20}, false},  // exactly GAP to the right
      {{157.9, 100, 50, 20}, true},
      {{100, 128, 50, 20}, false},  // exactly GAP below
      {{42, 100, 50, 20}, false},   // exactly GAP to the left
      {{42.1, 100, 50, 20}, true},
      {{120, 110, 5, 5}, true},  // inside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clashes(a, c.b), c.clash) << c.b.left << "," << c.b.top;
    EXPECT_EQ(clashes(c.b, a), c.clash) << "symmetric";
  }
}

TEST(Obstacles, LeaveOutBackgroundsAndEmptyPlaceholders) {
  std::vector<SlideShape> shapes = {
      {{0, 0, 960, 540}, "", false},              // full-slide picture
      {{10, 10, 900, 470}, "", false},            // 0.816 of the slide: still background
      {{40, 20, 880, 80}, " \t\r\n", true},       // empty title placeholder
      {{40, 120, 880, 300}, "标题", true},        // a placeholder with text
      {{500, 400, 100, 50}, "", false},           // a plain picture
  };
  auto occupied = obstacles(shapes, W, H);
  ASSERT_EQ(occupied.size(), 2u);
  EXPECT_EQ(occupied[0].top, 120);
  EXPECT_EQ(occupied[1].left, 500);
}

TEST(FreeSpot, ScansFromTheMarginOnTheSixPointGrid) {
  // Only a background: the top-left margin.
  auto background = obstacles({{{0, 0, 960, 540}, "", false}}, W, H);
  auto first = free_spot(120, 40, W, H, background);
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->left, 48);
  EXPECT_DOUBLE_EQ(first->top, 27);

  // A title across the top pushes the spot below it, on the grid.
  auto below = free_spot(120, 40, W, H, {{40, 20, 880, 60}});
  ASSERT_TRUE(below);
  EXPECT_DOUBLE_EQ(below->left, 48);
  EXPECT_DOUBLE_EQ(below->top, 27 + 6 * 11);  // the first row at or below 20 + 60 + 8 = 88

  // Exactly the content area fits; a hair more does not.
  EXPECT_TRUE(free_spot(864, 486, W, H, {}));
  EXPECT_FALSE(free_spot(864.01, 486, W, H, {}));
}

// The scan exactly as described: every grid position of every row, in order.
std::optional<Corner> every_grid_position(double w, double h, const std::vector<Rect>& occupied) {
  for (int row = 0; 27 + row * STEP + h <= H - 27 + 1e-6; ++row) {
    for (int column = 0; 48 + column * STEP + w <= W - 48 + 1e-6; ++column) {
      Rect candidate{48 + column * STEP, 27 + row * STEP, w, h};
      if (std::none_of(occupied.begin(), occupied.end(), [&](const Rect& r) { return clashes(candidate, r); })) {
        return Corner{candidate.left, candidate.top};
      }
    }
  }
  return std::nullopt;
}

TEST(FreeSpot, SkippingPastAClashFindsTheSameSpotAsTryingEveryPosition) {
  std::mt19937 random(20261217);
  std::uniform_real_distribution<double> across(-50, W), down(-50, H), side(1, 400), small(5, 300);
  for (int round = 0; round < 400; ++round) {
    std::vector<Rect> occupied(random() % 16);
    for (auto& r : occupied) r = {across(random), down(random), side(random), side(random) / 2};
    // Rectangles on the grid too, where the gap lands exactly on a position.
    if (round % 2) occupied.push_back({48 + 6.0 * (random() % 100), 27 + 6.0 * (random() % 60), 6.0 * (random() % 30), 40});
    double w = small(random), h = small(random) / 2;
    auto found = free_spot(w, h, W, H, occupied);
    auto expected = every_grid_position(w, h, occupied);
    ASSERT_EQ(found.has_value(), expected.has_value()) << round;
    if (found) {
      EXPECT_EQ(found->left, expected->left) << round;
      EXPECT_EQ(found->top, expected->top) << round;
    }
  }
}

TEST(Stack, PlacesSideBySideThenCrowdsNearTheBottomRight) {
  auto side_by_side = stack({{100, 40}, {100, 40}}, W, H, {});
  ASSERT_EQ(side_by_side.corners.size(), 2u);
  EXPECT_FALSE(side_by_side.crowded);
  EXPECT_DOUBLE_EQ(side_by_side.corners[0].left, 48);
  EXPECT_DOUBLE_EQ(side_by_side.corners[1].left, 156);  // 48 + 100 + 8, on the grid from 48
  EXPECT_DOUBLE_EQ(side_by_side.corners[1].top, 27);

  // Too large for the content area: the corner rule, never below 0.
  auto huge = stack({{1000, 600}, {50, 20}, {900, 100}}, W, H, {});
  EXPECT_TRUE(huge.crowded);
  EXPECT_DOUBLE_EQ(huge.corners[0].left, 0);
  EXPECT_DOUBLE_EQ(huge.corners[0].top, 0);
  // The third formula does not fit beside anything either: offset 18 × 2 from the corner.
  EXPECT_DOUBLE_EQ(huge.corners[2].left, 0);
  EXPECT_DOUBLE_EQ(huge.corners[2].top, 540 - 100 - 27 - 36);
}

TEST(Stack, EightFormulasNeverOverlapEachOtherOrTheSlidesShapes) {
  std::vector<Rect> existing = {{40, 20, 880, 70}, {600, 200, 300, 250}};
  std::vector<Size> sizes = {{180, 40}, {90, 30}, {260, 60}, {60, 28}, {140, 50}, {300, 44}, {75, 36}, {210, 80}};
  auto placed = stack(sizes, W, H, existing);
  ASSERT_FALSE(placed.crowded);
  std::vector<Rect> rects;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Rect r{placed.corners[i].left, placed.corners[i].top, sizes[i].width, sizes[i].height};
    EXPECT_GE(r.left, 48);
    EXPECT_GE(r.top, 27);
    EXPECT_LE(r.left + r.width, 912 + 1e-6);
    EXPECT_LE(r.top + r.height, 513 + 1e-6);
    for (const auto& other : existing) EXPECT_FALSE(clashes(r, other)) << i;
    for (const auto& other : rects) EXPECT_FALSE(clashes(r, other)) << i;
    rects.push_back(r);
  }
}

TEST(FromPhoto, KeepsTheArrangementScaledIntoTheContentArea) {
  // Two boxes far apart on a 4:3 photo.
  std::vector<PhotoBoxFraction> boxes = {{0.5, 0.6, 0.9, 0.8}, {0.1, 0.1, 0.4, 0.3}};
  auto corners = from_photo(boxes, 4.0 / 3.0, {{100, 30}, {80, 30}}, W, H);
  ASSERT_EQ(corners.size(), 2u);
  // Union in true proportions: x 0.1333 … 1.2, y 0.1 … 0.8; scale = min(864 / 1.0667, 486 / 0.7).
  double s = std::min(864 / (1.2 - 0.4 / 3), 486 / 0.7);
  double offset_x = 48 + (864 - (1.2 - 0.4 / 3) * s) / 2;
  EXPECT_NEAR(corners[1].left, offset_x, 1e-9);
  EXPECT_NEAR(corners[1].top, 27, 1e-9);
  EXPECT_NEAR(corners[0].left - corners[1].left, (0.5 - 0.1) * 4.0 / 3.0 * s, 1e-9);
  EXPECT_NEAR(corners[0].top - corners[1].top, 0.5 * s, 1e-9);
  EXPECT_TRUE(from_photo({}, 1.0, {}, W, H).empty());
}

TEST(FromPhoto, PushesAClashingFormulaBelowAndClampsToTheSlide) {
  // Same height, overlapping once scaled: the right one goes 8 points below the left one.
  std::vector<PhotoBoxFraction> boxes = {{0.45, 0.4, 0.9, 0.5}, {0.1, 0.4, 0.5, 0.5}};
  auto corners = from_photo(boxes, 1.0, {{200, 50}, {420, 50}}, W, H);
  EXPECT_DOUBLE_EQ(corners[1].left, 48);
  EXPECT_DOUBLE_EQ(corners[1].top, 216);
  EXPECT_DOUBLE_EQ(corners[0].left, 426);
  EXPECT_DOUBLE_EQ(corners[0].top, 216 + 50 + 8);

  // A formula wider than its box is pulled back onto the slide.
  auto wide = from_photo({{0.8, 0.8, 0.9, 0.9}, {0.1, 0.1, 0.2, 0.2}}, 1.0, {{500, 300}, {10, 10}}, W, H);
  EXPECT_DOUBLE_EQ(wide[0].left, 460);
  EXPECT_DOUBLE_EQ(wide[0].top, 240);
}

TEST(PhotoFontSize, UpperMedianOfTheRatiosRoundedHalfToEvenAndClamped) {
  // Three boxes of the photo's full height: each is 486 points tall on the slide.
  std::vector<PhotoBoxFraction> three = {{0, 0, 0.3, 1}, {0.35, 0, 0.65, 1}, {0.7, 0, 1, 1}};
  std::vector<PhotoBoxFraction> one = {{0, 0, 1, 1}};
  struct Case {
    std::vector<PhotoBoxFraction> boxes;
    std::vector<Size> sizes;
    double base;
    double expected;
  };
  const Case cases[] = {
      {three, {{10, 972}, {10, 486}, {10, 243}}, 28, 28},        // ratios 0.5, 1, 2
      {one, {{10, 486 * 28 / 60.0}}, 28, 54},                     // 60 is clamped
      {one, {{10, 486 * 28 / 28.6}}, 28, 29},                     // 28.6 rounds to 29
      {one, {{10, 972}}, 57, 28},                                 // 28.5: halves go to even
      {one, {{10, 4860}}, 28, 14},                                // 2.8 is clamped up
      {three, {{10, 0}, {10, 0}, {10, 0}}, 28, 28},               // nothing measured: the base
      {{{0, 0, 0.5, 1}, {0.5, 0, 1, 1}}, {{10, 972}, {10, 486}}, 28, 28},  // ratios 0.5, 1: the upper one
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(photo_font_size(c.boxes, 1.0, c.sizes, c.base, W, H), c.expected) << c.base;
  }
}

}  // namespace
}  // namespace mwk::presentation
