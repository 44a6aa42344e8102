/*
 * Converts scores to text and back in the classic locale, so the decimal point doesn't depend on
 * the global locale; text that is no number reads as 0.
 */
#include "search/zrsearchscore.h"

#include <locale>
#include <sstream>

std::string floatToScoreText(float value) {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  os << value;
  return os.str();
}

float scoreTextToFloat(const std::string& text) {
  std::istringstream is(text);
  is.imbue(std::locale::classic());
  float value = 0;
  is >> value;
  return value;
}
