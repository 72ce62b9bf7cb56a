#pragma once
// The firmware modifier's own result texts are Chinese; the command line shows
// each with an English line after it, the desktop the English lines alone
// while English is chosen.

#include <string>
#include <vector>

namespace corvane {

// `text` as its first line, followed by one English line for each of the
// modifier's own texts that it holds (none for other texts).
std::vector<std::string> with_english(const std::string& text);

}  // namespace corvane
