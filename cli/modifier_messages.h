#pragma once
// The firmware modifier's own result texts are the desktop's (Chinese); the
// command line shows each with an English line after it.

#include <string>
#include <vector>

namespace corvane::cli {

// `text` as its first line, followed by one English line for each of the
// modifier's own texts that it holds (none for other texts).
std::vector<std::string> with_english(const std::string& text);

}  // namespace corvane::cli
