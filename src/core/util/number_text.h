#pragma once
#include <string>

// Numbers written into text. Two forms, because two texts have always
// written them differently, and each keeps its own.
namespace tavrin {

// As the logs write durations: the shortest text that reads back as the
// same number, always with a fraction or an exponent ("10.0", "0.25",
// "1e-05", "1000000000000000.0", "nan", "inf").
std::string seconds_text(double seconds);

// As the JSON writer writes the number ("30.0", "0.5", "1e-05",
// "1e+15"), and "nan", "inf" or "-inf" for what JSON has no form for. For
// text that stands beside JSON numbers: the control form's answers.
std::string json_number_text(double value);

}  // namespace tavrin
