// Whole-image building blocks of the scan and the box detection that OpenCV either lacks in the
// exact form we need or computes too slowly for camera-sized pictures.
#pragma once

#include <opencv2/core.hpp>

namespace mwk::photo {

// Half width of every row of a k x k elliptical kernel (k odd): with r = k / 2, row i covers
// the centre column +- round(r * sqrt((r^2 - (i - r)^2) / r^2)). Same shape as OpenCV's
// MORPH_ELLIPSE structuring element.
std::vector<int> ellipse_half_widths(int k);

// Morphological closing (dilation, then erosion) of an 8-bit grey image with the k x k
// elliptical kernel; pixels outside the image take no part. Works row by row on running
// horizontal extremes, so its cost grows with k, not with k squared.
cv::Mat close_ellipse(const cv::Mat& grey, int k);

// Area-averaging shrink of an 8-bit grey image to `size` (each side at most the input's): every
// input pixel counts by the fraction of it an output pixel covers; computed in single
// precision, rounded half to even at the end.
cv::Mat area_shrink(const cv::Mat& grey, cv::Size size);

}  // namespace mwk::photo
