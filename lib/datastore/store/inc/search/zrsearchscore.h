#pragma once
// The text form of search scores and boosts. A score travels as the narrow
// text a default-formatted output stream writes for a float: six significant
// digits, the shorter of fixed and exponent notation, so 1.0 is "1", 0.5 is
// "0.5" and 2.25 is "2.25". Results hold their hits' scores this way and the
// query builder writes boosts in this form.
//
// Plain functions; any thread.

#include <string>

// The text of a float, as an output stream with default flags (classic locale) writes it.
std::string floatToScoreText(float value);
// The float an input stream extracts from the text (classic locale); 0 when
// the text does not begin with a number.
float scoreTextToFloat(const std::string& text);
