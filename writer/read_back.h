// Judging what the writer answers back, for the calls whose result cannot be trusted on their
// word: whether an equation read back is built up, and whether a hit-test answer lies where the
// teacher tapped. Pure functions of the texts and numbers read; no host calls.
#pragma once

#include <array>

#include <string>

namespace mwk::writer {

// The math of an XML text (OMML, or a flat-OPC package holding some): how many m:oMath elements
// it has and whether any of them, and the first one, holds a structure (fraction, script,
// radical, delimiter, n-ary operator, matrix, equation array, accent, bar, ...), as opposed to
// runs of text only. Text that is not XML has no math.
struct MathShape {
  int equations = 0;
  bool structured = false;
  bool first_structured = false;
};
MathShape math_shape(const std::string& xml);

// True when the first inserted equation, read back after building it up, is still in its linear
// form: it has structures, the read-back holds an equation and none of them. A read-back without
// any equation tells nothing (false).
bool left_linear(const MathShape& inserted, const MathShape& read_back);

// Whether the box [left, top, width, height] where the host shows its hit-test answer lies near
// the tapped point's height y, in the same coordinates: on the tapped line (the tap within one line
// height of the line's middle). Any column will do: a tap in the margin is answered with the
// line's first character, a tap past the line's end with its last.
bool answer_on_tapped_line(double y, const std::array<double, 4>& box);

}  // namespace mwk::writer
